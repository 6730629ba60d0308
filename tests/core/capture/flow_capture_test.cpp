/*
 * Drives FlowCapture through the calls a relay makes for one connection: request head, body
 * chunks, request end, response head and body, WebSocket frames, rule notes and finalize. It
 * checks both the live current() row and the rows a reader finds once the sink has flushed. The
 * fixture gives each test a sink with an hour-long timer, so rows() decides when to flush.
 * FlowCaptureBlocksTest swaps in a 20 ms timer and 4096-byte blocks, and stalls the body-file
 * writer, to check that final rows wait behind their bodies. The diagnosis cases set
 * responseBytesSeen and tapParseError directly.
 */
#include "core/capture/flow_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/capture/capture_test_support.h"
#include "persistence/body_files.h"
#include "shared/base/base64.h"
#include "shared/base/diag_log.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::CaptureStoreTest;
using State = Transaction::State;

RequestHead request(std::string method, std::string target,
                    std::vector<HeaderPair> headers = {{"Host", "api.example.test"}}, int major = 1,
                    int minor = 1) {
  // Version defaults to 1.1 and the headers to a single Host, so most tests name only method and
  // target.
  return RequestHead{std::move(method), std::move(target), major, minor, std::move(headers)};
}

ResponseHead response(int status, std::string reason, std::vector<HeaderPair> headers = {}) {
  return ResponseHead{1, 1, status, std::move(reason), std::move(headers)};
}

class FlowCaptureTest : public CaptureStoreTest {
 protected:
  void SetUp() override {
    CaptureStoreTest::SetUp();
    CaptureSink::Options options;
    options.flushInterval = std::chrono::hours(1);  // the test flushes
    sink = makeSink(options);
  }

  std::unique_ptr<FlowCapture> makeCapture(std::optional<ClientApp> app = std::nullopt,
                                           std::string scheme = "http") {
    // The client address, server address and fallback host are fixed; the fallback becomes the
    // host when a request carries no Host header.
    return std::make_unique<FlowCapture>(sink, "127.0.0.1", std::move(app), std::string("10.0.0.7"),
                                         "fallback.test", std::move(scheme));
  }

  std::vector<Transaction> rows() {
    // Flushes first, since the hour-long timer never fires during a test.
    sink->flushNow();
    return reader().fetchAll(100);
  }

  Transaction onlyRow() {
    auto all = rows();
    EXPECT_EQ(all.size(), 1u);
    // Returns an empty Transaction when nothing was stored, after EXPECT_EQ has recorded the
    // failure, so later checks fail instead of reading past the end.
    return all.empty() ? Transaction{} : all.front();
  }

  std::string body(const std::optional<BodyRef>& ref) {
    if (!ref) return "<none>";
    return BodyFiles::read(*ref, bodies()).value_or("<unreadable>");
  }

  std::shared_ptr<CaptureSink> sink;
};

