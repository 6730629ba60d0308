// Rules in flight, end to end: curl (or a raw client) through the in-process engine to origins on
// 127.0.0.1, checked on what the origin received, what the client received and the capture rows.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/test_origin.h"
#include "persistence/capture_store.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/documents/breakpoint_store.h"
#include "shared/rules/rules_store.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TestOrigin;

// Each test starts the engine with its rules, sends through it with curl or a raw socket, then
// checks the origin's recorded requests, the client's output and the capture row found by path.
class RulesInFlight : public wirelark::testing::EngineE2ETest {
 protected:
  // Polls the breakpoint file every 20 ms, for up to 20 s, and returns as soon as it lists at
  // least `count` records. On timeout it returns the last list read, which may be shorter, so
  // callers check its size.
  std::vector<PendingBreakpoint> pausedWhen(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<PendingBreakpoint> list;
    while (std::chrono::steady_clock::now() < deadline) {
      list = BreakpointStore::load();
      if (list.size() >= count) return list;
      std::this_thread::sleep_for(20ms);
    }
    return list;
  }

  // Everything before the first blank line of curl's -D - output; without one, find gives npos and
  // the whole output is returned.
  static std::string headOf(const std::string& curlOutput) {
    return curlOutput.substr(0, curlOutput.find("\r\n\r\n"));
  }
};

TEST_F(RulesInFlight, MapLocalAnswersWithoutTouchingTheOrigin) {
  TestOrigin origin;
  CaptureRules rules;
  rules.mapLocalRules = {MapLocalRule("local", "127.0.0.1/local", "*", 203, "text/plain",
                                      "from the rules", true, {{"X-Mapped", "yes"}})};
  startEngine(rules);
  // -D - writes the response head to stdout ahead of the body, so the output holds both.
  auto result = curl({"-D", "-", origin.url("/local")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(result.output.starts_with("HTTP/1.1 203 Non-Authoritative Information\r\n"))
      << result.output;
  EXPECT_NE(result.output.find("X-Mapped: yes"), std::string::npos);
  EXPECT_TRUE(result.output.ends_with("\r\n\r\nfrom the rules"));
  // The origin recorded nothing: the engine answered from the rule.
  EXPECT_TRUE(origin.requests().empty());
  auto recorded = row("/local");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->note, "map-local");
  EXPECT_EQ(recorded->statusCode, 203);
  EXPECT_EQ(recorded->state, Transaction::State::completed);
}

TEST_F(RulesInFlight, MapRemoteSendsTheRequestToASecondOrigin) {
  TestOrigin first;
  TestOrigin second;
  CaptureRules rules;
  MapRemoteRule rule;
  rule.id = "remote";
  rule.pattern = "127.0.0.1/text";
  // The destination names only scheme, host and port; the path /text is kept from the original
  // URL.
  rule.destination = "http://127.0.0.1:" + std::to_string(second.port());
  rules.mapRemoteRules = {rule};
  startEngine(rules);
  auto result = curl({first.url("/text")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "hello from " + std::to_string(second.port()));
  EXPECT_TRUE(first.requests().empty());
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].target, "/text");
  // The Host header sent out names the second origin, not the first.
  EXPECT_NE(second.requests()[0].head.find("Host: 127.0.0.1:" + std::to_string(second.port())),
            std::string::npos)
      << second.requests()[0].head;
  auto recorded = row("/text");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->note, "map-remote:" + second.url("/text"));
  EXPECT_EQ(recorded->statusCode, 200);
}

TEST_F(RulesInFlight, RewriteChangesARequestHeaderAndTheResponseStatus) {
  TestOrigin origin;
  CaptureRules rules;
  RewriteRule rule;
  rule.id = "rw";
  rule.pattern = "127.0.0.1";
  RewriteAction header;
  header.id = "h";
  header.phase = RewritePhase::request;
  header.target = RewriteTarget::header;
  header.operation = RewriteOperation::set;
  header.name = "X-Rewritten";
  header.value = "yes";
  RewriteAction status;
  status.id = "s";
  status.phase = RewritePhase::response;
  status.target = RewriteTarget::status;
  status.operation = RewriteOperation::set;
  status.value = "418";
  rule.actions = {header, status};
  rules.rewriteRules = {rule};
  startEngine(rules);
  auto result = curl({"-D", "-", origin.url("/text")});
  ASSERT_EQ(result.status, 0) << result.output;
  // The reason phrase matches the new code 418, and the body is still the origin's.
  EXPECT_TRUE(result.output.starts_with("HTTP/1.1 418 I'm a teapot\r\n")) << result.output;
  EXPECT_TRUE(result.output.ends_with("hello from " + std::to_string(origin.port())));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_NE(origin.requests()[0].head.find("X-Rewritten: yes\r\n"), std::string::npos);
  auto recorded = row("/text");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->note, "rewritten");
  EXPECT_EQ(recorded->statusCode, 418);
}

