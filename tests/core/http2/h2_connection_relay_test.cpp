/*
 * Drives H2ConnectionRelay between an HTTP/2 client session (talk.app) and an HTTP/2 origin
 * session (talk.origin) through the H2Conversation fixture. Each test checks what each side saw
 * and the Transaction rows written to the capture store. The newStreamCapture hook gives every
 * stream its own FlowCapture on one shared sink, so each stream becomes one row. Automatic
 * flushing is pushed an hour away, and rows() flushes explicitly before reading. Cases cover
 * trailers, blocking and no-cache hooks, flow control, resets, early answers, origin shutdown, and
 * clients past session limits that must get GOAWAY.
 */
#include "core/http2/h2_connection_relay.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/capture/capture_test_support.h"
#include "core/capture/flow_capture.h"
#include "core/fixtures/h2_test_peers.h"
#include "persistence/body_files.h"

namespace wirelark {
namespace {

using testing::findGoAway;
using testing::H2Conversation;
using testing::OriginAnswer;
using testing::rawFrame;
using testing::RawHeaderEncoder;
using testing::StreamRecord;

class H2ConnectionRelayTest : public testing::CaptureStoreTest {
 protected:
  void SetUp() override {
    CaptureStoreTest::SetUp();
    CaptureSink::Options options;
    options.flushInterval = std::chrono::hours(1);  // the test flushes
    sink = makeSink(options);
  }

  H2ConnectionRelay::Hooks hooks() {
    H2ConnectionRelay::Hooks hooks;
    // Called for each new stream, giving each its own FlowCapture on the shared sink so that one
    // stream yields exactly one row.
    hooks.newStreamCapture = [this] {
      return std::make_shared<FlowCapture>(sink, "127.0.0.1", std::nullopt,
                                           std::string("127.0.0.1"), "origin.test", "https");
    };
    return hooks;
  }

  // Sorting by path makes row order independent of completion order, so tests can index rows, e.g.
  // /ads before /fine, or /c last of /a, /b, /c.
  std::vector<Transaction> rows() {
    sink->flushNow();
    auto all = reader().fetchAll(100);
    std::sort(all.begin(), all.end(),
              [](const Transaction& a, const Transaction& b) { return a.path < b.path; });
    return all;
  }

  std::string body(const std::optional<BodyRef>& ref) {
    if (!ref) return "<none>";
    return BodyFiles::read(*ref, bodies()).value_or("<unreadable>");
  }

  std::shared_ptr<CaptureSink> sink;
};

// The two cookie fields must reach the origin joined as "x=1; y=2". streamCount returning to 0
// shows the relay releases each stream once both directions have ended.
TEST_F(H2ConnectionRelayTest, EveryStreamIsRelayedAndRecordedAsAnExchangeOfItsOwn) {
  H2Conversation talk(hooks());
  auto a = talk.request("GET", "/a", {{"cookie", "x=1"}, {"cookie", "y=2"}});
  auto b = talk.request("GET", "/b");
  auto c = talk.request("POST", "/c", {{"content-type", "application/json"}}, "{\"n\":1}");
  talk.pump();

  for (auto [id, path] : {std::pair{a, "/a"}, {b, "/b"}, {c, "/c"}}) {
    const StreamRecord& got = talk.app.streams[id];
    EXPECT_EQ(got.field(":status"), "200") << path;
    EXPECT_EQ(got.body, std::string("body of ") + path);
    EXPECT_TRUE(got.ended);
  }
  // The origin got each request on a stream of its own, with the app's authority.
  ASSERT_EQ(talk.origin.streams.size(), 3u);
  for (const auto& [id, seen] : talk.origin.streams) {
    EXPECT_EQ(seen.field(":authority"), "origin.test");
    EXPECT_EQ(seen.field(":scheme"), "https");
    if (seen.field(":path") == "/c") {
      EXPECT_EQ(seen.body, "{\"n\":1}");
    }
    if (seen.field(":path") == "/a") {
      EXPECT_EQ(seen.field("cookie"), "x=1; y=2");
    }
  }
  EXPECT_EQ(talk.relay->streamCount(), 0u);

  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& row : all) {
    EXPECT_EQ(row.httpVersion, "2");
    EXPECT_EQ(row.host, "origin.test");
    EXPECT_EQ(row.scheme, "https");
    EXPECT_EQ(row.statusCode, 200);
    EXPECT_EQ(row.state, Transaction::State::completed);
    EXPECT_EQ(body(row.responseBody), "body of " + row.path);
  }
  EXPECT_EQ(all[2].method, "POST");
  EXPECT_EQ(body(all[2].requestBody), "{\"n\":1}");
}

// gRPC puts its status in the response's trailer section; a relay that drops it fails every call.
TEST_F(H2ConnectionRelayTest, TrailersArePassedOnBothWays) {
  H2Conversation talk(hooks());
  talk.respond = [](const StreamRecord& request) {
    return OriginAnswer{200,
                        {{"content-type", "application/grpc"}},
                        request.field(":path") == "/bodiless" ? "" : "reply"};
  };
  // These trailers follow every answer the fixture gives, including the one with an empty body.
  talk.responseTrailers = {{"grpc-status", "0"}, {"grpc-message", "fine"}};
  // The request carries a trailer of its own, which must reach the origin after the body "ask".
  auto call = talk.request("POST", "/call", {{"te", "trailers"}}, "ask", {{"x-checksum", "42"}});
  auto bodiless = talk.request("POST", "/bodiless", {}, "ask");
  talk.pump();

  const StreamRecord& reply = talk.app.streams[call];
  EXPECT_EQ(reply.body, "reply");
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.trailers, (std::vector<H2Field>{{"grpc-status", "0"}, {"grpc-message", "fine"}}));
  EXPECT_EQ(talk.app.streams[bodiless].trailers.size(), 2u) << "trailers right behind the head";
  ASSERT_EQ(talk.origin.streams.size(), 2u);
  for (const auto& [id, seen] : talk.origin.streams) {
    if (seen.field(":path") != "/call") continue;
    EXPECT_EQ(seen.body, "ask");
    EXPECT_EQ(seen.trailers, (std::vector<H2Field>{{"x-checksum", "42"}}));
  }
  for (const auto& row : rows()) EXPECT_EQ(row.state, Transaction::State::completed) << row.path;
}