TEST_F(FlowCaptureTest, RecordsAWholeExchangeWithItsBodies) {
  ClientApp curl{"curl", "/usr/bin/curl", std::nullopt, false, false};
  auto capture = makeCapture(curl);
  capture->requestHead(request("POST", "/upload?x=1",
                               {{"host", "api.example.test"},
                                {"Content-Type", "application/json"},
                                {"X-Twice", "1"},
                                {"X-Twice", "2"}}));
  // While the exchange is open, current() already carries the id the stored row keeps.
  auto open = capture->current();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->state, State::active);
  capture->requestBody("{\"a\":");
  capture->requestBody("1}");
  capture->requestEnd();
  capture->responseHead(
      response(201, "Created", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}));
  capture->responseBody("hello ");
  capture->responseBody("world");
  capture->finalize(State::completed, std::nullopt);
  // After finalize no exchange is open.
  EXPECT_FALSE(capture->current());

  auto row = onlyRow();
  EXPECT_EQ(row.id, open->id);
  EXPECT_EQ(row.sessionId, sink->sessionID());
  EXPECT_EQ(row.seq, 1);
  EXPECT_EQ(row.scheme, "http");
  EXPECT_EQ(row.method, "POST");
  // The host comes from the lowercase "host" header too.
  EXPECT_EQ(row.host, "api.example.test");
  EXPECT_EQ(row.authority, "api.example.test");
  EXPECT_EQ(row.path, "/upload?x=1");
  EXPECT_EQ(row.httpVersion, "1.1");
  EXPECT_EQ(row.clientAddress, "127.0.0.1");
  EXPECT_EQ(row.serverAddress, "10.0.0.7");
  EXPECT_EQ(row.clientApp, "curl");
  EXPECT_EQ(row.clientAppID, "/usr/bin/curl");
  // All four headers are kept in order, the repeated X-Twice included.
  EXPECT_EQ(row.requestHeaders.size(), 4u);
  EXPECT_EQ(row.requestHeaders[3], (HeaderPair{"X-Twice", "2"}));
  EXPECT_EQ(row.statusCode, 201);
  EXPECT_EQ(row.reasonPhrase, "Created");
  EXPECT_EQ(row.state, State::completed);
  EXPECT_FALSE(row.stateDetail);
  EXPECT_TRUE(row.firstByteAt && row.endedAt);
  EXPECT_GE(*row.endedAt, *row.firstByteAt);
  // '{"a":1}' is 7 bytes and "hello world" 11, summed over the chunks.
  EXPECT_EQ(row.requestBodySize, 7);
  EXPECT_EQ(row.responseBodySize, 11);
  ASSERT_TRUE(row.requestBody && row.responseBody);
  EXPECT_EQ(row.requestBody->mediaType, "application/json");
  // Media type and content encoding are taken from each side's own headers; the request side had
  // no Content-Encoding.
  EXPECT_FALSE(row.requestBody->contentEncoding);
  EXPECT_EQ(row.responseBody->contentEncoding, "gzip");
  EXPECT_EQ(body(row.requestBody), "{\"a\":1}");
  EXPECT_EQ(body(row.responseBody), "hello world");
}

TEST_F(FlowCaptureTest, HostAndVersionFollowTheHead) {
  struct Case {
    RequestHead head;
    std::string host;
    std::string version;
  } cases[] = {
      {request("GET", "/", {}), "fallback.test", "1.1"},
      {request("GET", "/", {{"HOST", "upper.test"}, {"Host", "second.test"}}), "upper.test", "1.1"},
      {request("GET", "/", {{"Host", "h2.test"}}, 2, 0), "h2.test", "2"},
      {request("GET", "/", {{"Host", "old.test"}}, 1, 0), "old.test", "1.0"},
  };
  for (const auto& c : cases) {
    auto capture = makeCapture();
    capture->requestHead(c.head);
    EXPECT_EQ(capture->current()->host, c.host);
    EXPECT_EQ(capture->current()->authority, c.host);
    EXPECT_EQ(capture->current()->httpVersion, c.version);
    // Each case finalizes its own capture, so it leaves a row behind; the test checks only
    // current().
    capture->finalize(State::completed, std::nullopt);
  }
}