TEST_F(RulesInFlight, ARegexThatRunsPastItsBudgetLeavesTheBodyAndSaysSoOnTheRow) {
  TestOrigin origin;
  CaptureRules rules;
  RewriteRule rule;
  rule.id = "slow";
  rule.name = "slow regex";
  rule.pattern = "127.0.0.1";
  RewriteAction body;
  body.id = "b";
  body.phase = RewritePhase::response;
  body.target = RewriteTarget::body;
  body.operation = RewriteOperation::replace;
  // (a+)+b matched against a run of a's with no b backtracks through exponentially many ways to
  // split the run, so the body action exceeds its time budget.
  body.match = "(a+)+b";
  body.useRegex = true;
  body.value = "x";
  rule.actions = {body};
  rules.rewriteRules = {rule};
  startEngine(rules);
  // /echo/ answers with the request path as its body, here 40 a's after /echo/.
  std::string path = "/echo/" + std::string(40, 'a');
  auto result = curl({origin.url(path)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, path) << "the body travels unchanged";
  auto recorded = row(path);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(recorded->note);
  // The note names the rule by its name and says the time budget ran out.
  EXPECT_NE(recorded->note->find("slow regex"), std::string::npos) << *recorded->note;
  EXPECT_NE(recorded->note->find("time budget"), std::string::npos) << *recorded->note;
}

TEST_F(RulesInFlight, HeldMessagesLargerThanTheRelaysWindowGoThroughWhole) {
  TestOrigin origin;
  CaptureRules rules;
  RewriteRule rule;
  rule.id = "both";
  rule.pattern = "127.0.0.1";
  // Only phase, name and value are set on each action; with the other fields at their defaults,
  // the assertions expect an X-Held header added in each direction.
  RewriteAction request;
  request.id = "q";
  request.phase = RewritePhase::request;
  request.name = "X-Held";
  request.value = "request";
  // The response action copies the request action and changes only its id, phase and value.
  RewriteAction response = request;
  response.id = "r";
  response.phase = RewritePhase::response;
  response.value = "response";
  rule.actions = {request, response};
  rules.rewriteRules = {rule};
  startEngine(rules);
  // 3 MiB each way: uploaded as a request body, then fetched as an answer body.
  constexpr std::size_t size = 3 * 1024 * 1024;
  auto upload = temp_.path() / "upload";
  fileio::writeAtomically(upload, std::string(size, 'u'));
  auto posted = curl({"--data-binary", "@" + upload.string(), origin.url("/upload")});
  EXPECT_EQ(posted.output, "got " + std::to_string(size));
  auto fetched = curl({"-D", "-", origin.url("/bytes/" + std::to_string(size))});
  EXPECT_NE(fetched.output.find("X-Held: response\r\n"), std::string::npos);
  // The body size is the output past the head and its 4-byte blank line.
  EXPECT_EQ(fetched.output.size() - fetched.output.find("\r\n\r\n") - 4, size);
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_NE(origin.requests()[0].head.find("X-Held: request\r\n"), std::string::npos);
  EXPECT_EQ(origin.requests()[0].bodyBytes, size);
}

TEST_F(RulesInFlight, ScriptAddsAHeader) {
  TestOrigin origin;
  CaptureRules rules;
  ScriptRule script;
  script.id = "add-header";
  script.pattern = "127.0.0.1";
  // onRequest sets X-Script on the request's headers and returns the request; handlesResponse is
  // false, so no response handler is declared.
  script.source =
      "function onRequest(context, url, request) {\n"
      "  request.headers['X-Script'] = 'added';\n"
      "  return request;\n"
      "}\n";
  script.handlesResponse = false;
  rules.scripts = {script};
  startEngine(rules);
  auto result = curl({origin.url("/text")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "hello from " + std::to_string(origin.port()));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_NE(origin.requests()[0].head.find("X-Script: added\r\n"), std::string::npos)
      << origin.requests()[0].head;
  auto recorded = row("/text");
  ASSERT_TRUE(recorded);
  // A script's change is noted as rewritten, like a rewrite rule's.
  EXPECT_EQ(recorded->note, "rewritten");
}

TEST_F(RulesInFlight, NoCacheStripsValidatorsBothWays) {
  TestOrigin origin;
  CaptureRules rules;
  rules.noCacheList = {"127.0.0.1"};
  startEngine(rules);
  // Sends both validators, so the test can show they are gone before the request reaches the
  // origin.
  auto result = curl({"-D", "-", "-H", "If-None-Match: \"v1\"", "-H",
                      "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT", origin.url("/cached")});
  ASSERT_EQ(result.status, 0) << result.output;
  std::string head = headOf(result.output);
  EXPECT_NE(head.find("Cache-Control: no-store, no-cache, must-revalidate, max-age=0"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos);
  // The answer's validator and freshness headers are removed.
  for (const char* gone : {"ETag", "Expires", "Last-Modified", "Age"}) {
    EXPECT_EQ(head.find(std::string(gone) + ":"), std::string::npos) << gone;
  }
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].head.find("If-None-Match"), std::string::npos);
  EXPECT_EQ(origin.requests()[0].head.find("If-Modified-Since"), std::string::npos);
  auto recorded = row("/cached");
  ASSERT_TRUE(recorded);
  // No-cache changes leave no note on the row.
  EXPECT_FALSE(recorded->note.has_value());
  bool recordedNoStore = false;
  for (const auto& header : recorded->responseHeaders) {
    recordedNoStore = recordedNoStore || header.value.starts_with("no-store");
  }
  EXPECT_TRUE(recordedNoStore) << "the row holds the response as the client got it";
}

TEST_F(RulesInFlight, RequestBreakpointResumesWithTheEditedPathAndHeader) {
  TestOrigin origin;
  CaptureRules rules;
  rules.breakpointRequestList = {"127.0.0.1/paused"};
  startEngine(rules);
  // curl runs on another thread because it blocks until the breakpoint is resumed.
  auto client = std::async(std::launch::async, [&] { return curl({origin.url("/paused")}); });
  auto paused = pausedWhen(1);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].direction, PendingBreakpoint::Direction::request);
  EXPECT_EQ(paused[0].method, "GET");
  EXPECT_EQ(paused[0].path, "/paused");
  EXPECT_TRUE(origin.requests().empty()) << "nothing reaches the origin while paused";
  // The record's own headers plus X-Edited, so the client's headers still go out along with the
  // edit.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : paused[0].headers) headers.emplace_back(header.name, header.value);
  headers.emplace_back("X-Edited", "at the breakpoint");
  // The fifth argument replaces the path: the origin receives /text instead of /paused, while the
  // row keeps the path the client asked for.
  engine_->resumeBreakpoint(paused[0].id, headers, std::nullopt, std::nullopt, "/text",
                            std::nullopt);
  auto result = client.get();
  EXPECT_EQ(result.output, "hello from " + std::to_string(origin.port()));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/text");
  EXPECT_NE(origin.requests()[0].head.find("X-Edited: at the breakpoint\r\n"), std::string::npos);
  // Resuming removes the record from the breakpoint file.
  EXPECT_TRUE(BreakpointStore::load().empty());
  auto recorded = row("/paused");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->note, "breakpoint-resumed");
}

