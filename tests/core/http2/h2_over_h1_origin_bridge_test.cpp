#include "core/http2/h2_over_h1_origin_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/capture/capture_test_support.h"
#include "core/capture/flow_capture.h"
#include "core/fixtures/h2_test_peers.h"
#include "core/http2/h2_connection_relay.h"
#include "persistence/body_files.h"

namespace wirelark {
namespace {

using testing::H2Peer;
using testing::StreamRecord;

// An app peer on a relay in bridge mode; the test plays the HTTP/1.1 origin by hand.
class H2BridgeTest : public testing::CaptureStoreTest {
 protected:
  void SetUp() override {
    CaptureStoreTest::SetUp();
    CaptureSink::Options options;
    options.flushInterval = std::chrono::hours(1);
    sink = makeSink(options);
    H2ConnectionRelay::Hooks hooks;
    hooks.newStreamCapture = [this] {
      return std::make_shared<FlowCapture>(sink, "127.0.0.1", std::nullopt,
                                           std::string("127.0.0.1"), "origin.test", "https");
    };
    relay = std::make_unique<H2ConnectionRelay>(H2ConnectionRelay::OriginProtocol::http1, hooks, 3,
                                                options_);
  }

  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<H2Field> extra = {}, std::optional<std::string> body = {}) {
    std::vector<H2Field> fields{
        {":method", method}, {":scheme", "https"}, {":authority", "origin.test"}, {":path", path}};
    for (auto& field : extra) fields.push_back(std::move(field));
    auto id = app.session.submitRequest(fields, !body.has_value());
    if (body) {
      app.session.sendData(*id, *body);
      app.session.endData(*id);
    }
    return *id;
  }

  // Moves bytes between the app and the relay; returns what the origin was sent meanwhile.
  std::string pump() {
    std::string toOrigin;
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      if (auto bytes = app.session.takeOutput(1 << 20); !bytes.empty()) {
        moved = true;
        relay->feedApp(bytes);
      }
      if (auto bytes = relay->takeToOrigin(1 << 20); !bytes.empty()) {
        moved = true;
        toOrigin += bytes;
      }
      if (auto bytes = relay->takeToApp(1 << 20); !bytes.empty()) {
        moved = true;
        app.session.feed(bytes);
      }
      app.absorb();
      if (!moved) break;
    }
    return toOrigin;
  }

  std::string answer(std::string_view bytes) {
    relay->feedOrigin(bytes);
    return pump();
  }

  std::vector<Transaction> rows() {
    sink->flushNow();
    auto all = reader().fetchAll(100);
    std::sort(all.begin(), all.end(),
              [](const Transaction& a, const Transaction& b) { return a.path < b.path; });
    return all;
  }

  H2ConnectionRelay::Options options_;
  std::shared_ptr<CaptureSink> sink;
  H2Peer app{H2Session::Role::client};
  std::unique_ptr<H2ConnectionRelay> relay;
};

TEST_F(H2BridgeTest, StreamsGoOutOneAtATimeAndEachGetsItsOwnResponse) {
  auto a = request("GET", "/a");
  auto b = request("GET", "/b");
  auto c = request("GET", "/c");
  std::string sent = pump();
  // Only the first request is out; the others wait for its response to end.
  EXPECT_EQ(sent, "GET /a HTTP/1.1\r\nhost: origin.test\r\nconnection: keep-alive\r\n\r\n");

  sent = answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
  EXPECT_EQ(sent, "GET /b HTTP/1.1\r\nhost: origin.test\r\nconnection: keep-alive\r\n\r\n");
  // The second response arrives in pieces, each passed on as it is decoded.
  sent = answer("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nsec");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(app.streams[b].field(":status"), "201");
  EXPECT_EQ(app.streams[b].body, "sec");
  sent = answer("\r\n3\r\nond\r\n0\r\n\r\n");
  EXPECT_TRUE(sent.starts_with("GET /c HTTP/1.1\r\n")) << sent;
  answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");

  EXPECT_EQ(app.streams[a].body, "first");
  EXPECT_EQ(app.streams[b].body, "second");
  EXPECT_FALSE(app.streams[b].hasField("transfer-encoding"));
  EXPECT_EQ(app.streams[c].field(":status"), "404");
  for (auto id : {a, b, c}) EXPECT_TRUE(app.streams[id].ended);

  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& row : all) {
    EXPECT_EQ(row.httpVersion, "2");
    EXPECT_EQ(row.state, Transaction::State::completed);
  }
}