TEST_F(FlowCaptureTest, DiagnosisExplainsHowAnExchangeEnded) {
  struct Case {
    const char* name;
    std::function<void(FlowCapture&)> steps;
    State state;
    std::optional<std::string> detail;
  } cases[] = {
      {"closed early", [](FlowCapture&) {}, State::failed, "closed before request completed"},
      {"no answer", [](FlowCapture& c) { c.requestEnd(); }, State::failed,
       "no response from origin"},
      {"bytes without status",
       [](FlowCapture& c) {
         c.requestEnd();
         // 300 response bytes were seen but no status line parsed; the count appears in the
         // detail.
         c.responseBytesSeen = 300;
       },
       State::failed, "response 300B, no HTTP status parsed"},
      {"parse error first",
       [](FlowCapture& c) {
         // Bytes seen and a parse error together: the detail reports the parse error.
         c.responseBytesSeen = 300;
         c.tapParseError = "bad header";
       },
       State::failed, "response unparsed: bad header"},
      // An answer still open when the flow ends did not end: it is no success.
      {"answer cut short",
       [](FlowCapture& c) {
         c.requestEnd();
         c.responseHead(response(200, "OK"));
         c.responseBody("part of it");
       },
       State::failed, "response cut short"},
      {"answer unreadable after its head",
       [](FlowCapture& c) {
         // A parse error set before the head still fails the exchange, even though a 500 head
         // followed.
         c.tapParseError = "bad chunk";
         c.responseHead(response(500, "Oops"));
       },
       State::failed, "response unparsed: bad chunk"},
      {"switched protocols",
       [](FlowCapture& c) {
         c.responseHead(response(101, "Switching Protocols"));
         c.webSocketUpgrade();
       },
       State::completed, std::nullopt},
  };
  // Each case starts from a fresh capture with only a request head, adds its steps, and reads
  // diagnosis without finalizing.
  for (const auto& c : cases) {
    auto capture = makeCapture();
    capture->requestHead(request("GET", "/"));
    c.steps(*capture);
    auto [state, detail] = capture->diagnosis();
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

TEST_F(FlowCaptureTest, ANewRequestClosesTheOpenOneByItsDiagnosis) {
  auto capture = makeCapture();
  // A head while the open request is still being sent: that one is over.
  capture->requestHead(request("GET", "/cut"));
  capture->requestHead(request("GET", "/first"));
  capture->requestEnd();
  // A head sent before the open exchange's answer (pipelining): the answers come in request
  // order, so it waits for its own instead of closing the open one.
  capture->requestHead(request("POST", "/second"));
  capture->requestBody("abc");
  capture->requestEnd();
  capture->responseHead(response(200, "OK"));
  // Finalize closes the oldest open exchange, /first, and leaves /second current.
  capture->finalize(State::completed, std::nullopt);
  ASSERT_TRUE(capture->current());
  EXPECT_EQ(capture->current()->path, "/second");
  capture->responseHead(response(201, "Created"));
  capture->finalize(State::completed, std::nullopt);
  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "/cut");
  EXPECT_EQ(all[0].state, State::failed);
  EXPECT_EQ(all[0].stateDetail, "closed before request completed");
  EXPECT_EQ(all[1].path, "/first");
  // /cut took seq 1, so the next two exchanges get 2 and 3.
  EXPECT_EQ(all[1].seq, 2);
  EXPECT_EQ(all[1].state, State::completed);
  EXPECT_EQ(all[1].statusCode, 200);
  EXPECT_EQ(all[2].path, "/second");
  EXPECT_EQ(all[2].seq, 3);
  EXPECT_EQ(all[2].statusCode, 201);
  EXPECT_EQ(all[2].requestBodySize, 3);
}

TEST_F(FlowCaptureTest, PipelinedExchangesStillOpenWhenTheFlowEndsAreClosedByTheirDiagnosis) {
  {
    auto capture = makeCapture();
    capture->requestHead(request("GET", "/answered"));
    capture->requestEnd();
    capture->requestHead(request("GET", "/unanswered"));
    capture->requestEnd();
    capture->requestHead(request("GET", "/unsent"));
    capture->responseHead(response(200, "OK"));
    // This closes /answered, the oldest open exchange.
    capture->finalize(State::completed, std::nullopt);
    // The relay ends the flow knowing of the exchange it sees.
    auto [state, detail] = capture->diagnosis();
    // One finalize with /unanswered's diagnosis closes it and /unsent too, each with its own
    // detail.
    capture->finalize(state, detail);
  }
  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].state, State::completed);
  EXPECT_EQ(all[1].stateDetail, "no response from origin");
  EXPECT_EQ(all[2].stateDetail, "closed before request completed");
}