TEST_F(H2ConnectionRelayTest, BlockedRequestIsCancelledWithoutReachingTheOrigin) {
  auto h = hooks();
  // The returned string becomes the row's stateDetail behind "blocked: ". The blocked stream is
  // reset with CANCEL before any head is sent back, and no origin stream is opened for it.
  h.shouldBlockRequest = [](const RequestHead& head) -> std::optional<std::string> {
    if (head.target == "/ads") return std::string("path rule");
    return std::nullopt;
  };
  H2Conversation talk(h);
  auto blocked = talk.request("GET", "/ads");
  auto fine = talk.request("GET", "/fine");
  talk.pump();

  EXPECT_EQ(talk.app.streams[blocked].closedCode, NGHTTP2_CANCEL);
  EXPECT_TRUE(talk.app.streams[blocked].head.empty());
  EXPECT_EQ(talk.app.streams[fine].body, "body of /fine");
  ASSERT_EQ(talk.origin.streams.size(), 1u);
  EXPECT_EQ(talk.origin.streams.begin()->second.field(":path"), "/fine");

  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/ads");
  EXPECT_EQ(all[0].state, Transaction::State::failed);
  EXPECT_EQ(all[0].stateDetail, "blocked: path rule");
  EXPECT_EQ(all[1].state, Transaction::State::completed);
}