// Stopping the engine releases a paused request unchanged before the relays end: the client gets
// the origin's answer, the row ends completed, and the breakpoints screen is not told.
TEST_F(RulesInFlight, StoppingTheEngineReleasesAPausedRequestUnchanged) {
  TestOrigin origin;
  CaptureRules rules;
  rules.breakpointRequestList = {"127.0.0.1/text"};
  rules.breakpointTimeoutSeconds = 0;  // held until answered or the engine stops
  ProxyEngine::Options options;
  // Generous: the stop returns as soon as the client has its answer and closes.
  options.router.stopGrace = 60s;
  startEngine(rules, false, options);
  auto client = std::async(std::launch::async, [&] {
    // curl gives up after 60 s and the test waits up to 90 s, so a stop that never releases the
    // request fails the test instead of hanging it.
    return curl({"--max-time", "60", origin.url("/text")}, 90s);
  });
  ASSERT_EQ(pausedWhen(1).size(), 1u);
  EXPECT_TRUE(origin.requests().empty());
  // Stopping releases the held request unchanged, and the relay reaches the origin within the 60 s
  // grace.
  engine_->stop();
  ASSERT_EQ(client.wait_for(90s), std::future_status::ready);
  auto result = client.get();
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "hello from " + std::to_string(origin.port()));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/text");
  EXPECT_TRUE(BreakpointStore::load().empty());
  auto recorded = row("/text");
  ASSERT_TRUE(recorded);
  // The row ends completed with the origin's 200, and its note still says the request was resumed.
  EXPECT_EQ(recorded->state, Transaction::State::completed);
  EXPECT_EQ(recorded->statusCode, 200);
  EXPECT_EQ(recorded->note, "breakpoint-resumed");
}