TEST_F(FlowCaptureTest, FinalizeWithoutARequestRecordsASynthesizedRow) {
  // The third field is a desktop-file path; clientAppID is taken from the second field, as in the
  // curl case.
  ClientApp app{"Firefox", "firefox-esr", "/usr/share/applications/firefox-esr.desktop"};
  auto capture = makeCapture(app, "https");
  // No request head was seen, so finalize alone makes the row, filling method and path with "-".
  capture->finalize(State::tunnelled, std::string("not TLS on :443"));
  auto row = onlyRow();
  EXPECT_EQ(row.method, "-");
  EXPECT_EQ(row.path, "-");
  EXPECT_EQ(row.httpVersion, "1.1");
  EXPECT_EQ(row.host, "fallback.test");
  EXPECT_EQ(row.scheme, "https");
  EXPECT_EQ(row.state, State::tunnelled);
  EXPECT_EQ(row.stateDetail, "not TLS on :443");
  EXPECT_EQ(row.clientAppID, "firefox-esr");
  EXPECT_EQ(row.serverAddress, "10.0.0.7");
  EXPECT_TRUE(row.endedAt);
  EXPECT_FALSE(capture->current());
}

TEST_F(FlowCaptureTest, NotesFollowTheirPrecedence) {
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/"));
  capture->mapRemoteApplied("https://staging.test/");
  capture->requestRewritten(request("PUT", "/new", {{"Host", "moved.test"}}));
  // Map-remote's note outlasts the later rewrite, while the rewritten method and host still show
  // in the row.
  EXPECT_EQ(capture->current()->note, "map-remote:https://staging.test/");
  EXPECT_EQ(capture->current()->method, "PUT");
  EXPECT_EQ(capture->current()->host, "moved.test");
  EXPECT_EQ(capture->current()->authority, "moved.test");
  // Map-local replaces the map-remote note.
  capture->mapLocalMatched();
  EXPECT_EQ(capture->current()->note, "map-local");

  auto rewritten = makeCapture();
  rewritten->requestHead(request("GET", "/"));
  rewritten->responseRewritten(response(418, "Teapot"));
  EXPECT_EQ(rewritten->current()->note, "rewritten");
  EXPECT_EQ(rewritten->current()->statusCode, 418);
  // A pause leaves another rule's note alone but still names the exchange.
  EXPECT_EQ(rewritten->markBreakpointPaused(), rewritten->current()->id);
  EXPECT_EQ(rewritten->current()->note, "rewritten");
  rewritten->markBreakpointDropped();
  // The drop also leaves "rewritten" alone.
  EXPECT_EQ(rewritten->current()->note, "rewritten");

  auto paused = makeCapture();
  // With no exchange open, nothing is marked and no id comes back.
  EXPECT_FALSE(paused->markBreakpointPaused());
  paused->requestHead(request("GET", "/"));
  paused->markBreakpointPaused();
  EXPECT_EQ(paused->current()->note, "breakpoint-paused");
  paused->markBreakpointResumed();
  EXPECT_EQ(paused->current()->note, "breakpoint-resumed");
  paused->markBreakpointPaused();
  paused->markBreakpointDropped();
  // The drop clears the pause note rather than bringing back the earlier "breakpoint-resumed".
  EXPECT_FALSE(paused->current()->note);
}

