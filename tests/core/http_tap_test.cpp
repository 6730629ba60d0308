/*
 * Checks HTTPTap by feeding it request and response bytes, sometimes split into chunks, and
 * comparing the callbacks it fires against expected lists. Recorder turns each callback into one
 * text line. Each test makes a fresh tap and attaches a Recorder before any bytes arrive. It then
 * checks the event list and the tap's queries: bailed(), responseBroken(), webSocketMode() and
 * pendingResponses(). Cases cover keep-alive exchanges, body framing, bail-outs, a blocking hook,
 * response errors, head limits and a WebSocket upgrade.
 */
#include "core/http_tap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wirelark {
namespace {

// Records the tap's reports as one line each, so a conversation reads as a list.
struct Recorder {
  std::vector<std::string> events;

  void attach(HTTPTap& tap) {
    tap.onRequestHead = [this](const RequestHead& h) {
      std::string line = "req " + h.method + " " + h.target + " " + std::to_string(h.versionMajor) +
                         "." + std::to_string(h.versionMinor);
      // Headers are appended in arrival order; a head without headers gets no brackets, as in "req
      // GET /c 1.1".
      for (const auto& header : h.headers) line += " [" + header.name + "=" + header.value + "]";
      events.push_back(line);
    };
    tap.onRequestBody = [this](std::string_view b) {
      events.push_back("reqbody " + std::string(b));
    };
    tap.onRequestEnd = [this] { events.push_back("reqend"); };
    tap.onResponseHead = [this](const ResponseHead& h) {
      events.push_back("res " + std::to_string(h.statusCode) + " " + h.reasonPhrase);
    };
    tap.onResponseBody = [this](std::string_view b) {
      events.push_back("resbody " + std::string(b));
    };
    tap.onResponseEnd = [this] { events.push_back("resend"); };
    tap.onBailOut = [this](const std::string& r) { events.push_back("bail " + r); };
    // The error text is dropped, so the expectation does not depend on its wording.
    tap.onResponseParseError = [this](const std::string&) { events.push_back("parse error"); };
    tap.onWebSocketUpgrade = [this] { events.push_back("websocket"); };
  }
};

using Events = std::vector<std::string>;

TEST(HTTPTap, ReportsKeepAliveExchangesInOrder) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // The interim 100 Continue produces no event; only the 200 is reported, and Content-Length 2
  // frames the body as "ok".
  tap.consumeResponseBytes(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  tap.consumeRequestBytes("HEAD /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // The response to a HEAD request carries no body despite Content-Length 100, so "resend" follows
  // its head directly.
  tap.consumeResponseBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  tap.consumeRequestBytes("GET /c HTTP/1.1\r\n\r\n");
  // With neither a length nor chunking, the body runs until close, so this response stays pending
  // until consumeResponseEOF ends it.
  tap.consumeResponseBytes("HTTP/1.1 404 Not Found\r\n\r\nuntil close");
  EXPECT_EQ(tap.pendingResponses(), 1u);
  tap.consumeResponseEOF();
  EXPECT_EQ(tap.pendingResponses(), 0u);
  EXPECT_EQ(r.events,
            (Events{"req POST /a 1.1 [Host=x] [Transfer-Encoding=chunked]", "reqbody abc", "reqend",
                    "res 200 OK", "resbody ok", "resend", "req HEAD /b 1.0 [Connection=keep-alive]",
                    "reqend", "res 200 OK", "resend", "req GET /c 1.1", "reqend",
                    "res 404 Not Found", "resbody until close", "resend"}));
}

TEST(HTTPTap, BailsOutOnWhatItMustNotParse) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Events expected;
  };
  const Case cases[] = {
      {"http/2 preface in pieces", {"PRI", " * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, {"bail http/2"}},
      {"tls bytes", {std::string("\x16\x03\x01\x02\x00", 5)}, {"bail non-http"}},
      {"connect after a request",
       {"GET / HTTP/1.1\r\n\r\n", "CONNECT h:443 HTTP/1.1\r\n\r\n"},
       {"req GET / 1.1", "reqend", "bail connect"}},
      {"nothing after bail", {"garbage\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}, {"bail non-http"}},
  };
  for (const auto& c : cases) {
    HTTPTap tap;
    Recorder r;
    r.attach(tap);
    for (const auto& chunk : c.chunks) tap.consumeRequestBytes(chunk);
    EXPECT_EQ(r.events, c.expected) << c.name;
    EXPECT_TRUE(tap.bailed()) << c.name;
  }
  HTTPTap waiting;
  Recorder r;
  r.attach(waiting);
  // A prefix shared by HTTP/1 and the HTTP/2 preface is not yet decidable, so the tap reports
  // nothing and keeps waiting.
  waiting.consumeRequestBytes("PRI * HTTP");
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(waiting.bailed());
}

TEST(HTTPTap, BlockHookEndsTheTapAfterReportingTheHead) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  std::string blockedReason;
  tap.shouldBlockRequest = [](const RequestHead& head) -> std::optional<std::string> {
    if (head.target == "/ads") return "example.com/ads";
    return std::nullopt;
  };
  tap.onRequestBlocked = [&](const std::string& reason) { blockedReason = reason; };
  tap.consumeRequestBytes(
      "GET /ok HTTP/1.1\r\n\r\nGET /ads HTTP/1.1\r\n\r\nGET /later HTTP/1.1\r\n\r\n");
  // The blocked request gets its head reported but no "reqend", and "/later" is never parsed.
  EXPECT_EQ(r.events, (Events{"req GET /ok 1.1", "reqend", "req GET /ads 1.1"}));
  EXPECT_EQ(blockedReason, "example.com/ads");
  EXPECT_TRUE(tap.bailed());
}

TEST(HTTPTap, ResponseDecodingErrorsAreReportedOnce) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET / HTTP/1.1\r\n\r\n");
  tap.consumeResponseBytes("NOT HTTP AT ALL\r\n\r\n");
  // After the first unparseable response, this valid one is ignored and the error is not repeated.
  tap.consumeResponseBytes("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(r.events, (Events{"req GET / 1.1", "reqend", "parse error"}));
  EXPECT_TRUE(tap.responseBroken());
}

TEST(HTTPTap, HeadLimitsMakeADecodingError) {
  // Under these limits, the five-header head below yields only a bail, with no "req" event.
  HTTPTap tap(HTTPTap::Limits{64, 128, 4});
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n");
  EXPECT_EQ(r.events, (Events{"bail non-http"}));
}

TEST(HTTPTap, WebSocketUpgradeStopsParsing) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // The frame bytes after the 101 head and the client's frame below must not be read as HTTP.
  tap.consumeResponseBytes(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n\r\n\x81\x02hi");
  tap.consumeRequestBytes("\x81\x82xxxxab");
  // Only the last event is checked: it shows that parsing ended with the upgrade, not with a bail.
  EXPECT_EQ(r.events.back(), "websocket");
  EXPECT_TRUE(tap.webSocketMode());
  EXPECT_FALSE(tap.bailed());
}

}  // namespace
}  // namespace wirelark