TEST_F(H2ConnectionRelayTest, NoCacheRewriteStripsValidatorsBothWays) {
  auto h = hooks();
  h.shouldRewriteRequest = [](const RequestHead& head) { return head.target == "/fresh"; };
  H2Conversation talk(h);
  talk.respond = [](const StreamRecord&) {
    return OriginAnswer{200,
                        {{"etag", "\"v1\""},
                         {"expires", "never"},
                         {"last-modified", "yesterday"},
                         {"age", "5"},
                         {"cache-control", "max-age=600"}},
                        "x"};
  };
  std::vector<H2Field> validators{{"if-none-match", "\"v0\""}, {"if-modified-since", "today"}};
  auto fresh = talk.request("GET", "/fresh", validators);
  auto plain = talk.request("GET", "/plain", validators);
  talk.pump();

  for (const auto& [id, seen] : talk.origin.streams) {
    bool rewritten = seen.field(":path") == "/fresh";
    EXPECT_EQ(seen.hasField("if-none-match"), !rewritten);
    EXPECT_EQ(seen.hasField("if-modified-since"), !rewritten);
  }
  const StreamRecord& got = talk.app.streams[fresh];
  EXPECT_EQ(got.field("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(got.field("pragma"), "no-cache");
  for (const char* name : {"etag", "expires", "last-modified", "age"}) {
    EXPECT_FALSE(got.hasField(name)) << name;
    EXPECT_TRUE(talk.app.streams[plain].hasField(name)) << name;
  }
}

// The relay must not buffer a response body beyond what the app's flow-control window admits; the
// rest stays queued at the origin.
TEST_F(H2ConnectionRelayTest, AStreamThatIsNotReadHoldsAtMostItsWindow) {
  H2Conversation talk(hooks());
  const std::string big(1 << 20, 'z');
  talk.respond = [&](const StreamRecord&) { return OriginAnswer{200, {}, big}; };
  talk.app.reads = false;  // the app takes the frames but never returns window
  auto id = talk.request("GET", "/big");
  talk.pump();

  // What did not fit the app's window is still at the origin, not inside the relay.
  ASSERT_EQ(talk.origin.streams.size(), 1u);
  std::int32_t originStream = talk.origin.streams.begin()->first;
  // With a 1048576-byte body, at most three 65535-byte windows may have left the origin. So at
  // least 1048576 - 196605 = 851971 bytes must still be queued there.
  EXPECT_GE(talk.origin.session.queuedBytes(originStream), big.size() - 3 * 65535);
  EXPECT_LE(talk.app.streams[id].body.size(), 65535u);

  talk.app.reads = true;
  // Returning the window the app consumed lets the held bytes flow again; the whole body must then
  // arrive and the stream end.
  talk.app.session.consume(id, talk.app.streams[id].body.size());
  talk.pump();
  EXPECT_EQ(talk.app.streams[id].body, big);
  EXPECT_TRUE(talk.app.streams[id].ended);
}

// An origin reset on one stream reaches the app as INTERNAL_ERROR on the paired stream. It fails
// only that row, with a stateDetail starting "h2 origin stream: ", and the other stream still gets
// its answer.
TEST_F(H2ConnectionRelayTest, OriginResetFailsOnlyThatStream) {
  H2Conversation talk(hooks());
  auto broken = talk.request("GET", "/broken");
  auto fine = talk.request("GET", "/fine");
  // The origin resets the first stream instead of answering.
  talk.respond = [&](const StreamRecord& request) {
    if (request.field(":path") == "/broken") {
      for (auto& [id, seen] : talk.origin.streams) {
        if (seen.field(":path") == "/broken")
          talk.origin.session.resetStream(id, NGHTTP2_REFUSED_STREAM);
      }
    }
    return OriginAnswer{200, {}, "ok"};
  };
  talk.pump();
  EXPECT_EQ(talk.app.streams[broken].closedCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(talk.app.streams[fine].body, "ok");
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, Transaction::State::failed);
  EXPECT_TRUE(all[0].stateDetail->starts_with("h2 origin stream: ")) << *all[0].stateDetail;
}

// An origin may answer an upload before the app has ended its stream, and many apps end it with
// an empty DATA frame of its own. What happens after the answer decides how the row ends; it ends
// once, with the body as it came.
TEST_F(H2ConnectionRelayTest, AnAnswerThatEndsBeforeTheRequestLeavesTheRowOpenUntilTheRequestEnds) {
  // Each case ends the upload differently after the origin has already answered. detail is the
  // stateDetail the row must end with. The content-length 5 rows show that a body matching its
  // declared length counts as whole even though END_STREAM never came.
  enum class After { appSendsMoreAndEnds, originResets, appResets };
  struct Case {
    const char* name;
    After after;
    std::vector<H2Field> extra;
    std::string body;
    std::optional<std::string> detail;
  };
  const std::string cutShort = "request body cut short after the answer";
  const std::vector<Case> cases{
      {"the app sends more and ends",
       After::appSendsMoreAndEnds,
       {},
       "hello, and more",
       std::nullopt},
      {"the origin resets the stream", After::originResets, {}, "hello", cutShort},
      {"the app resets the stream", After::appResets, {}, "hello", cutShort},
      // All the bytes the head announced came: only the flag was missing.
      {"the origin resets a stream of its declared length",
       After::originResets,
       {{"content-length", "5"}},
       "hello",
       std::nullopt},
      {"the app resets a stream of its declared length",
       After::appResets,
       {{"content-length", "5"}},
       "hello",
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case uses the same store, so each gets a path made from its index, and its row is
    // picked out by that path.
    std::string path = "/up/" + std::to_string(&test - cases.data());
    H2Conversation talk(hooks());
    // The origin answers as soon as the first bytes are in.
    talk.answerWhen = [](const StreamRecord& request) { return !request.body.empty(); };
    std::vector<H2Field> fields{
        {":method", "POST"}, {":scheme", "https"}, {":authority", "origin.test"}, {":path", path}};
    fields.insert(fields.end(), test.extra.begin(), test.extra.end());
    // The request opens without END_STREAM and carries only "hello", so the origin answers while
    // the upload is still open.
    auto id = talk.app.session.submitRequest(fields, false);
    ASSERT_TRUE(id);
    talk.app.session.sendData(*id, "hello");
    talk.pump();
    ASSERT_TRUE(talk.app.streams[*id].ended) << "the answer never ended";
    EXPECT_EQ(talk.app.streams[*id].body, "body of " + path);
    ASSERT_EQ(talk.origin.streams.size(), 1u);
    auto& seen = talk.origin.streams.begin()->second;
    // The answer has ended but the request has not, so the origin stream stays open and the relay
    // must still hold the stream.
    EXPECT_FALSE(seen.ended);
    EXPECT_EQ(talk.relay->streamCount(), 1u) << "the stream was let go before its request ended";

    switch (test.after) {
      case After::appSendsMoreAndEnds:
        talk.app.session.sendData(*id, ", and more");
        talk.pump();
        talk.app.session.endData(*id);  // nothing queued: an empty DATA frame ends the stream
        break;
      case After::originResets:
        talk.origin.session.resetStream(talk.origin.streams.begin()->first, NGHTTP2_NO_ERROR);
        break;
      case After::appResets:
        talk.app.session.resetStream(*id, NGHTTP2_CANCEL);
        break;
    }
    talk.pump();
    if (test.after == After::appSendsMoreAndEnds) {
      EXPECT_EQ(seen.body, test.body);
      EXPECT_TRUE(seen.ended) << "the app's END_STREAM never reached the origin";
    }
    if (test.after == After::originResets) {
      // The answer was whole: the app's stream is left to end by itself, not reset.
      EXPECT_FALSE(talk.app.streams[*id].closedCode.value_or(0));
      talk.app.session.endData(*id);
      talk.pump();
    }
    if (test.after == After::appResets) {
      EXPECT_EQ(seen.closedCode, NGHTTP2_CANCEL);
    }
    // Whichever way the upload ended, the relay has released the stream by now.
    EXPECT_EQ(talk.relay->streamCount(), 0u);

    auto all = rows();
    std::erase_if(all, [&](const Transaction& row) { return row.path != path; });
    ASSERT_EQ(all.size(), 1u) << "one row per stream";
    // Every case completes. Only stateDetail tells whether the body was cut short, and
    // requestBodySize matches the bytes that actually arrived.
    EXPECT_EQ(all[0].state, Transaction::State::completed);
    EXPECT_EQ(all[0].stateDetail, test.detail);
    EXPECT_EQ(all[0].statusCode, 200);
    EXPECT_EQ(all[0].requestBodySize, static_cast<std::int64_t>(test.body.size()));
    EXPECT_EQ(body(all[0].requestBody), test.body);
    EXPECT_EQ(body(all[0].responseBody), "body of " + path);
  }
}

// These steps are done by hand instead of pump, so the origin ends after the request reached the
// relay but before any answer. The open stream must be reset with INTERNAL_ERROR, a GOAWAY must
// reach the app, and the row must be failed.
TEST_F(H2ConnectionRelayTest, OriginEndClosesOpenStreamsAndSendsGoAway) {
  H2Conversation talk(hooks());
  talk.respond = [](const StreamRecord&) { return OriginAnswer{200, {}, ""}; };
  auto id = talk.request("GET", "/slow");
  // Deliver the request, but the origin goes away before answering.
  talk.app.session.feed(talk.relay->takeToApp(1 << 20));
  talk.relay->feedApp(talk.app.session.takeOutput(1 << 20));
  talk.relay->originEnded("origin closed");
  talk.app.session.feed(talk.relay->takeToApp(1 << 20));
  talk.app.absorb();
  EXPECT_EQ(talk.app.streams[id].closedCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(talk.app.session.goAwayReceived());
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, Transaction::State::failed);
}

// --- clients that break the limits -------------------------------------------------------------

struct FloodCase {
  const char* name;
  std::function<void(H2ConnectionRelay::Options&)> shrink;
  std::function<std::string(RawHeaderEncoder&)> attack;
  std::uint32_t goAwayCode;
};

// Minimal request pseudo-headers; n varies the path so each stream's header block differs.
std::vector<H2Field> getFields(int n = 0) {
  return {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "origin.test"},
          {":path", "/" + std::to_string(n)}};
}

class H2FloodTest : public H2ConnectionRelayTest,
                    public ::testing::WithParamInterface<FloodCase> {};

// The relay is built directly, with no origin peer, and fed raw bytes. It must emit a GOAWAY with
// the expected code and report the app side finished. After finish, no row may remain active.
TEST_P(H2FloodTest, ClientBeyondTheLimitsIsCutOffWithGoAway) {
  const FloodCase& flood = GetParam();
  H2ConnectionRelay::Options options;
  flood.shrink(options);
  H2ConnectionRelay relay(H2ConnectionRelay::OriginProtocol::http2, hooks(), 9, options);
  RawHeaderEncoder encoder;

  std::string serverSaid;
  relay.feedApp(testing::clientPreface());
  serverSaid += relay.takeToApp(1 << 20);
  // Acknowledge the server's settings, so its limits are in force.
  relay.feedApp(rawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
  relay.feedApp(flood.attack(encoder));
  serverSaid += relay.takeToApp(1 << 20);

  // Scans everything the relay sent the app for a GOAWAY frame and takes its error code.
  auto code = findGoAway(serverSaid);
  ASSERT_TRUE(code) << flood.name;
  EXPECT_EQ(*code, flood.goAwayCode) << flood.name;
  EXPECT_TRUE(relay.appFinished()) << flood.name;
  relay.finish();
  // Whatever streams were opened are closed in the capture, none left active.
  for (const auto& row : rows()) EXPECT_NE(row.state, Transaction::State::active) << flood.name;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, H2FloodTest,
    ::testing::Values(
        FloodCase{"rapid reset",
                  [](auto& o) {
                    // With no refill, an allowance of 5 resets is spent long before the 20 resets
                    // the attack lambda sends.
                    o.appSession.resetBurst = 5;
                    o.appSession.resetRatePerSecond = 0;
                  },
                  [](RawHeaderEncoder& encoder) {
                    std::string bytes;
                    for (int i = 0; i < 20; ++i) {
                      // Client-opened streams use odd ids: 1, 3, …, 39 for i from 0 to 19.
                      std::int32_t id = 1 + 2 * i;
                      bytes += rawFrame(NGHTTP2_HEADERS,
                                        NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                        encoder.encode(getFields(i)));
                      bytes += rawFrame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
                    }
                    return bytes;
                  },
                  NGHTTP2_ENHANCE_YOUR_CALM},
        FloodCase{"too many concurrent streams",
                  [](auto& o) { o.appSession.maxConcurrentStreams = 4; },
                  [](RawHeaderEncoder& encoder) {
                    std::string bytes;
                    // The eight streams never send END_STREAM, so all stay open and their count
                    // passes the limit of 4. The expected code here is PROTOCOL_ERROR, not
                    // ENHANCE_YOUR_CALM.
                    for (int i = 0; i < 8; ++i) {
                      bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1 + 2 * i,
                                        encoder.encode(getFields(i)));
                    }
                    return bytes;
                  },
                  NGHTTP2_PROTOCOL_ERROR},
        FloodCase{"oversized header list", [](auto& o) { o.appSession.maxHeaderListBytes = 4096; },
                  [](RawHeaderEncoder& encoder) {
                    // Ten filler values of 1000 bytes each exceed the 4096-byte header-list limit
                    // on their own.
                    auto fields = getFields();
                    for (int i = 0; i < 10; ++i)
                      fields.push_back({"x-filler-" + std::to_string(i), std::string(1000, 'f')});
                    return rawFrame(NGHTTP2_HEADERS,
                                    NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                                    encoder.encode(fields));
                  },
                  NGHTTP2_ENHANCE_YOUR_CALM},
        FloodCase{"continuation flood", [](auto&) {},
                  [](RawHeaderEncoder& encoder) {
                    // The HEADERS frame has no END_HEADERS and carries one byte of the block. It
                    // is followed by 100 empty CONTINUATION frames that never finish it, and the
                    // default options must still catch this.
                    std::string block = encoder.encode(getFields());
                    std::string bytes =
                        rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block.substr(0, 1));
                    for (int i = 0; i < 100; ++i) {
                      bytes += rawFrame(NGHTTP2_CONTINUATION, 0, 1, "");
                    }
                    return bytes;
                  },
                  NGHTTP2_ENHANCE_YOUR_CALM}),
    [](const ::testing::TestParamInfo<FloodCase>& info) {
      // Test parameter names may not contain spaces, so spaces become underscores.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace wirelark