// A rule that could not run leaves a note, and the marker of what other rules did stays first,
// whichever came first, up to the final row.
TEST_F(FlowCaptureTest, RuleNotesFollowTheMarkerWhicheverCameFirst) {
  const std::string slow = "rule r: the search ran past its 250 ms time budget";
  const std::string refused = "breakpoint edit refused: status 42 is outside 100-599";
  // Runs twice, once with the first note before the rewrite and once after it; the stored note
  // must be the same either way.
  for (bool notesFirst : {true, false}) {
    SCOPED_TRACE(notesFirst ? "notes first" : "marker first");
    auto capture = makeCapture();
    capture->requestHead(request("GET", "/"));
    if (notesFirst) capture->addRuleNotes({slow});
    capture->requestRewritten(request("GET", "/new"));
    if (!notesFirst) capture->addRuleNotes({slow});
    capture->addRuleNotes({refused});
    // The marker leads and the notes follow in arrival order, joined by "; ".
    EXPECT_EQ(capture->current()->note, "rewritten; " + slow + "; " + refused);
    EXPECT_TRUE(capture->current()->isRewritten());
    EXPECT_TRUE(capture->current()->wasModified());
    std::string id = capture->current()->id;
    capture->finalize(State::completed, std::nullopt);
    auto all = rows();
    auto row =
        std::find_if(all.begin(), all.end(), [&](const Transaction& t) { return t.id == id; });
    ASSERT_NE(row, all.end());
    // The flags read from the stored note agree with the live row.
    EXPECT_TRUE(row->isRewritten());
    EXPECT_TRUE(row->wasModified());
  }

  // Without a marker the notes stand alone; a pause marks the row before them and its drop
  // leaves them.
  auto paused = makeCapture();
  paused->requestHead(request("GET", "/"));
  paused->addRuleNotes({slow});
  EXPECT_EQ(paused->current()->note, slow);
  // A rule note alone does not count as a modification.
  EXPECT_FALSE(paused->current()->wasModified());
  paused->markBreakpointPaused();
  EXPECT_EQ(paused->current()->note, "breakpoint-paused; " + slow);
  EXPECT_TRUE(paused->current()->isBreakpointPaused());
  paused->markBreakpointDropped();
  EXPECT_EQ(paused->current()->note, slow);
  paused->mapLocalMatched();
  EXPECT_EQ(paused->current()->note, "map-local; " + slow);
  EXPECT_TRUE(paused->current()->isMapLocal());
}

TEST_F(FlowCaptureTest, AnExchangeThatFailsWhilePausedIsNoLongerMarkedPaused) {
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/held"));
  ASSERT_TRUE(capture->markBreakpointPaused());
  capture->finalize(State::failed, std::string("client closed the connection"));
  auto row = onlyRow();
  EXPECT_EQ(row.state, State::failed);
  // A failed finalize clears the pause marker, leaving no note at all.
  EXPECT_FALSE(row.note);
}

TEST_F(FlowCaptureTest, WebSocketFramesBecomeJSONLines) {
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/socket"));
  capture->responseHead(response(101, "Switching Protocols"));
  capture->webSocketUpgrade();
  EXPECT_EQ(capture->current()->note, "websocket");
  capture->webSocketFrame(true, "text", "hello");
  capture->webSocketFrame(false, "binary", std::string("\x00\x01\xff", 3));
  // maxFramePayload − 1 ASCII bytes plus a two-byte character: one byte over the cap, so the cut
  // keeps only the first half of the character.
  std::string longText(FlowCapture::maxFramePayload - 1, 'a');
  longText += "\xc3\xa9";  // the cut splits this character
  capture->webSocketFrame(false, "text", longText);
  capture->webSocketFrame(true, "op11", "");
  // A message the assembler cut at its cap records its whole size.
  capture->webSocketFrame(false, "text", "kept part", 3000000);
  capture->finalize(State::completed, std::nullopt);

  auto row = onlyRow();
  ASSERT_TRUE(row.webSocketFrames);
  EXPECT_EQ(row.webSocketFrames->fileName, row.id + ".ws");
  EXPECT_EQ(row.webSocketFrames->mediaType, "application/x-ndjson");
  EXPECT_EQ(row.note, "websocket");
  std::istringstream lines(body(row.webSocketFrames));
  std::vector<nlohmann::json> frames;
  for (std::string line; std::getline(lines, line);) frames.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0]["fromClient"], true);
  EXPECT_EQ(frames[0]["opcode"], "text");
  EXPECT_EQ(frames[0]["payload"], "hello");
  EXPECT_EQ(frames[0]["binary"], false);
  EXPECT_EQ(frames[0]["size"], 5);
  EXPECT_EQ(frames[0]["truncated"], false);
  std::string at = frames[0]["at"];
  // A UTC timestamp to the second, 20 characters ending in 'Z'.
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(frames[1]["payload"], base64::encode(std::string("\x00\x01\xff", 3)));
  EXPECT_EQ(frames[1]["binary"], true);
  // The cut left invalid UTF-8, so the text frame is recorded base64 as binary, truncated, with
  // its full size.
  EXPECT_EQ(frames[2]["binary"], true);
  EXPECT_EQ(frames[2]["truncated"], true);
  EXPECT_EQ(frames[2]["size"], longText.size());
  // The decoded payload is exactly the cap.
  EXPECT_EQ(base64::decode(frames[2]["payload"].get<std::string>())->size(),
            FlowCapture::maxFramePayload);
  EXPECT_EQ(frames[3]["opcode"], "op11");
  EXPECT_EQ(frames[4]["payload"], "kept part");
  EXPECT_EQ(frames[4]["size"], 3000000);
  EXPECT_EQ(frames[4]["truncated"], true);
}