TEST_F(H2BridgeTest, AnswersWithoutABodyEndAtTheirHeadAndTheNextAnswerReachesTheNextStream) {
  struct Case {
    const char* method;
    std::string answer;
    std::string status;
    bool keepsLength;
  };
  // Each names a length (or chunking) that no body bytes follow; a bridge that waited for them
  // would take the next answer for this one's body.
  std::vector<Case> cases{
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"r1\"\r\nContent-Length: 960\r\n\r\n", "304",
       true},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 960\r\n\r\n", "200", true},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "204", false},
      {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "304", false},
      // An interim answer is dropped; its stream gets the final one behind it.
      {"GET",
       "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "0\r\n\r\n",
       "200", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.answer);
    auto first = request(test.method, "/first");
    auto next = request("GET", "/next");
    pump();
    std::string sent = answer(test.answer);
    EXPECT_TRUE(sent.starts_with("GET /next HTTP/1.1\r\n")) << sent;
    EXPECT_EQ(app.streams[first].field(":status"), test.status);
    EXPECT_EQ(app.streams[first].hasField("content-length"), test.keepsLength);
    EXPECT_TRUE(app.streams[first].body.empty());
    EXPECT_TRUE(app.streams[first].ended);
    EXPECT_FALSE(app.streams[first].closedCode.value_or(0));
    answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    EXPECT_EQ(app.streams[next].body, "next");
    EXPECT_TRUE(app.streams[next].ended);
  }
  auto all = rows();
  ASSERT_EQ(all.size(), 2 * cases.size());
  for (const auto& row : all) EXPECT_EQ(row.state, Transaction::State::completed) << row.path;
}

