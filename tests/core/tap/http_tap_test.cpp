/*
 * Exercises HTTPTap, which reads an HTTP/1 client stream and the matching answers and reports each
 * message through callbacks. In the plain recording mode the tests feed bytes and compare the
 * reports. In forwarding mode, built with limits and a task scheduler, the tap also re-encodes
 * what it lets through via onForwardRequest and onForwardResponse, and rule hooks can block,
 * rewrite, pause, map, transform or drop messages. Recorder turns the callbacks into strings, and
 * Conversation queues the tap's scheduled work and collects both outputs. The last group feeds
 * requests whose framing two readers could read differently, and checks that each is refused
 * before any of it is forwarded.
 */
#include "core/tap/http_tap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http1/proxy_handshake.h"

namespace wirelark {
namespace {

// Records the tap's reports as one line each, so a conversation reads as a list.
struct Recorder {
  // Holds one string per callback in the order they fired; tests compare the whole vector, so both
  // order and count matter.
  std::vector<std::string> events;

  // Installs every report callback on the tap, so it must run before any bytes are consumed. Later
  // tests override single callbacks after calling it, or call it on a forwarding tap whose forward
  // outputs it leaves alone.
  void attach(HTTPTap& tap) {
    tap.onRequestHead = [this](const RequestHead& h) {
      // For example, a HEAD with one Connection field reads "req HEAD /b 1.0
      // [Connection=keep-alive]", and the header fields follow in the order they arrived.
      std::string line = "req " + h.method + " " + h.target + " " + std::to_string(h.versionMajor) +
                         "." + std::to_string(h.versionMinor);
      for (const auto& header : h.headers) line += " [" + header.name + "=" + header.value + "]";
      events.push_back(line);
    };
    // Receives decoded body pieces: the chunked upload "3\r\nabc\r\n0\r\n\r\n" is reported as
    // "abc".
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
    // The reason text is dropped, so a test can check only that the error was reported and how
    // many times.
    tap.onResponseParseError = [this](const std::string&) { events.push_back("parse error"); };
    tap.onWebSocketUpgrade = [this] { events.push_back("websocket"); };
    tap.onRequestRefused = [this](const std::string& r) { events.push_back("refused " + r); };
  }
};

using Events = std::vector<std::string>;

// Three exchanges on one connection: a chunked POST, a HEAD whose answer names a length but
// carries no body, and a GET whose answer has no length and so runs until close.
TEST(HTTPTap, ReportsKeepAliveExchangesInOrder) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // The 100 Continue is interim, so it yields no "res" line; only the 200 after it is reported.
  tap.consumeResponseBytes(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  tap.consumeRequestBytes("HEAD /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // Content-Length 100 on an answer to HEAD does not make the tap wait for 100 bytes; it reports
  // "resend" at once.
  tap.consumeResponseBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  tap.consumeRequestBytes("GET /c HTTP/1.1\r\n\r\n");
  // With neither a length nor chunking, the body runs until the origin closes, so this answer
  // stays pending.
  tap.consumeResponseBytes("HTTP/1.1 404 Not Found\r\n\r\nuntil close");
  EXPECT_EQ(tap.pendingResponses(), 1u);
  // The end of the stream closes the read-until-close body and produces the final "resend".
  tap.consumeResponseEOF();
  EXPECT_EQ(tap.pendingResponses(), 0u);
  EXPECT_EQ(r.events,
            (Events{"req POST /a 1.1 [Host=x] [Transfer-Encoding=chunked]", "reqbody abc", "reqend",
                    "res 200 OK", "resbody ok", "resend", "req HEAD /b 1.0 [Connection=keep-alive]",
                    "reqend", "res 200 OK", "resend", "req GET /c 1.1", "reqend",
                    "res 404 Not Found", "resbody until close", "resend"}));
}

// Each case gets a fresh tap, and expects one bail reason and no further reports once the tap has
// given up.
TEST(HTTPTap, BailsOutOnWhatItMustNotParse) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Events expected;
  };
  // The HTTP/2 case splits the preface across two chunks, so detection must work across chunk
  // boundaries.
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
    // Chunks are fed one call at a time, in the way the reads of a socket would arrive.
    for (const auto& chunk : c.chunks) tap.consumeRequestBytes(chunk);
    EXPECT_EQ(r.events, c.expected) << c.name;
    EXPECT_TRUE(tap.bailed()) << c.name;
  }
  // A prefix of the HTTP/2 preface could still become something else, so the tap neither reports
  // nor bails while it waits for more bytes.
  HTTPTap waiting;
  Recorder r;
  r.attach(waiting);
  waiting.consumeRequestBytes("PRI * HTTP");
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(waiting.bailed());
}

// When a rule blocks a request, its head is still reported, the reason goes to onRequestBlocked,
// and the tap stops.
TEST(HTTPTap, BlockHookEndsTheTapAfterReportingTheHead) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  std::string blockedReason;
  // A returned string blocks the request with that reason; nullopt lets the request pass.
  tap.shouldBlockRequest = [](const RequestHead& head) -> std::optional<std::string> {
    if (head.target == "/ads") return "example.com/ads";
    return std::nullopt;
  };
  tap.onRequestBlocked = [&](const std::string& reason) { blockedReason = reason; };
  // Three pipelined requests arrive in one chunk. /ok passes, /ads is reported and blocked, and
  // /later is never reported because the tap has already stopped.
  tap.consumeRequestBytes(
      "GET /ok HTTP/1.1\r\n\r\nGET /ads HTTP/1.1\r\n\r\nGET /later HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.events, (Events{"req GET /ok 1.1", "reqend", "req GET /ads 1.1"}));
  EXPECT_EQ(blockedReason, "example.com/ads");
  EXPECT_TRUE(tap.bailed());
}