TEST_F(FlowCaptureTest, FramesAfterTheFiveHundredthAreNeitherWrittenNorSubmitted) {
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/socket"));
  // Fills the frame limit exactly.
  for (int i = 0; i < FlowCapture::maxFrames; ++i) capture->webSocketFrame(true, "text", "x");
  // Flushing leaves nothing pending, so the next frame's effect on the sink can be seen.
  sink->flushNow();
  auto before = *capture->current();
  capture->webSocketFrame(true, "text", "one too many");
  // The extra frame submitted nothing and changed nothing in the open row.
  EXPECT_EQ(sink->pendingCount(), 0u);
  EXPECT_EQ(*capture->current(), before);
  capture->finalize(State::completed, std::nullopt);
  auto text = body(onlyRow().webSocketFrames);
  // One line per kept frame, each ending in a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), FlowCapture::maxFrames);
  EXPECT_EQ(text.find("one too many"), std::string::npos);
}

TEST_F(FlowCaptureTest, BodiesAreCappedButCountedInFull) {
  // A 4-byte cap for every body captured from now on.
  sink->setBodyCap(4);
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/"));
  capture->requestEnd();
  capture->responseHead(response(200, "OK"));
  capture->responseBody("0123456789");
  capture->finalize(State::completed, std::nullopt);
  auto row = onlyRow();
  // No request body was sent: there is no reference at all and its size is 0.
  EXPECT_FALSE(row.requestBody);
  EXPECT_EQ(row.requestBodySize, 0);
  EXPECT_EQ(row.responseBodySize, 10);
  ASSERT_TRUE(row.responseBody);
  EXPECT_TRUE(row.responseBody->truncated);
  // 4 of the 10 bytes are stored, and the row is marked truncated while its size counts all 10.
  EXPECT_EQ(row.responseBody->storedSize, 4);
  EXPECT_EQ(body(row.responseBody), "0123");
}

TEST_F(FlowCaptureTest, TextBodiesAreIndexedFromTheBytesTheCaptureKept) {
  auto capture = makeCapture();
  capture->requestHead(
      request("POST", "/notes", {{"Host", "api.example.test"}, {"Content-Type", "text/plain"}}));
  capture->requestBody("requestsideword");
  capture->requestEnd();
  capture->responseHead(response(200, "OK", {{"Content-Type", "application/json"}}));
  capture->responseBody("{\"say\":\"responsesideword\"}");
  capture->finalize(State::completed, std::nullopt);
  // With the files gone, only the kept bytes can feed the index.
  sink->bodyFiles().drain();
  // Every body file is deleted after the writer has drained, so none can be recreated behind the
  // test.
  for (const auto& name : bodyFileNames()) std::filesystem::remove(bodies() / name);
  auto row = onlyRow();
  for (const char* word : {"requestsideword", "responsesideword"}) {
    auto hits = reader().search(word);
    ASSERT_EQ(hits.count(row.id), 1u) << word;
    // The match is recorded as a body-field hit, not a URL or header match.
    EXPECT_EQ(hits[row.id].fields.count(SearchField::body), 1u) << word;
  }
}