TEST_F(RulesInFlight, UnansweredBreakpointIsReleasedUnchangedAtItsTimeOut) {
  TestOrigin origin;
  CaptureRules rules;
  rules.breakpointRequestList = {"127.0.0.1/text"};
  // One second, with no resume call: the client's answer arrives only after the timeout releases
  // the request.
  rules.breakpointTimeoutSeconds = 1;
  startEngine(rules);
  auto client = std::async(std::launch::async, [&] { return curl({origin.url("/text")}); });
  ASSERT_EQ(pausedWhen(1).size(), 1u);
  auto result = client.get();
  EXPECT_EQ(result.output, "hello from " + std::to_string(origin.port()));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/text");
  EXPECT_TRUE(BreakpointStore::load().empty());
  auto recorded = row("/text");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->note, "breakpoint-resumed");
}

// A paused answer's exchange stays open until the answer goes out: its row carries the pause,
// and a refused edit says why, as a paused request's row does.
TEST_F(RulesInFlight, AResponseBreakpointMarksItsRowUntilTheAnswerGoesOut) {
  TestOrigin origin;
  CaptureRules rules;
  rules.breakpointResponseList = {"127.0.0.1/echo/*"};
  startEngine(rules);
  struct Case {
    std::string path;
    std::optional<int> status;  // an edit: 42 is outside 100-599 and refused
    std::string note;
  } cases[] = {{"/echo/resumed", std::nullopt, "breakpoint-resumed"},
               {"/echo/refused", 42,
                "breakpoint-resumed; breakpoint edit refused: status 42 is "
                "outside 100-599"}};
  for (const auto& c : cases) {
    // Each case waits for its own pause; the previous pause was resumed and removed, so
    // pausedWhen(1) sees only the new record.
    auto client = std::async(std::launch::async, [&] { return curl({origin.url(c.path)}); });
    auto paused = pausedWhen(1);
    ASSERT_EQ(paused.size(), 1u) << c.path;
    EXPECT_EQ(paused[0].direction, PendingBreakpoint::Direction::response);
    // The last argument is a status edit: none in the first case, 42 in the second.
    engine_->resumeBreakpoint(paused[0].id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              c.status);
    auto result = client.get();
    EXPECT_EQ(result.status, 0) << result.output;
    auto recorded = row(c.path);
    ASSERT_TRUE(recorded) << c.path;
    EXPECT_EQ(recorded->state, Transaction::State::completed) << c.path;
    // A refused edit still lets the answer resume, and the note adds why the edit was refused.
    EXPECT_EQ(recorded->note, c.note) << c.path;
  }
}

TEST_F(RulesInFlight, AnOriginThatDoesNotSpeakHTTPNeverLeavesTheClientHanging) {
  // One connection: the request is read, then bytes that are not HTTP come back and the origin
  // closes.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  // The origin thread reads up to the end of the request head, answers with a line that is no HTTP
  // status line, and closes as `peer` goes out of scope. Both calls take an error code instead of
  // throwing, so the thread ends even if the connection breaks.
  std::thread origin([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::string request;
    std::error_code error;
    asio::read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", error);
    asio::write(peer, asio::buffer(std::string("SSH-2.0-not-http\r\n")), error);
  });
  startEngine(CaptureRules{});
  auto result = curl({"--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/odd"});
  origin.join();
  // curl exits with 28 when its 20 s --max-time runs out.
  EXPECT_NE(result.status, 28) << "curl timed out: the client was left hanging";
  auto recorded = row("/odd");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->state, Transaction::State::failed);
  ASSERT_TRUE(recorded->stateDetail);
  // The row records a failure whose detail starts with response unparsed.
  EXPECT_TRUE(recorded->stateDetail->starts_with("response unparsed: ")) << *recorded->stateDetail;
}