TEST_F(H2BridgeTest, RequestBodiesAreFramedForHTTP1) {
  struct Case {
    const char* name;
    std::vector<H2Field> extra;
    std::string body;
    std::string expectedHead;
  };
  std::vector<Case> cases{
      {"length from the whole body",
       {},
       "hello",
       "POST /p HTTP/1.1\r\nhost: origin.test\r\nconnection: keep-alive\r\ncontent-length: "
       "5\r\n\r\nhello"},
      {"the app's own length",
       {{"content-length", "3"}},
       "abc",
       "POST /p HTTP/1.1\r\nhost: origin.test\r\ncontent-length: 3\r\nconnection: "
       "keep-alive\r\n\r\nabc"},
      {"empty POST",
       {},
       "",
       "POST /p HTTP/1.1\r\nhost: origin.test\r\nconnection: keep-alive\r\ncontent-length: "
       "0\r\n\r\n"},
  };
  for (const auto& test : cases) {
    auto id = request("POST", "/p", test.extra, test.body);
    EXPECT_EQ(pump(), test.expectedHead) << test.name;
    answer("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_TRUE(app.streams[id].ended) << test.name;
  }
}

TEST_F(H2BridgeTest, ALargeUploadIsStreamedChunkedNotHeldWhole) {
  auto id = app.session.submitRequest(
      {{":method", "PUT"}, {":scheme", "https"}, {":authority", "origin.test"}, {":path", "/up"}},
      false);
  ASSERT_TRUE(id);
  const std::string part(200000, 'u');
  app.session.sendData(*id, part);
  std::string sent = pump();
  // The head went out chunked once the held bytes passed the limit; the rest follows as the
  // origin connection takes it, never more than a window ahead.
  EXPECT_TRUE(sent.starts_with("PUT /up HTTP/1.1\r\n")) << sent.substr(0, 80);
  EXPECT_NE(sent.find("transfer-encoding: chunked"), std::string::npos);
  app.session.endData(*id);
  sent += pump();
  EXPECT_TRUE(sent.ends_with("\r\n0\r\n\r\n"));
  // Unchunk and compare.
  std::string body;
  std::size_t at = sent.find("\r\n\r\n") + 4;
  while (true) {
    std::size_t lineEnd = sent.find("\r\n", at);
    std::size_t size = std::stoul(sent.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    body += sent.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  EXPECT_EQ(body, part);
  answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(app.streams[*id].body, "ok");
}

// An origin may answer an upload before it has read all of it, and the app may end its stream
// only after the answer. A chunked request still gets the rest of its body and its last chunk
// before the next request goes out (else the origin reads that request as body); one of a
// declared length that is all out leaves the way free at once. Either way the row waits for the
// app's end and holds the whole body.
TEST_F(H2BridgeTest, AnUploadAnsweredBeforeItsStreamEndedIsSentAndRecordedWhole) {
  struct Case {
    const char* name;
    std::vector<H2Field> extra;
    bool nextWaitsForTheEnd;
  };
  const std::vector<Case> cases{
      {"chunked", {}, true},
      {"declared length", {{"content-length", "20010"}}, false},
  };
  const std::string early(20000, 'e');
  const std::string late = "late bytes";
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<H2Field> fields{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "origin.test"}, {":path", "/up"}};
    fields.insert(fields.end(), test.extra.begin(), test.extra.end());
    auto up = app.session.submitRequest(fields, false);
    ASSERT_TRUE(up);
    app.session.sendData(*up, early);
    if (!test.nextWaitsForTheEnd) app.session.sendData(*up, late);
    auto next = request("GET", "/next");
    std::string sent = pump();
    ASSERT_TRUE(sent.starts_with("POST /up HTTP/1.1\r\n")) << sent.substr(0, 80);

    sent = answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(app.streams[*up].body, "ok");
    EXPECT_TRUE(app.streams[*up].ended);
    EXPECT_EQ(sent.find("GET /next"), test.nextWaitsForTheEnd ? std::string::npos : 0u) << sent;

    if (test.nextWaitsForTheEnd) app.session.sendData(*up, late);
    app.session.endData(*up);
    sent += pump();
    if (test.nextWaitsForTheEnd) {
      // The rest of the body and the last chunk, then the next request.
      std::string tail = "a\r\n" + late + "\r\n0\r\n\r\n";
      auto rest = sent.find(tail);
      ASSERT_NE(rest, std::string::npos) << sent;
      EXPECT_EQ(sent.find("GET /next"), rest + tail.size()) << sent;
    }
    EXPECT_NE(sent.find("GET /next HTTP/1.1\r\n"), std::string::npos) << sent;
    answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    EXPECT_EQ(app.streams[next].body, "next");

    // This case's row: the newest for the path.
    auto all = rows();
    std::erase_if(all, [](const Transaction& r) { return r.path != "/up"; });
    auto row = std::max_element(all.begin(), all.end(),
                                [](const auto& a, const auto& b) { return a.seq < b.seq; });
    ASSERT_NE(row, all.end());
    EXPECT_EQ(row->state, Transaction::State::completed);
    EXPECT_EQ(row->stateDetail, std::nullopt);
    EXPECT_EQ(row->requestBodySize, static_cast<std::int64_t>(early.size() + late.size()));
    ASSERT_TRUE(row->requestBody);
    EXPECT_EQ(BodyFiles::read(*row->requestBody, bodies()), early + late);
  }
}

TEST_F(H2BridgeTest, UndecodableResponseFailsActiveAndQueuedStreamsAndEndsTheConnection) {
  auto a = request("GET", "/a");
  auto b = request("GET", "/b");
  auto c = request("GET", "/c");
  pump();
  std::string sent = answer("garbage that is not HTTP\r\n\r\n");
  // Nothing more goes to a connection that is out of step.
  EXPECT_TRUE(sent.empty()) << sent;
  EXPECT_TRUE(relay->originFinished());
  EXPECT_FALSE(relay->wantsOriginBytes());
  for (auto id : {a, b, c}) EXPECT_EQ(app.streams[id].closedCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(app.session.goAwayReceived());
  // A stream opened later fails at once instead of hanging.
  auto late = request("GET", "/d");
  pump();
  EXPECT_TRUE(app.streams[late].closedCode.has_value());

  auto all = rows();
  ASSERT_GE(all.size(), 3u);
  for (const auto& row : all) {
    EXPECT_EQ(row.state, Transaction::State::failed);
    EXPECT_TRUE(row.stateDetail->starts_with("h1 bridge: ")) << *row.stateDetail;
  }
}

TEST_F(H2BridgeTest, OriginThatClosesAfterAResponseFailsTheQueueWithoutHanging) {
  auto a = request("GET", "/a");
  auto b = request("GET", "/b");
  pump();
  answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(app.streams[a].body, "ok");
  EXPECT_TRUE(app.streams[a].ended);
  EXPECT_EQ(app.streams[b].closedCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(relay->originFinished());
}

TEST_F(H2BridgeTest, ResponseDelimitedByTheCloseEndsWithIt) {
  auto a = request("GET", "/a");
  pump();
  answer("HTTP/1.1 200 OK\r\n\r\nuntil the end");
  relay->originEnded("origin closed");
  pump();
  EXPECT_EQ(app.streams[a].body, "until the end");
  EXPECT_TRUE(app.streams[a].ended);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, Transaction::State::completed);
}

TEST_F(H2BridgeTest, AnAppThatDoesNotReadHoldsTheOriginBack) {
  app.reads = false;
  auto a = request("GET", "/big");
  pump();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  relay->feedOrigin(head + std::string(60000, 'b'));
  pump();
  // Keep offering origin bytes until the relay stops asking for them.
  int offered = 0;
  while (relay->wantsOriginBytes() && offered < 100) {
    relay->feedOrigin(std::string(16384, 'b'));
    pump();
    ++offered;
  }
  EXPECT_LT(offered, 100);
  EXPECT_LE(app.streams[a].body.size(), 65535u);
}

}  // namespace
}  // namespace wirelark