TEST_F(FlowCaptureTest, AnUnfinishedUploadLeavesNoFileBehind) {
  auto capture = makeCapture();
  capture->requestHead(request("PUT", "/big"));
  // A block's worth, so the writer thread has the file on disk before the flow ends.
  capture->requestBody(std::string(sink->bodyFiles().options().blockBytes, 'u'));
  // Waits until the writer has the file on disk, so the check below sees it.
  sink->bodyFiles().drain();
  ASSERT_EQ(bodyFileNames().size(), 1u);
  capture->finalize(State::failed, std::string("client went away"));
  auto row = onlyRow();
  // The failed upload keeps no request body reference, and its file is deleted.
  EXPECT_FALSE(row.requestBody);
  EXPECT_EQ(row.stateDetail, "client went away");
  EXPECT_TRUE(bodyFileNames().empty());
}

// Bytes that differ from chunk to chunk, so a piece written twice or out of place shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // (i·131 + i/4096) mod 251: the i/4096 term shifts each 4096-byte block, so for i = 4096 the
  // result is 190 where 131·i alone would give 189.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

// Holds the sink's body-file writer inside a task until released: the disk "stalls".
class HeldWriter {
 public:
  // Queues a task that blocks on the future; the writer's later work waits behind it until
  // release.
  explicit HeldWriter(BodyFileWriter& writer) {
    // The lambda keeps its own copy of the shared future, so it still has something to wait on if
    // the HeldWriter is gone.
    writer.then([released = released_] { released.wait(); });
  }
  // Releases on destruction, so a test that fails early does not leave the writer thread blocked.
  ~HeldWriter() { release(); }
  void release() {
    // done_ keeps set_value from being called twice, which std::promise would reject with an
    // exception.
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> promise_;
  // Declared after promise_, so the promise exists when this initializer asks it for its future.
  std::shared_future<void> released_ = promise_.get_future().share();
  bool done_ = false;
};

class FlowCaptureBlocksTest : public FlowCaptureTest {
 protected:
  void SetUp() override {
    FlowCaptureTest::SetUp();
    CaptureSink::Options options;
    // A 20 ms timer: the sink keeps flushing on its own while the writer is held.
    options.flushInterval = std::chrono::milliseconds(20);
    options.bodyFiles.blockBytes = 4096;
    sink = makeSink(options);
  }

  // An exchange whose answer is `body`, given in chunks that do not fall on block boundaries.
  void exchange(FlowCapture& capture, const std::string& body) {
    capture.requestHead(request("GET", "/big"));
    capture.requestEnd();
    capture.responseHead(response(200, "OK", {{"Content-Type", "application/octet-stream"}}));
    // 1000-byte chunks never line up with the 4096-byte blocks.
    for (size_t at = 0; at < body.size(); at += 1000) {
      capture.responseBody(std::string_view(body).substr(at, 1000));
    }
    capture.finalize(State::completed, std::nullopt);
  }