TEST_F(RulesInFlight, TenPipelinedRequestsWithOneHeldComeBackInOrder) {
  TestOrigin origin;
  CaptureRules rules;
  // Only the fifth of the ten requests, /echo/4, pauses.
  rules.breakpointRequestList = {"127.0.0.1/echo/4"};
  startEngine(rules);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string requests;
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  for (int i = 0; i < 10; ++i) {
    // Absolute-form targets, as sent to a proxy, all written in one go, so the engine receives
    // them pipelined.
    requests += "GET http://" + host + "/echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host +
                "\r\n\r\n";
  }
  asio::write(socket, asio::buffer(requests));
  auto paused = pausedWhen(1);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].path, "/echo/4");
  // Waits 200 ms, so that any request let through behind the held one would have reached the
  // origin.
  std::this_thread::sleep_for(200ms);
  // Four: /echo/0 to /echo/3 went through, while the held request and the five behind it wait.
  EXPECT_EQ(origin.requests().size(), 4u) << "requests behind the held one wait";
  engine_->resumeBreakpoint(paused[0].id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt);
  std::string answers;
  std::vector<std::string> bodies;
  // Reads until ten answers have been split out. Each answer is cut at its Content-Length, and an
  // incomplete body breaks out of the loop to read more.
  while (bodies.size() < 10) {
    char buffer[4096];
    std::error_code error;
    std::size_t n = socket.read_some(asio::buffer(buffer), error);
    ASSERT_FALSE(error) << error.message() << " after " << bodies.size() << " answers";
    answers.append(buffer, n);
    std::size_t end;
    while ((end = answers.find("\r\n\r\n")) != std::string::npos) {
      std::string head = answers.substr(0, end);
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
      std::size_t length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
      if (answers.size() < end + 4 + length) break;
      bodies.push_back(answers.substr(end + 4, length));
      answers.erase(0, end + 4 + length);
    }
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bodies[i], "/echo/" + std::to_string(i));
  // Each request is an exchange of its own with its own answer, the held one marked as such.
  for (int i = 0; i < 10; ++i) {
    std::string path = "/echo/" + std::to_string(i);
    auto recorded = row(path);
    ASSERT_TRUE(recorded) << path;
    EXPECT_EQ(recorded->state, Transaction::State::completed) << path;
    EXPECT_EQ(recorded->statusCode, 200) << path;
    // An echo body is the path itself, so its size is the path's length.
    EXPECT_EQ(recorded->responseBodySize, static_cast<std::int64_t>(path.size())) << path;
    EXPECT_EQ(recorded->note, i == 4 ? std::optional<std::string>("breakpoint-resumed")
                                     : std::optional<std::string>())
        << path;
  }
}