// After an unreadable answer the response side stays broken, so later valid answers produce no
// events.
TEST(HTTPTap, ResponseDecodingErrorsAreReportedOnce) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET / HTTP/1.1\r\n\r\n");
  tap.consumeResponseBytes("NOT HTTP AT ALL\r\n\r\n");
  tap.consumeResponseBytes("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(r.events, (Events{"req GET / 1.1", "reqend", "parse error"}));
  EXPECT_TRUE(tap.responseBroken());
}

TEST(HTTPTap, HeadLimitsRefuseTheRequest) {
  // The head below is 48 bytes long and carries five fields, one more than the last limit given
  // here.
  HTTPTap tap(HTTPTap::Limits{64, 128, 4});
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n");
  // A refused request reports nothing and does not count as bailing out. Refusal::answer means the
  // tap can still send the client an error.
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(tap.bailed());
  EXPECT_EQ(tap.refusal(), HTTPTap::Refusal::answer);
}

// After a 101 for a websocket upgrade, the tap stops reading both directions as HTTP.
TEST(HTTPTap, WebSocketUpgradeStopsParsing) {
  HTTPTap tap;
  Recorder r;
  r.attach(tap);
  tap.consumeRequestBytes("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  tap.consumeResponseBytes(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n\r\n\x81\x02hi");
  // These are frame bytes from the client; the tap must not parse them as a request, so
  // "websocket" stays the last event.
  tap.consumeRequestBytes("\x81\x82xxxxab");
  EXPECT_EQ(r.events.back(), "websocket");
  EXPECT_TRUE(tap.webSocketMode());
  EXPECT_FALSE(tap.bailed());
}

}  // namespace
}  // namespace wirelark

namespace wirelark {
namespace {

// A tap in forwarding mode with its two outputs collected and its asynchronous answers queued
// until the test runs them, as a relay's loop would.
struct Conversation {
  // Holds closures the tap asked to be scheduled; they stay unrun until run() executes them.
  std::vector<std::function<void()>> tasks;
  std::unique_ptr<HTTPTap> tap;
  std::string toOrigin;
  std::string toClient;
  std::vector<std::string> notes;