  std::optional<Transaction> storedRow() {
    auto all = reader().fetchAll(10);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

TEST_F(FlowCaptureBlocksTest, AFinalRowIsWrittenOnlyOnceItsBodyIsCompleteOnDisk) {
  // Ten full blocks and a partial one of 123 bytes.
  std::string sent = pattern(10 * 4096 + 123);
  // Held before the exchange starts, so none of the body's blocks reach disk until release.
  auto held = std::make_unique<HeldWriter>(sink->bodyFiles());
  auto capture = makeCapture();
  exchange(*capture, sent);

  // The sink goes on flushing while the disk stalls: it writes the open exchange, never the end.
  ASSERT_TRUE(testing::eventually([&] { return storedRow().has_value(); }));
  // About ten more timer ticks pass, and the stored row must still be active.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(storedRow()->state, State::active);

  held->release();
  std::optional<Transaction> row;
  ASSERT_TRUE(testing::eventually([&] {
    row = storedRow();
    return row && row->state != State::active;
  }));
  // Read the moment the row turned final: nothing may still be on its way.
  EXPECT_EQ(row->state, State::completed);
  ASSERT_TRUE(row->responseBody);
  // Stored size equals every byte sent: the row turned final only once the whole body was on disk.
  EXPECT_EQ(row->responseBody->storedSize, static_cast<int64_t>(sent.size()));
  EXPECT_TRUE(body(row->responseBody) == sent) << "stored body differs";
}

TEST_F(FlowCaptureBlocksTest, StopWritesTheRowsWaitingBehindTheirFiles) {
  std::string sent = pattern(5 * 4096 + 7);
  HeldWriter held(sink->bodyFiles());
  auto capture = makeCapture();
  exchange(*capture, sent);
  // On another thread, since stop is expected to block while the writer is held.
  auto stopped = std::async(std::launch::async, [&] { sink->stop(); });
  // Stop is still waiting after 200 ms because the body file cannot be finished.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stop waits for the body files";
  held.release();
  stopped.get();
  auto row = storedRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, State::completed) << row->stateDetail.value_or("");
  EXPECT_TRUE(body(row->responseBody) == sent) << "stored body differs";
}

TEST_F(FlowCaptureBlocksTest, ABodyTheDiskRefusesShowsOnlyAsTruncatedInTheFinalRow) {
  // With the bodies directory gone, no body file can be created.
  std::filesystem::remove_all(bodies());
  auto capture = makeCapture();
  capture->requestHead(
      request("POST", "/up", {{"Host", "h.test"}, {"Content-Type", "text/plain"}}));
  capture->requestBody(pattern(3 * 4096));
  capture->requestEnd();
  capture->responseHead(response(200, "OK", {{"Content-Type", "text/plain"}}));
  capture->responseBody(pattern(6 * 4096 + 1));
  capture->finalize(State::completed, std::nullopt);
  auto row = onlyRow();
  EXPECT_EQ(row.state, State::completed);
  EXPECT_EQ(row.requestBodySize, 3 * 4096) << "counted in full";
  EXPECT_EQ(row.responseBodySize, 6 * 4096 + 1) << "counted in full";
  for (const auto* ref : {&row.requestBody, &row.responseBody}) {
    ASSERT_TRUE(*ref);
    // Each reference remains but records nothing stored and is marked truncated; the row itself
    // still completes.
    EXPECT_EQ((*ref)->storedSize, 0);
    EXPECT_TRUE((*ref)->truncated);
  }
}

TEST_F(FlowCaptureTest, ExchangesLeaveShortLinesInTheDiagnosticsLog) {
  DiagLog::clear();
  auto capture = makeCapture();
  capture->requestHead(request("GET", "/path?q=1", {{"Host", "diag.test"}}));
  capture->responseHead(response(204, "No Content"));
  capture->finalize(State::completed, std::nullopt);
  // A second finalize with no exchange open makes a synthesized row, logged with "-" as its
  // method.
  capture->finalize(State::failed, std::string("blocked"));
  auto log = DiagLog::read();
  EXPECT_NE(log.find("http   req GET diag.test/path?q=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("http   fin GET diag.test/path?q=1 -> completed 204\n"), std::string::npos)
      << log;
  // "fallback.test-" is the host followed directly by the "-" path, and the line keeps a space
  // before its newline.
  EXPECT_NE(log.find("http   fin - fallback.test- -> failed (blocked) \n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace wirelark