// A client may send its next requests before the answer to the first has come (HTTP/1.1
// pipelining, as raw clients and test tools do): each is recorded with its own answer, in the
// order sent, and nothing is recorded as failed.
TEST_F(RulesInFlight, PipelinedRequestsAreEachRecordedWithTheirOwnAnswer) {
  TestOrigin origin;
  startEngine({});
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort_});
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  // Builds one absolute-form request; `rest` either ends the head or carries more headers and a
  // body.
  auto absolute = [&](const std::string& method, const std::string& path,
                      const std::string& rest = "\r\n") {
    return method + " http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + rest;
  };
  // Five requests of different shapes: a small GET, a 300000-byte answer, a POST with a 5-byte
  // body, a HEAD and a final GET.
  std::string requests = absolute("GET", "/echo/a") + absolute("GET", "/bytes/300000") +
                         absolute("POST", "/upload", "Content-Length: 5\r\n\r\nhello") +
                         absolute("HEAD", "/echo/head") + absolute("GET", "/echo/last");
  asio::write(socket, asio::buffer(requests));
  std::string answers;
  // The last answer's body is its own path, so output ending in /echo/last means every answer
  // before it has arrived too.
  while (!answers.ends_with("/echo/last")) {
    char buffer[65536];
    std::error_code error;
    std::size_t n = socket.read_some(asio::buffer(buffer), error);
    ASSERT_FALSE(error) << error.message() << " after " << answers.size() << " bytes";
    answers.append(buffer, n);
  }
  EXPECT_NE(answers.find("got 5"), std::string::npos);

  // Expected body sizes: /echo/a and /echo/last echo their paths of 7 and 10 bytes, /upload
  // answers "got 5" (5 bytes), and HEAD has no body.
  struct Case {
    std::string method;
    std::string path;
    std::int64_t requestBytes;
    std::int64_t responseBytes;
  } cases[] = {{"GET", "/echo/a", 0, 7},
               {"GET", "/bytes/300000", 0, 300000},
               {"POST", "/upload", 5, 5},
               {"HEAD", "/echo/head", 0, 0},
               {"GET", "/echo/last", 0, 10}};
  std::int64_t previousSeq = 0;
  for (const auto& c : cases) {
    auto recorded = row(c.path);
    ASSERT_TRUE(recorded) << c.path;
    EXPECT_EQ(recorded->method, c.method) << c.path;
    EXPECT_EQ(recorded->state, Transaction::State::completed)
        << c.path << ": " << recorded->stateDetail.value_or("");
    EXPECT_EQ(recorded->statusCode, 200) << c.path;
    EXPECT_EQ(recorded->requestBodySize, c.requestBytes) << c.path;
    EXPECT_EQ(recorded->responseBodySize, c.responseBytes) << c.path;
    // seq rises from row to row in the order the requests were sent.
    EXPECT_GT(recorded->seq, previousSeq) << c.path << " is recorded in the order sent";
    previousSeq = recorded->seq;
  }
  auto store = CaptureStore::open(CaptureStore::Role::reader);
  auto all = store->fetchAll(100);
  // Exactly five rows, so no extra row was created.
  EXPECT_EQ(all.size(), 5u) << "no row without its request";
}

// curl sends "Expect: 100-continue" with every upload over 1 MiB and holds the body back until
// the 100 arrives. Told to wait far longer than the test's bound, it finishes only if the 100
// reaches it: from the origin for a streamed request, from the tap for one a rule holds.
TEST_F(RulesInFlight, AnUploadThatExpectsContinueGetsItWhetherStreamedOrHeld) {
  TestOrigin origin;
  CaptureRules rules;
  RewriteRule rule;
  rule.id = "held";
  // Only /held matches this rule, so only that upload is held by a rule, while /streamed goes
  // straight through.
  rule.pattern = "127.0.0.1/held";
  RewriteAction header;
  header.id = "h";
  header.phase = RewritePhase::request;
  header.target = RewriteTarget::header;
  header.operation = RewriteOperation::set;
  header.name = "X-Held";
  header.value = "yes";
  rule.actions = {header};
  rules.rewriteRules = {rule};
  startEngine(rules);
  auto upload = temp_.path() / "upload.bin";
  // 300000 bytes is under the 1 MiB at which curl adds Expect itself, so the header is added by
  // hand below.
  testing::writeFile(upload, std::string(300000, 'u'));

  struct Case {
    std::string path;
    // Whether the origin's received head should still carry the Expect header.
    bool originSeesExpectation;
  } cases[] = {{"/streamed", true}, {"/held", false}};
  for (const auto& c : cases) {
    // --expect100-timeout 600 outlasts --max-time 60, so curl finishes only if a 100 Continue
    // reaches it, never by sending the body after a timeout.
    auto result = curl({"-H", "Expect: 100-continue", "--expect100-timeout", "600", "--max-time",
                        "60", "--data-binary", "@" + upload.string(), origin.url(c.path)},
                       std::chrono::seconds(90));
    EXPECT_EQ(result.status, 0) << c.path << ": " << result.output;
    EXPECT_EQ(result.output, "got 300000") << c.path;
    auto recorded = row(c.path);
    ASSERT_TRUE(recorded) << c.path;
    EXPECT_EQ(recorded->statusCode, 200) << c.path;
    EXPECT_EQ(recorded->requestBodySize, 300000) << c.path;
    auto requests = origin.requests();
    ASSERT_FALSE(requests.empty()) << c.path;
    const std::string& head = requests.back().head;
    // A streamed request keeps its Expect header for the origin to answer. For the held one the
    // 100 comes from the tap, and the origin's head lacks the header.
    EXPECT_EQ(head.find("Expect: 100-continue") != std::string::npos, c.originSeesExpectation)
        << head;
  }
  // The last request was /held, and it carries the rule's header.
  EXPECT_NE(origin.requests().back().head.find("X-Held: yes"), std::string::npos);
}

}  // namespace
}  // namespace wirelark
