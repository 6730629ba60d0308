/*
 * Tests ProxyRequestStream, which parses the bytes of a kept-alive proxy connection into Outputs.
 * Each Output holds bytes to send, an optional switchTo naming a new origin, and an optional
 * parsed head. Routed replays these outputs the way a relay would, grouping consecutive bytes
 * under the current origin. The tests then check where each request went and that absolute targets
 * become origin form. They also check that bodies, upgrades and unreadable input pass through
 * unchanged.
 */
#include "core/http1/proxy_request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wirelark {
namespace {

using Origin = ProxyRequestStream::Origin;

// What the relay would do with the outputs: bytes per origin, in order.
struct Routed {
  // Adjacent outputs for the same origin are merged, so each new entry marks a change of origin.
  std::vector<std::pair<Origin, std::string>> pieces;
  std::vector<std::string> targets;  // request targets as the origin sees them

  // current carries over between feed calls. switchTo is applied before that output's bytes are
  // attributed, so a request's head lands with its new origin.
  void take(const std::vector<ProxyRequestStream::Output>& outputs, Origin& current) {
    for (const auto& output : outputs) {
      if (output.switchTo) current = *output.switchTo;
      if (output.head) targets.push_back(output.head->target);
      if (!pieces.empty() && pieces.back().first == current) {
        pieces.back().second += output.bytes;
      } else {
        pieces.push_back({current, output.bytes});
      }
    }
  }
};

// Three pieces are expected, for these reasons. The origin-form request keeps the initial origin,
// and the absolute request to that same origin opens no new piece. The Content-Length body and the
// chunked body with its trailer each stay with their own request.
TEST(ProxyRequestStream, RoutesEveryRequestToItsOwnOrigin) {
  Origin first{"127.0.0.1", 8001};
  std::string conversation =
      "GET /one HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n"
      "GET http://127.0.0.1:8001/two HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nProxy-Connection: "
      "keep-alive\r\n\r\n"
      "POST http://127.0.0.2:8002/three HTTP/1.1\r\nHost: 127.0.0.2:8002\r\nContent-Length: "
      "5\r\n\r\n"
      "hello"
      "PUT HTTP://localhost:8003/four?q=1 HTTP/1.1\r\nHost: localhost:8003\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n";
  // Byte by byte and whole: the result must not depend on how the bytes arrive.
  for (bool byteByByte : {true, false}) {
    ProxyRequestStream s(first);
    Origin cur = first;
    Routed r;
    if (byteByByte) {
      // One byte per feed call exercises every split point inside heads, body lengths and chunk
      // lines.
      for (char c : conversation) r.take(s.feed(std::string_view(&c, 1)), cur);
    } else {
      r.take(s.feed(conversation), cur);
    }
    ASSERT_EQ(r.pieces.size(), 3u) << byteByByte;
    EXPECT_EQ(r.pieces[0].first, first);
    EXPECT_EQ(r.pieces[0].second,
              "GET /one HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n"
              "GET /two HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n");
    EXPECT_EQ(r.pieces[1].first, (Origin{"127.0.0.2", 8002}));
    EXPECT_EQ(r.pieces[1].second,
              "POST /three HTTP/1.1\r\nHost: 127.0.0.2:8002\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(r.pieces[2].first, (Origin{"localhost", 8003}));
    EXPECT_EQ(r.pieces[2].second,
              "PUT /four?q=1 HTTP/1.1\r\nHost: localhost:8003\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n");
    EXPECT_EQ(r.targets, (std::vector<std::string>{"/one", "/two", "/three", "/four?q=1"}));
    EXPECT_FALSE(s.failure());
  }
}

// Content-Length covers the whole embedded request text, so that text must be passed on as body
// and produce no switchTo.
TEST(ProxyRequestStream, BodyThatLooksLikeARequestIsNotRead) {
  ProxyRequestStream stream({"a", 80});
  std::string body = "GET http://b/ HTTP/1.1\r\n\r\n";
  auto out = stream.feed("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  std::string all;
  for (const auto& o : out) {
    EXPECT_FALSE(o.switchTo);
    all += o.bytes;
  }
  EXPECT_NE(all.find(body), std::string::npos);
}

// After a failure or an upgrade the stream stops parsing. Everything left, including a later
// feed's bytes, passes through as is, and passingThrough stays true. In "connect inside", the
// request before the CONNECT is still handled normally.
TEST(ProxyRequestStream, PassesUnreadableBytesAndUpgradesThrough) {
  struct Case {
    const char* name;
    std::string input;
    std::string failure;  // empty: no failure
    std::string expectedTail;
  };
  const Case cases[] = {
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", "non-http",
       "\x16\x03\x01 not http at all\r\n\r\n"},
      {"connect inside", "GET /a HTTP/1.1\r\n\r\nCONNECT b:443 HTTP/1.1\r\n\r\nxyz", "connect",
       "CONNECT b:443 HTTP/1.1\r\n\r\nxyz"},
      {"upgrade",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello", "",
       "\x81\x05hello"},
  };
  for (const auto& c : cases) {
    ProxyRequestStream stream({"a", 80});
    std::string all;
    for (const auto& o : stream.feed(c.input)) all += o.bytes;
    for (const auto& o : stream.feed("more")) all += o.bytes;
    EXPECT_TRUE(all.ends_with(c.expectedTail + "more")) << c.name << ": " << all;
    EXPECT_EQ(stream.failure().value_or(""), c.failure) << c.name;
    EXPECT_TRUE(stream.passingThrough()) << c.name;
  }
}

// With the head limit lowered to 1024, a head that never ends fails once it passes that size
// instead of being buffered without bound.
TEST(ProxyRequestStream, HeadWithoutEndIsBounded) {
  ProxyRequestStream stream({"a", 80}, ProxyRequestStream::Limits{1024});
  std::string all;
  for (const auto& o : stream.feed("GET /x HTTP/1.1\r\nX: " + std::string(2000, 'y'))) {
    all += o.bytes;
  }
  EXPECT_EQ(stream.failure().value_or(""), "head too large");
}

}  // namespace
}  // namespace wirelark