  // The lambdas capture this, so a Conversation must stay at its address for as long as the tap
  // lives.
  explicit Conversation(HTTPTap::Limits limits = {}) {
    tap = std::make_unique<HTTPTap>(limits,
                                    [this](std::function<void()> task) { tasks.push_back(task); });
    tap->onForwardRequest = [this](std::string bytes) { toOrigin += bytes; };
    tap->onForwardResponse = [this](std::string bytes) { toClient += bytes; };
  }
  // Loops until the queue stays empty, because a task may schedule further tasks. The queue is
  // moved out before each pass, so tasks added during the pass go into the fresh vector and do not
  // disturb the loop over the old one.
  void run() {
    while (!tasks.empty()) {
      auto pending = std::move(tasks);
      // A moved-from vector is only valid, not guaranteed empty; clearing it makes the loop test
      // reliable.
      tasks.clear();
      for (auto& task : pending) task();
    }
  }
  // Feeding bytes and then draining the queue lets each test check the effect of a call straight
  // after it.
  void client(std::string_view bytes) {
    tap->consumeRequestBytes(bytes);
    run();
  }
  void origin(std::string_view bytes) {
    tap->consumeResponseBytes(bytes);
    run();
  }
  // Returns the collected bytes and empties the buffer, so each check sees only what was sent
  // since the previous take.
  std::string takeOrigin() { return std::exchange(toOrigin, {}); }
  std::string takeClient() { return std::exchange(toClient, {}); }
};

// Builds a 200 answer with an exact length. For example, ok("ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// With no hooks set, the forwarded bytes keep their framing: chunked stays chunked, and the
// interim 100 is passed on.
TEST(HTTPTapForwarding, ReencodesMessagesAsTheyCame) {
  Conversation c;
  const std::string post =
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  c.client(post);
  EXPECT_EQ(c.takeOrigin(), post);
  c.origin("HTTP/1.1 100 Continue\r\n\r\n" + ok("ok"));
  EXPECT_EQ(c.takeClient(), "HTTP/1.1 100 Continue\r\n\r\n" + ok("ok"))
      << "interim answers are passed on";
  c.client("HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n");
  c.origin("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(c.takeClient(), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  c.client("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  c.origin(ok("next"));
  // Had the tap waited for the 100 bytes the HEAD answer named, ok("next") would have been
  // swallowed as that body.
  EXPECT_EQ(c.takeClient(), ok("next")) << "the answer to HEAD had no body";
}

// Each case is run twice, first on a recording tap and then on a forwarding one; the second
// request on the connection makes a wrongly expected body visible.
TEST(HTTPTapForwarding, AnswersWithoutABodyEndAtTheirHeadWhateverLengthTheyName) {
  struct Case {
    const char* method;
    std::string answer;
    std::string reported;
  };
  // Each names a length (or chunking) that no body bytes follow: the next answer on the
  // connection is the next request's, not this one's body.
  std::vector<Case> cases{
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"r1\"\r\nContent-Length: 960\r\n\r\n",
       "res 304 Not Modified"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       "res 304 Not Modified"},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "res 204 No Content"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 960\r\n\r\n", "res 200 OK"},
      // Interim answers are passed on but not reported; a length there is no body either.
      {"GET",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 3\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "0\r\n\r\n",
       "res 200 OK"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.answer);
    std::string requests = std::string(test.method) + " /a HTTP/1.1\r\nHost: x\r\n\r\n" +
                           "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    // Recording: the owner relays the bytes and may move a body past the tap; there is none.
    HTTPTap watching;
    Recorder r;
    r.attach(watching);
    // With no body callback set, opaqueResponseBody counts bytes the owner would relay past the
    // tap. Zero confirms that no body was expected.
    watching.onResponseBody = nullptr;
    watching.consumeRequestBytes(requests);
    watching.consumeResponseBytes(test.answer);
    EXPECT_EQ(watching.opaqueResponseBody(), 0u);
    // One answer is still owed, the one for /b.
    EXPECT_EQ(watching.pendingResponses(), 1u);
    watching.consumeResponseBytes(ok("next"));
    EXPECT_EQ(watching.pendingResponses(), 0u);
    // Only the final answer of each case is reported; the 103 in the last case is skipped.
    EXPECT_EQ(r.events, (Events{"req " + std::string(test.method) + " /a 1.1 [Host=x]", "reqend",
                                "req GET /b 1.1 [Host=x]", "reqend", test.reported, "resend",
                                "res 200 OK", "resend"}));

    // Forwarding: both answers reach the client as they came.
    Conversation c;
    c.client(requests);
    c.origin(test.answer);
    c.origin(ok("next"));
    EXPECT_EQ(c.takeClient(), test.answer + ok("next"));
    // idle means nothing is owed, held or queued after both answers have gone through.
    EXPECT_TRUE(c.tap->idle());
  }
}

// When a held 304 is resumed with no edits, it is sent exactly as it came, including
// Content-Length 960 and with no body.
TEST(HTTPTapForwarding, AHeldAnswerWithoutABodyKeepsTheLengthItNames) {
  Conversation c;
  HTTPTap::PauseCompletion resume;
  c.tap->shouldPauseResponse = [](const ResponseHead&) { return true; };
  c.tap->onResponsePaused = [&](const ResponseHead&, const std::string&,
                                HTTPTap::PauseCompletion completion) { resume = completion; };
  c.client("GET /a HTTP/1.1\r\nIf-None-Match: \"r1\"\r\n\r\n");
  const std::string notModified =
      "HTTP/1.1 304 Not Modified\r\nETag: \"r1\"\r\nContent-Length: 960\r\n\r\n";
  c.origin(notModified);
  ASSERT_TRUE(resume);
  // A default PauseResolution carries no edits, so the held answer is released unchanged.
  resume(PauseResolution{});
  c.run();
  EXPECT_EQ(c.takeClient(), notModified);
  EXPECT_TRUE(c.tap->idle());
}

// The rewrite hooks run only for requests where shouldRewriteRequest returns true. The response
// hook changes the heads it applies to in place.
TEST(HTTPTapForwarding, NoCacheRewriteChangesTheHeadsItApplies) {
  Conversation c;
  c.tap->shouldRewriteRequest = [](const RequestHead&) { return true; };
  c.tap->rewriteRequestHeaders = [](std::vector<HeaderPair>& h) {
    HTTP1Encoder::removeHeader(h, "If-None-Match");
  };
  c.tap->rewriteResponseHeaders = [](std::vector<HeaderPair>& h) {
    HTTP1Encoder::setHeader(h, "Cache-Control", "no-store");
    HTTP1Encoder::removeHeader(h, "ETag");
  };
  c.client("GET / HTTP/1.1\r\nIf-None-Match: \"x\"\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.takeOrigin(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.origin(
      "HTTP/1.1 200 OK\r\nETag: \"x\"\r\nCache-Control: max-age=60\r\nContent-Length: 0\r\n\r\n");
  // setHeader replaced the existing Cache-Control where it stood, before Content-Length, and the
  // ETag was removed.
  EXPECT_EQ(c.takeClient(),
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n");
}

// A locally mapped answer never reaches the origin, yet it is queued in request order behind the
// answer still owed for /a.
TEST(HTTPTapForwarding, LocalAnswerWaitsForEarlierAnswersAndSkipsTheOrigin) {
  Conversation c;
  c.tap->mapLocalResponse = [](const RequestHead& head) -> std::optional<MappedResponse> {
    if (head.target != "/local") return std::nullopt;
    return MappedResponse{201, {{"X-Mapped", "1"}}, "mapped"};
  };
  int served = 0;
  c.tap->onMapLocalServed = [&](int status) { served = status; };
  // Three pipelined requests. The 4-byte body "body" of POST /local is consumed by the tap, and
  // none of that request is forwarded.
  c.client(
      "GET /a HTTP/1.1\r\n\r\nPOST /local HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /b "
      "HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.takeOrigin(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(served, 201);
  // The buffer is read without take, so the check leaves it in place for the next expectation.
  EXPECT_EQ(c.toClient, "") << "the local answer must not overtake the answer to /a";
  c.origin(ok("a"));
  EXPECT_EQ(c.takeClient(),
            ok("a") + "HTTP/1.1 201 Created\r\nX-Mapped: 1\r\nContent-Length: 6\r\n\r\nmapped");
  c.origin(ok("b"));
  EXPECT_EQ(c.takeClient(), ok("b"));
}

// While /2 is paused, /3 is held in the request backlog, even though its bytes already arrived.
TEST(HTTPTapForwarding, PausedRequestKeepsLaterRequestsBehindItAndResumesEdited) {
  Conversation c;
  HTTPTap::PauseCompletion resume;
  std::string pausedBody;
  c.tap->shouldPauseRequest = [](const RequestHead& head) { return head.target == "/2"; };
  c.tap->onRequestPaused = [&](const RequestHead&, const std::string& body,
                               HTTPTap::PauseCompletion completion) {
    pausedBody = body;
    resume = std::move(completion);
  };
  int drained = 0;
  c.tap->onBacklogDrained = [&] { ++drained; };
  c.client(
      "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
  // Only /1 goes on; the paused request and everything after it wait.
  EXPECT_EQ(c.takeOrigin(), "GET /1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pausedBody, "hi");
  EXPECT_GT(c.tap->requestBacklogBytes(), 0u);
  c.origin(ok("1"));
  ASSERT_TRUE(resume);
  PauseResolution edit;
  edit.uri = "/2-edited";
  edit.headers = std::vector<std::pair<std::string, std::string>>{{"X-Edited", "yes"}};
  // The edit replaces the target and the whole header list. Transfer-Encoding is gone, and the
  // decoded 2-byte body is framed with Content-Length 2.
  resume(edit);
  c.run();
  EXPECT_EQ(c.takeOrigin(),
            "POST /2-edited HTTP/1.1\r\nX-Edited: yes\r\nContent-Length: 2\r\n\r\nhi"
            "GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.tap->requestBacklogBytes(), 0u);
  // onBacklogDrained fires once, when the held /3 has been sent and the backlog is empty.
  EXPECT_EQ(drained, 1);
  // The origin answers /2 and /3 in one chunk, and the client receives all three answers in
  // request order.
  c.origin(ok("2") + ok("3"));
  EXPECT_EQ(c.takeClient(), ok("1") + ok("2") + ok("3"));
}

// Edits that would put a space into a name, method or path, or a CRLF into a header value, are not
// sent. The client gets a 502 that names the refusal instead.
TEST(HTTPTapForwarding, UnsafeBreakpointEditsAreRefusedNotSent) {
  struct Case {
    const char* name;
    PauseResolution edit;
    std::string reasonStart;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Each resolution differs from the default in a single field, so the refusal reason can be
  // matched to that field.
  PauseResolution badName, badValue, badMethod, badPath;
  badName.headers = Headers{{"Bad Name", "x"}};
  badValue.headers = Headers{{"X", "a\r\nInjected: 1"}};
  badMethod.method = "GE T";
  badPath.uri = "/a b";
  const Case cases[] = {
      {"header name", badName, "header name"},
      {"header value", badValue, "the value of header X"},
      {"method", badMethod, "method"},
      {"path", badPath, "path"},
  };
  for (const auto& test : cases) {
    Conversation c;
    HTTPTap::PauseCompletion resume;
    c.tap->shouldPauseRequest = [](const RequestHead&) { return true; };
    c.tap->onRequestPaused = [&](const RequestHead&, const std::string&,
                                 HTTPTap::PauseCompletion completion) { resume = completion; };
    std::string refused;
    c.tap->onEditRefused = [&](const std::string& why) { refused = why; };
    c.client("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(resume) << test.name;
    resume(test.edit);
    c.run();
    // The origin received nothing, because the pause held the request before any of it was sent.
    EXPECT_EQ(c.toOrigin, "") << test.name;
    EXPECT_TRUE(refused.starts_with(test.reasonStart)) << test.name << ": " << refused;
    EXPECT_TRUE(c.toClient.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << test.name;
    EXPECT_NE(c.toClient.find("Breakpoint edit refused: "), std::string::npos) << test.name;
  }
}

TEST(HTTPTapForwarding, PausedResponseResumedWithHeadersGetsExactlyThose) {
  Conversation c;
  HTTPTap::PauseCompletion resume;
  c.tap->shouldRewriteRequest = [](const RequestHead&) { return true; };
  c.tap->rewriteResponseHeaders = [](std::vector<HeaderPair>& h) {
    HTTP1Encoder::setHeader(h, "Pragma", "no-cache");
  };
  int responses = 0;
  // The counter makes only the first response pause.
  c.tap->shouldPauseResponse = [&](const ResponseHead&) { return ++responses == 1; };
  c.tap->onResponsePaused = [&](const ResponseHead&, const std::string&,
                                HTTPTap::PauseCompletion completion) { resume = completion; };
  c.client("GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  c.origin("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + ok("n"));
  // The second answer is queued behind the paused first one, so that order is kept.
  EXPECT_EQ(c.toClient, "") << "the second answer waits behind the paused one";
  PauseResolution edit;
  edit.statusCode = 404;
  edit.headers = std::vector<std::pair<std::string, std::string>>{{"X-Only", "1"}};
  resume(edit);
  c.run();
  EXPECT_EQ(c.takeClient(), "HTTP/1.1 404 Not Found\r\nX-Only: 1\r\nContent-Length: 3\r\n\r\nabc" +
                                std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nPragma: "
                                            "no-cache\r\n\r\nn"));
}

// A request mapped to a remote target is never sent to the origin. The fetched answer, or the
// tap's own 502 text, goes to the client.
TEST(HTTPTapForwarding, MapRemoteFetchAnswersOrFailsWithTheTapsOwn502) {
  struct Case {
    const char* name;
    bool hook;
    std::optional<MappedResponse> answer;
    std::string expectedBody;
  };
  const Case cases[] = {
      {"fetched", true, MappedResponse{200, {}, "remote"}, "remote"},
      {"no answer", true, std::nullopt, "Map Remote destination did not answer"},
      {"no hook", false, std::nullopt, "Map Remote is not available"},
  };
  for (const auto& test : cases) {
    Conversation c;
    std::string target;
    // Every request is mapped, so each case tests only what the fetch hook does or does not
    // provide.
    c.tap->mapRemoteFetchTarget = [](const RequestHead&) {
      return std::optional<std::string>("http://other/x");
    };
    c.tap->onMapRemote = [&](const std::string& t) { target = t; };
    if (test.hook) {
      c.tap->mapRemoteFetch = [&](const RequestHead&, const std::string&,
                                  std::function<void(std::optional<MappedResponse>)> done) {
        // done is called at once with the case's answer; nullopt stands for a destination that did
        // not answer.
        done(test.answer);
      };
    }
    c.client("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.toOrigin, "") << test.name;
    EXPECT_EQ(target, "http://other/x") << test.name;
    // The check matches only the body after the blank line, because the 502 head is the tap's own.
    EXPECT_TRUE(c.toClient.ends_with("\r\n\r\n" + test.expectedBody)) << test.name << c.toClient;
  }
}

TEST(HTTPTapForwarding, HeldBodiesPastTheLimitStreamOrAreRefused) {
  HTTPTap::Limits small;
  // 1048576 bytes, and the body is one byte longer, so it cannot be held whole.
  small.holdLimit = 1048576;
  std::string big(small.holdLimit + 1, 'b');
  std::string head =
      "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  {
    Conversation c(small);
    bool transformed = false;
    c.tap->shouldTransformRequest = [](const RequestHead&) { return true; };
    c.tap->transformRequest = [&](const RequestHead&, const std::string&,
                                  std::function<void(std::optional<RequestEdit>)> done) {
      transformed = true;
      done(std::nullopt);
    };
    // After the first 1000 bytes nothing is forwarded yet, because the tap is still holding the
    // body for the transform.
    c.client(head + big.substr(0, 1000));
    EXPECT_EQ(c.toOrigin, "");
    // Once the body passes the limit, the transform is skipped and the whole request goes on once,
    // unchanged.
    c.client(big.substr(1000));
    EXPECT_FALSE(transformed);
    EXPECT_EQ(c.takeOrigin(), head + big) << "sent once, unchanged";
  }
  {
    Conversation c(small);
    c.tap->mapRemoteFetchTarget = [](const RequestHead& head) {
      if (head.target != "/u") return std::optional<std::string>();
      return std::optional<std::string>("http://other/");
    };
    // A Map Remote request over the limit is answered with a 502, while the pipelined /after is
    // still forwarded to the origin.
    c.client(head + big + "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.toOrigin, "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.toClient.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_TRUE(c.toClient.ends_with("Request body is larger than the 1 MB Map Remote limit"))
        << c.toClient;
  }
}

// Chunked trailer fields are forwarded verbatim in both directions and are not carried over to the
// next message.
TEST(HTTPTapForwarding, ChunkedTrailersArePassedOnBothWays) {
  Conversation c;
  const std::string upload =
      "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
      "X-Checksum: 42\r\n\r\n";
  c.client(upload);
  EXPECT_EQ(c.takeOrigin(), upload);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Status\r\n\r\n2\r\nok\r\n"
      "0\r\nX-Status: done\r\nX-More: 1\r\n\r\n";
  c.origin(answer);
  EXPECT_EQ(c.takeClient(), answer);
  // The trailers belong to their message alone.
  c.client("GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.takeOrigin(), "GET /next HTTP/1.1\r\n\r\n");
  c.origin(ok("next"));
  EXPECT_EQ(c.takeClient(), ok("next"));
}

TEST(HTTPTapForwarding, ClientsWaitingToSendTheirBodyAreToldToGoOn) {
  std::vector<std::string> heads;
  {
    // HTTP/1.0 knows no interim answers: the origin's 100 stays with the tap.
    Conversation c;
    c.tap->onResponseHead = [&](const ResponseHead& head) {
      heads.push_back(std::to_string(head.statusCode));
    };
    // The request is HTTP/1.0, so the origin's 100 is swallowed and only the 200 reaches the
    // client and the onResponseHead hook.
    c.client("POST /old HTTP/1.0\r\nContent-Length: 1\r\n\r\nx");
    c.origin("HTTP/1.1 100 Continue\r\n\r\n" + ok("ok"));
    EXPECT_EQ(c.takeClient(), ok("ok"));
    EXPECT_EQ(heads, std::vector<std::string>{"200"}) << "interim answers are not recorded";
  }
  {
    // A request a rule holds: the tap wants the body, so it says "go on" itself, behind the
    // answer still owed to the request before; the origin gets the body with the head.
    Conversation c;
    // Only /held is transformed, so the tap must collect its whole body before anything of it goes
    // to the origin.
    c.tap->shouldTransformRequest = [](const RequestHead& head) { return head.target == "/held"; };
    c.tap->transformRequest = [](const RequestHead&, const std::string&,
                                 std::function<void(std::optional<RequestEdit>)> done) {
      done(std::nullopt);
    };
    c.client("GET /first HTTP/1.1\r\n\r\n");
    c.client("PUT /held HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The client gets nothing yet, because the answer to /first is still owed.
    EXPECT_EQ(c.takeClient(), "");
    c.origin(ok("first"));
    // The tap's own 100 Continue goes out right after the owed answer, so the client starts
    // sending its body.
    EXPECT_EQ(c.takeClient(), ok("first") + "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(c.takeOrigin(), "GET /first HTTP/1.1\r\n\r\n");
    c.client("abc");
    // The Expect field is dropped, and the head goes on together with the body the tap collected.
    EXPECT_EQ(c.takeOrigin(), "PUT /held HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    // A 100 from the origin, which nobody asked for, is still passed on as an ordinary interim
    // answer.
    c.origin("HTTP/1.1 100 Continue\r\n\r\n" + ok("done"));
    EXPECT_EQ(c.takeClient(), "HTTP/1.1 100 Continue\r\n\r\n" + ok("done"))
        << "an origin that answers anyway is passed on, as any interim answer";
  }
}

// A transform's edited head and body are framed whole; its notes go to onRuleNotes and its head to
// onRequestRewritten.
TEST(HTTPTapForwarding, TransformEditsAreFramedWholeAndNotesReported) {
  Conversation c;
  c.tap->shouldTransformRequest = [](const RequestHead&) { return true; };
  c.tap->transformRequest = [](const RequestHead& head, const std::string&,
                               std::function<void(std::optional<RequestEdit>)> done) {
    RequestEdit edit;
    edit.head = head;
    edit.head.headers.push_back({"X-Script", "1"});
    edit.body = "changed";
    edit.notes = {"rule r: the search ran past its 250 ms time budget"};
    done(edit);
  };
  RequestHead rewritten;
  c.tap->onRequestRewritten = [&](const RequestHead& head) { rewritten = head; };
  std::vector<std::string> notes;
  c.tap->onRuleNotes = [&](const std::vector<std::string>& n) { notes = n; };
  c.client("PUT /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  // The chunked upload becomes a Content-Length 7 body for "changed", with the added field last.
  EXPECT_EQ(c.takeOrigin(), "PUT /t HTTP/1.1\r\nX-Script: 1\r\nContent-Length: 7\r\n\r\nchanged");
  EXPECT_EQ(rewritten.headers.back().name, "X-Script");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("time budget"), std::string::npos);
}

// A drop resolution ends the tap without sending the paused request. The second half checks a
// completion that runs after the tap is destroyed.
TEST(HTTPTapForwarding, DropEndsTheTapAndAnswersArrivingLateAreIgnored) {
  Conversation c;
  HTTPTap::PauseCompletion resume;
  c.tap->shouldPauseRequest = [](const RequestHead&) { return true; };
  c.tap->onRequestPaused = [&](const RequestHead&, const std::string&,
                               HTTPTap::PauseCompletion completion) { resume = completion; };
  bool dropped = false;
  c.tap->onDropped = [&] { dropped = true; };
  c.client("GET / HTTP/1.1\r\n\r\n");
  PauseResolution drop;
  drop.drop = true;
  resume(drop);
  c.run();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(c.toOrigin, "");

  Conversation late;
  late.tap->shouldPauseRequest = [](const RequestHead&) { return true; };
  late.tap->onRequestPaused = [&](const RequestHead&, const std::string&,
                                  HTTPTap::PauseCompletion completion) { resume = completion; };
  late.client("GET / HTTP/1.1\r\n\r\n");
  // The tap is destroyed while its pause completion is still held by the test.
  late.tap.reset();
  resume(PauseResolution{});
  late.run();  // the tap is gone: nothing runs, nothing crashes
  EXPECT_EQ(late.toOrigin, "");
}

// Each block checks whether, after giving up or breaking, the owner may pass the rest of the
// stream through as raw bytes.
TEST(HTTPTapForwarding, AfterGivingUpTellsWhetherTheRestCanGoRaw) {
  {
    Conversation c;
    // Nine bytes that do not start an HTTP request.
    std::string tls("\x16\x03\x01\x02\x00rest", 9);
    c.client(tls);
    EXPECT_TRUE(c.tap->bailed());
    EXPECT_TRUE(c.tap->canRelayRaw());
    // Nothing was consumed, so the remainder is the whole input.
    EXPECT_EQ(c.tap->takeRequestRemainder(), tls);
  }
  {
    Conversation c;
    c.client("GET / HTTP/1.1\r\n\r\n");
    c.origin(ok("x"));
    // A CONNECT after a finished exchange gives up at the CONNECT line, and the remainder starts
    // there.
    c.client("CONNECT h:443 HTTP/1.1\r\n\r\nopaque");
    EXPECT_TRUE(c.tap->canRelayRaw());
    EXPECT_EQ(c.tap->takeRequestRemainder(), "CONNECT h:443 HTTP/1.1\r\n\r\nopaque");
  }
  {
    Conversation c;
    // "zz" stands where a chunk terminator belongs. Part of the request had already gone on, so
    // the tap can only close the connection.
    c.client("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz");
    EXPECT_FALSE(c.tap->bailed());
    EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::close)
        << "half a request already went on: it cannot be answered, only cut off";
    // concludeRefusal returns the bytes to send the client, which is nothing for a close, and then
    // clears the refusal.
    EXPECT_EQ(c.tap->concludeRefusal(), "");
    EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::none);
  }
  {
    Conversation c;
    c.client("GET / HTTP/1.1\r\n\r\n");
    // An answer that was never HTTP can be relayed raw from its first byte.
    c.origin("SSH-2.0-nope\r\n");
    EXPECT_TRUE(c.tap->responseBroken());
    EXPECT_TRUE(c.tap->canRelayRaw());
    EXPECT_EQ(c.tap->takeResponseRemainder(), "SSH-2.0-nope\r\n");
  }
  {
    Conversation c;
    c.client("GET / HTTP/1.1\r\n\r\n");
    // Breaking in the middle of a body leaves no clean point at which to switch to raw bytes.
    c.origin("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nqq");
    EXPECT_TRUE(c.tap->responseBroken());
    EXPECT_FALSE(c.tap->canRelayRaw());
  }
}

TEST(HTTPTapForwarding, WebSocketUpgradeSwitchesBothDirectionsToRawBytes) {
  Conversation c;
  bool upgraded = false;
  c.tap->onWebSocketUpgrade = [&] { upgraded = true; };
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // The frames pipelined behind the upgrade request are held until the 101 arrives.
  c.client(upgrade + "\x81\x82xxxxab");
  EXPECT_EQ(c.takeOrigin(), upgrade);
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  c.origin(switching + "\x81\x02hi");
  EXPECT_TRUE(upgraded);
  // The server's frame after the 101 is forwarded along with the 101 itself.
  EXPECT_EQ(c.takeClient(), switching + "\x81\x02hi");
  EXPECT_EQ(c.takeOrigin(), "\x81\x82xxxxab") << "client frames sent behind the upgrade request";
  c.client("\x88\x80mask");
  EXPECT_EQ(c.takeOrigin(), "\x88\x80mask");
}

TEST(HTTPTapForwarding, WebSocketMessagesAreReportedWhileTheBytesPassUnchanged) {
  Conversation c;
  std::vector<std::string> frames;
  // The fourth argument is ignored here; the record keeps direction, opcode name and payload.
  c.tap->onWebSocketFrame = [&](bool fromClient, const std::string& opcode,
                                std::string_view payload, std::optional<std::uint64_t>) {
    frames.push_back(std::string(fromClient ? "client " : "server ") + opcode + " " +
                     std::string(payload));
  };
  c.client("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  c.origin(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n\r\n\x81\x02hi");
  // "ab" masked with 01 02 03 04, sent in two pieces.
  const std::string masked = "\x81\x82\x01\x02\x03\x04\x60\x60";
  // The frame is split after three bytes, and it is reported once, only when it is complete.
  c.client(masked.substr(0, 3));
  c.client(masked.substr(3));
  // A two-byte frame with an empty payload is reported as "op3" followed by nothing.
  c.origin(std::string("\x83\x00", 2));
  EXPECT_EQ(frames, (std::vector<std::string>{"server text hi", "client text ab", "server op3 "}));
  // The reports do not change the bytes; the masked frame reaches the origin exactly as sent.
  EXPECT_TRUE(c.toOrigin.ends_with(masked));
}

TEST(HTTPTapForwarding, RefusedUpgradeLeavesTheConnectionHTTP) {
  Conversation c;
  c.client(
      "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nGET /n "
      "HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.takeOrigin(),
            "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // A 403 instead of a 101 keeps the connection HTTP, and the request held behind the upgrade is
  // released.
  c.origin("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.takeOrigin(), "GET /n HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(c.tap->webSocketMode());
}

// --- requests two readers could read differently -------------------------------------------------

struct Ambiguity {
  const char* name;
  std::vector<std::string> fields;  // in this order, then in the opposite one
  // When true, each line of the head ends with a bare "\n", while the body and the trailing
  // request keep CRLF.
  bool bareLineFeeds = false;
};

// Each entry is a head whose body length one reader could take differently from another.
const Ambiguity ambiguities[] = {
    {"length and chunked", {"Content-Length: 5", "Transfer-Encoding: chunked"}},
    {"two lengths", {"Content-Length: 0", "Content-Length: 44"}},
    {"the same length twice", {"Content-Length: 3", "Content-Length: 3"}},
    {"listed lengths", {"Content-Length: 0, 44"}},
    {"signed length", {"Content-Length: +3"}},
    {"space before the colon", {"Transfer-Encoding : chunked"}},
    {"xchunked", {"Transfer-Encoding: xchunked"}},
    {"chunked then identity", {"Transfer-Encoding: chunked, identity"}},
    {"chunked twice", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}},
    {"bare LF", {"Content-Length: 0"}, true},
    {"bare CR in a value", {"X-Note: a\rContent-Length: 44", "Content-Length: 0"}},
    {"two hosts", {"Host: a.example", "Host: b.example"}},
};

// Builds POST /upload with the fields, in reverse when asked, then "0\r\n\r\n" and a GET
// /admin/secret. Whether that GET is body or a second request depends on how the framing is read.
// For example, "two lengths" reversed puts Content-Length 44 before Content-Length 0.
std::string ambiguousRequest(const Ambiguity& a, bool reversed) {
  std::string end = a.bareLineFeeds ? "\n" : "\r\n";
  std::string head = "POST /upload HTTP/1.1" + end;
  std::vector<std::string> fields = a.fields;
  if (reversed) std::reverse(fields.begin(), fields.end());
  for (const auto& field : fields) head += field + end;
  return head + end + "0\r\n\r\nGET /admin/secret HTTP/1.1\r\n\r\n";
}

TEST(HTTPTapRefusal, AmbiguousFramingIsRefusedBeforeAnyOfItGoesOn) {
  for (const auto& a : ambiguities) {
    for (bool reversed : {false, true}) {
      // Each ambiguity is tried both as the first request and after a finished exchange.
      for (bool kept : {false, true}) {
        std::string label = std::string(a.name) + (reversed ? " reversed" : "") +
                            (kept ? " on a kept connection" : " first");
        Conversation c;
        Recorder r;
        r.attach(*c.tap);
        if (kept) {
          c.client("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
          c.origin(ok("x"));
          c.takeOrigin();
          c.takeClient();
          r.events.clear();
        }
        // Installed after the warm-up exchange, so it fails the test only if a refused head
        // reaches the rules.
        c.tap->shouldBlockRequest = [&](const RequestHead& head) -> std::optional<std::string> {
          ADD_FAILURE() << label << ": a rule saw " << head.target;
          return std::nullopt;
        };
        c.client(ambiguousRequest(a, reversed));
        EXPECT_EQ(c.takeOrigin(), "") << label;
        EXPECT_FALSE(c.tap->bailed()) << label;
        ASSERT_EQ(c.tap->refusal(), HTTPTap::Refusal::answer) << label;
        // The refusal answer is a 400, built the same way ProxyHandshake::response builds it.
        EXPECT_EQ(c.tap->concludeRefusal(), ProxyHandshake::response(400, "Bad Request")) << label;
        // The head is reported, followed by one refusal event and nothing else.
        ASSERT_EQ(r.events.size(), 2u) << label;
        EXPECT_TRUE(r.events[0].starts_with("req POST /upload 1.1")) << label << r.events[0];
        EXPECT_TRUE(r.events[1].starts_with("refused request refused: ")) << label;
        // Once a request is refused, nothing later on the connection is forwarded.
        c.client("GET /later HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.takeOrigin(), "") << label << ": nothing after a refusal goes on";
      }
    }
  }
}

// A recording tap, which forwards nothing, refuses the same heads and does not bail out.
TEST(HTTPTapRefusal, RecordingTapsRefuseTheSameRequests) {
  for (const auto& a : ambiguities) {
    HTTPTap tap;
    Recorder r;
    r.attach(tap);
    tap.consumeRequestBytes("GET /first HTTP/1.1\r\n\r\n");
    tap.consumeResponseBytes(ok("x"));
    tap.consumeRequestBytes(ambiguousRequest(a, false));
    EXPECT_TRUE(tap.requestRefused()) << a.name;
    EXPECT_EQ(tap.refusal(), HTTPTap::Refusal::answer) << a.name;
    EXPECT_FALSE(tap.bailed()) << a.name;
  }
}

TEST(HTTPTapRefusal, TheAnswerWaitsForEarlierAnswers) {
  Conversation c;
  c.client("GET /first HTTP/1.1\r\n\r\n" + ambiguousRequest(ambiguities[0], false));
  EXPECT_EQ(c.takeOrigin(), "GET /first HTTP/1.1\r\n\r\n");
  // The 400 cannot go out before the answer owed to /first, so the refusal waits.
  EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::waiting);
  c.origin(ok("first"));
  EXPECT_EQ(c.takeClient(), ok("first"));
  // The owed answer has been sent, so the refusal can now be answered.
  EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::answer);

  // An origin whose answer cannot be read leaves no point at which to answer: the connection
  // is closed, and nothing of the refused request is left to relay raw.
  Conversation broken;
  broken.client("GET /first HTTP/1.1\r\n\r\n" + ambiguousRequest(ambiguities[0], false));
  // With the origin's answer unreadable, the refusal turns into a close, and no remainder is given
  // for raw relay.
  broken.origin("SSH-2.0-nope\r\n");
  EXPECT_EQ(broken.tap->refusal(), HTTPTap::Refusal::close);
  EXPECT_EQ(broken.tap->takeRequestRemainder(), "");
}

TEST(HTTPTapRefusal, EveryHeadMeetsTheHeadLimit) {
  HTTPTap::Limits limits;
  limits.maxRequestHeadBytes = 64;
  // "GET /" is 5 bytes and " HTTP/1.1\r\n\r\n" is 13, so 46 filler bytes make exactly 64.
  const std::string fits = "GET /" + std::string(64 - 18, 'a') + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(fits.size(), 64u);
  for (bool kept : {false, true}) {
    // Byte-by-byte feeding checks that the limit holds when the head arrives in many pieces.
    for (bool byteByByte : {false, true}) {
      Conversation c(limits);
      if (kept) {
        c.client(fits);
        c.origin(ok("x"));
        EXPECT_EQ(c.takeOrigin(), fits) << "a head of exactly the limit goes on";
      }
      // The value of X alone is 64 bytes, so this head exceeds the limit whatever else it
      // contains.
      std::string over = "GET /x HTTP/1.1\r\nX: " + std::string(64, 'b') + "\r\n\r\n";
      if (byteByByte) {
        for (char ch : over) c.client(std::string(1, ch));
      } else {
        c.client(over);
      }
      EXPECT_EQ(c.takeOrigin(), "");
      ASSERT_EQ(c.tap->refusal(), HTTPTap::Refusal::answer);
      EXPECT_EQ(c.tap->concludeRefusal(),
                ProxyHandshake::response(400, "Request header too large"));
    }
  }
}

TEST(HTTPTapRefusal, OnlyAConnectionThatNeverSpokeHTTPIsRelayedRaw) {
  {
    Conversation c;
    // Bytes that are not HTTP at the very start make the tap bail, with no refusal to answer.
    c.client("\x01\x02 binary\n\r\n");
    EXPECT_TRUE(c.tap->bailed());
    EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::none);
  }
  {
    Conversation c;
    c.client("GET / HTTP/1.1\r\n\r\n");
    c.origin(ok("x"));
    // The same bytes after a completed exchange are refused with an answer instead of being
    // relayed raw.
    c.client("\x01\x02 binary\r\n\r\n");
    EXPECT_FALSE(c.tap->bailed());
    EXPECT_EQ(c.tap->refusal(), HTTPTap::Refusal::answer);
  }
}

// For an absolute-form target, the authority replaces the Host field before rules see the head or
// the origin gets it.
TEST(HTTPTapRefusal, AnAbsoluteTargetsAuthorityIsTheHost) {
  Conversation c;
  Recorder r;
  r.attach(*c.tap);
  std::string blockedHost;
  c.tap->shouldBlockRequest = [&](const RequestHead& head) -> std::optional<std::string> {
    blockedHost = *HTTP1Encoder::headerValue(head.headers, "Host");
    return std::nullopt;
  };
  c.client("GET http://127.0.0.1:8080/admin/panel HTTP/1.1\r\nHost: other.example\r\n\r\n");
  EXPECT_EQ(blockedHost, "127.0.0.1:8080");
  // The reported target is reduced to its path, and Host carries the authority.
  EXPECT_EQ(r.events.at(0), "req GET /admin/panel 1.1 [Host=127.0.0.1:8080]");
  // The origin gets the origin-form target together with the rewritten Host.
  EXPECT_EQ(c.takeOrigin(), "GET /admin/panel HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
}

}  // namespace
}  // namespace wirelark
