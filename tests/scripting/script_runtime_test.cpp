#include "scripting/script_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <locale>
#include <string>
#include <thread>

#include "script_test_support.h"
#include "shared/base/diag_log.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using ::testing::ElementsAre;
using testing::getRequest;
using ::testing::HasSubstr;
using testing::scriptRule;
using testing::SinkLines;
using ::testing::StartsWith;

// How long a test waits for work that should end by itself: generous, since a busy machine (or a
// sanitizer build) may take many times longer than an idle one. Never a timing assertion.
constexpr auto patience = std::chrono::seconds(30);

// Waits for the completion of an asynchronous run.
struct AwaitedRun {
  std::promise<ScriptOutcome> promise;
  std::future<ScriptOutcome> future = promise.get_future();

  ScriptRuntime::Completion completion() {
    return [this](ScriptOutcome outcome) { promise.set_value(std::move(outcome)); };
  }
  ScriptOutcome get() {
    EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
    return future.get();
  }
};

std::optional<std::string> header(const std::optional<RewriteMessage>& message,
                                  std::string_view name) {
  if (!message) return std::nullopt;
  return message->header(name);
}

// A rule whose request hook records in header "N" how often it ran since it was last loaded.
ScriptRule counterRule(std::string id = "counter") {
  return scriptRule(std::move(id),
                    "var runs = 0;\n"
                    "function onRequest(context, url, request) {\n"
                    "  runs++;\n"
                    "  request.headers['N'] = String(runs);\n"
                    "  return request;\n"
                    "}");
}

TEST(ScriptRuntime, RunWithoutADeclaringRuleCompletesBeforeReturning) {
  ScriptRuntime runtime(testing::generousTimeout);
  std::vector<ScriptRule> rules{
      scriptRule("response-only", "function onResponse(c, u, q, r) { return r; }"),
      scriptRule("switched-off", "function onRequest(c, u, r) { r.method = 'PUT'; return r; }",
                 /*handlesRequest=*/false)};
  bool called = false;
  ScriptOutcome outcome;
  runtime.run(RewritePhase::request, rules, "http://a.example/", getRequest(), std::nullopt,
              [&](ScriptOutcome result) {
                called = true;
                outcome = std::move(result);
              });
  EXPECT_TRUE(called);
  EXPECT_EQ(outcome, ScriptOutcome{});
}

TEST(ScriptRuntime, ChainedScriptsSeeEarlierChangesInListOrder) {
  ScriptRuntime runtime(testing::generousTimeout);
  std::vector<ScriptRule> rules{scriptRule("add",
                                           "function onRequest(context, url, request) {\n"
                                           "  request.headers['X-Added'] = 'one';\n"
                                           "  return request;\n"
                                           "}"),
                                scriptRule("method",
                                           "function onRequest(context, url, request) {\n"
                                           "  context.log('saw ' + request.headers['X-Added']);\n"
                                           "  request.method = 'POST';\n"
                                           "  return request;\n"
                                           "}")};
  auto outcome = runtime.runSync(RewritePhase::request, rules, "http://a.example/x",
                                 getRequest("/x", {{"Host", "a.example"}}), std::nullopt);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->method, "POST");
  EXPECT_EQ(outcome.message->headers,
            (std::vector<BPHeader>{{"Host", "a.example"}, {"X-Added", "one"}}));
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_THAT(outcome.logs, ElementsAre("saw one"));
}

TEST(ScriptRuntime, ARewrittenURLReachesLaterScriptsButOnlyItsTargetReachesTheMessage) {
  ScriptRuntime runtime(testing::generousTimeout);
  const char* report =
      "function onRequest(context, url, request) {\n"
      "  context.log(url + ' | ' + request.url + ' | ' + request.path);\n"
      "}";
  std::vector<ScriptRule> rules{
      scriptRule("relative", "function onRequest(c, u, r) { r.url = 'next?b=2'; return r; }"),
      scriptRule("seen-relative", report),
      scriptRule("absolute",
                 "function onRequest(c, u, r) { r.url = 'https://other.example'; return r; }"),
      scriptRule("seen-absolute", report)};
  auto outcome =
      runtime.runSync(RewritePhase::request, rules, "http://a.example:8080/old?a=1",
                      getRequest("/old?a=1", {{"Host", "a.example:8080"}}), std::nullopt);
  EXPECT_THAT(outcome.logs,
              ElementsAre("http://a.example:8080/next?b=2 | http://a.example:8080/next?b=2 | "
                          "/next?b=2",
                          "https://other.example | https://other.example | /"));
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(*outcome.message, getRequest("/", {{"Host", "a.example:8080"}}));

  // In the response phase the request object is the caller's, and changes to it go nowhere.
  auto response =
      runtime.runSync(RewritePhase::response,
                      {scriptRule("request-edit",
                                  "function onResponse(c, u, request, response) {\n"
                                  "  request.method = 'DELETE'; request.url = '/elsewhere';\n"
                                  "  return response;\n"
                                  "}")},
                      "http://a.example/", getRequest(), testing::response(200, {}, "ok"));
  EXPECT_EQ(response, ScriptOutcome{});
}

TEST(ScriptRuntime, AThrowingScriptIsReportedAndTheChainGoesOn) {
  SinkLines sink;
  ScriptRuntime runtime(testing::generousTimeout, sink.sink());
  std::vector<ScriptRule> rules{
      scriptRule("throws", "function onResponse() { throw new Error('boom'); }", true, true,
                 "  First  "),
      scriptRule("body",
                 "function onResponse(c, u, q, response) {\n"
                 "  response.body = 'changed';\n"
                 "  return response;\n"
                 "}")};
  auto outcome =
      runtime.runSync(RewritePhase::response, rules, "http://a.example/", getRequest(),
                      testing::response(200, {{"Content-Type", "text/plain"}}, "original"));
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->body, "changed");
  EXPECT_EQ(outcome.error, "First: Error: boom");
  EXPECT_THAT(outcome.logs, ElementsAre("First: Error: boom"));
  EXPECT_THAT(sink.lines(), ElementsAre("First: Error: boom"));
}

TEST(ScriptRuntime, AScriptThatDoesNotLoadIsReportedAndTheChainGoesOn) {
  SinkLines sink;
  ScriptRuntime runtime(testing::generousTimeout, sink.sink());
  std::vector<ScriptRule> rules{
      scriptRule("broken", "function onRequest(context, url, request {", true, true, "Broken"),
      scriptRule("top-level-throw", "throw new TypeError('nope'); function onRequest() {}", true,
                 true, "Thrower"),
      scriptRule("works", "function onRequest(c, u, r) { r.method = 'PUT'; return r; }")};
  auto outcome = runtime.runSync(RewritePhase::request, rules, "http://a.example/", getRequest(),
                                 std::nullopt);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(outcome.message->method, "PUT");
  EXPECT_EQ(outcome.error, "Broken: failed to load");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("Broken: SyntaxError"));
  EXPECT_EQ(lines[1], "Thrower: TypeError: nope");
  EXPECT_TRUE(outcome.logs.empty());
}

TEST(ScriptRuntime, LoggingKeepsTheFirst200LinesOfARun) {
  SinkLines sink;
  ScriptRuntime runtime(testing::generousTimeout, sink.sink());
  auto rule =
      scriptRule("chatty",
                 "console.log('loaded');\n"
                 "function onRequest(context) {\n"
                 "  console.error({a: 1}); context.info(); context.log(7, 'ignored');\n"
                 "  console.warn.call(null, typeof console.log);\n"
                 "  context.log.apply(context, ['applied']); console.info.bind(console)('bound');\n"
                 "  for (let i = 0; i < 250; i++) console.debug(i);\n"
                 "}");
  auto outcome = runtime.runSync(RewritePhase::request, {rule}, "http://a.example/", getRequest(),
                                 std::nullopt);
  ASSERT_EQ(outcome.logs.size(), 200u);
  EXPECT_EQ(outcome.logs[0], "loaded");
  EXPECT_EQ(outcome.logs[1], "[object Object]");
  EXPECT_EQ(outcome.logs[2], "undefined");
  EXPECT_EQ(outcome.logs[3], "7");
  EXPECT_EQ(outcome.logs[4], "function");
  EXPECT_EQ(outcome.logs[5], "applied");
  EXPECT_EQ(outcome.logs[6], "bound");
  EXPECT_EQ(outcome.logs[7], "0");
  EXPECT_EQ(outcome.logs[199], "192");
  EXPECT_EQ(sink.lines(), outcome.logs);
  EXPECT_FALSE(outcome.message);

  // The next run starts a new count; the script stays loaded, so its top level is not logged again.
  auto second = runtime.runSync(RewritePhase::request, {rule}, "http://a.example/", getRequest(),
                                std::nullopt);
  EXPECT_EQ(second.logs.size(), 200u);
  EXPECT_EQ(second.logs[0], "[object Object]");
}

TEST(ScriptRuntime, LoadedScriptsKeepTheirStateUntilTheirSourceChanges) {
  ScriptRuntime runtime(testing::generousTimeout);
  auto rule = counterRule();
  auto run = [&](const ScriptRule& r) {
    return header(
        runtime.runSync(RewritePhase::request, {r}, "http://a.example/", getRequest(), std::nullopt)
            .message,
        "N");
  };
  EXPECT_EQ(run(rule), "1");
  EXPECT_EQ(run(rule), "2");
  rule.source += "\n// edited";
  EXPECT_EQ(run(rule), "1");
  runtime.shutdown();
  EXPECT_EQ(run(rule), "1");
}

TEST(ScriptRuntime, ScriptsShareOneGlobalObjectButNotTheirTopLevel) {
  ScriptRuntime runtime(testing::generousTimeout);
  std::vector<ScriptRule> rules{
      scriptRule("writer", "var mine = 'private'; leaked = 'global';\nfunction onRequest() {}"),
      scriptRule("reader",
                 "function onRequest(c, u, r) {\n"
                 "  r.headers['Seen'] = typeof mine + ' ' + leaked;\n"
                 "  return r;\n"
                 "}")};
  auto outcome = runtime.runSync(RewritePhase::request, rules, "http://a.example/", getRequest(),
                                 std::nullopt);
  EXPECT_EQ(header(outcome.message, "Seen"), "undefined global");
}

TEST(ScriptRuntime, AResponseRunWithoutAResponseWorksOnTheDefaultResponse) {
  ScriptRuntime runtime(testing::generousTimeout);
  auto rule = scriptRule("r",
                         "function onResponse(c, u, q, r) {\n"
                         "  r.headers['X-Status'] = String(r.statusCode);\n"
                         "  return r;\n"
                         "}");
  auto outcome = runtime.runSync(RewritePhase::response, {rule}, "http://a.example/", getRequest(),
                                 std::nullopt);
  ASSERT_TRUE(outcome.message);
  EXPECT_EQ(*outcome.message, testing::message("GET", "/", 200, {{"X-Status", "200"}}, ""));
}

TEST(ScriptRuntime, ModernSyntaxWorksInUserScripts) {
  ScriptRuntime runtime(testing::generousTimeout);
  auto rule = scriptRule("modern",
                         "const label = (value) => `seen:${value ?? 'nobody'}`;\n"
                         "async function notCalled() { await null; }\n"
                         "class Counter { #n = 0; next() { return ++this.#n; } }\n"
                         "const counter = new Counter();\n"
                         "function onResponse(context, url, request, response) {\n"
                         "  const { body, statusCode } = response;\n"
                         "  const extra = { ...body, seen: label(body?.user?.name),\n"
                         "                  missing: body?.nothing?.deeper ?? null,\n"
                         "                  codes: [statusCode, ...[counter.next()]] };\n"
                         "  return { ...response, body: extra };\n"
                         "}");
  auto outcome = runtime.runSync(
      RewritePhase::response, {rule}, "http://a.example/", getRequest(),
      testing::response(200, {{"Content-Type", "application/json"}}, R"({"user":{"name":"ann"}})"));
  ASSERT_TRUE(outcome.message) << outcome.error.value_or("");
  EXPECT_EQ(outcome.message->body,
            R"({"user":{"name":"ann"},"seen":"seen:ann","missing":null,"codes":[200,1]})");
  EXPECT_EQ(outcome.error, std::nullopt);
}

TEST(ScriptRuntime, RunsFromSeveralThreadsEachGetTheirOwnOutcome) {
  ScriptRuntime runtime(testing::generousTimeout);
  // Enough garbage per call that collections happen while hook arguments and loaded hooks are held.
  std::vector<ScriptRule> rules{
      scriptRule("churn",
                 "function onRequest(c, u, r) {\n"
                 "  let junk = [];\n"
                 "  for (let i = 0; i < 20000; i++) junk.push({ i, s: 'x' + i });\n"
                 "  r.headers['X-Id'] = r.body.id + ':' + junk.length;\n"
                 "  return r;\n"
                 "}"),
      scriptRule("echo",
                 "function onRequest(c, u, r) {\n"
                 "  r.body = { ...r.body, seen: r.headers['X-Id'] };\n"
                 "  return r;\n"
                 "}")};
  std::vector<std::thread> callers;
  std::atomic<int> correct = 0;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) {
        std::string id = std::to_string(t * 100 + n);
        auto outcome =
            runtime.runSync(RewritePhase::request, rules, "http://a.example/",
                            testing::message("POST", "/", 0, {{"Content-Type", "application/json"}},
                                             R"({"id":")" + id + R"("})"),
                            std::nullopt);
        if (outcome.message &&
            outcome.message->body == R"({"id":")" + id + R"(","seen":")" + id + R"(:20000"})") {
          ++correct;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(correct.load(), 40);
}

TEST(ScriptRuntime, AHeaderNamedProtoSurvivesEveryScript) {
  ScriptRuntime runtime(testing::generousTimeout);
  auto request = getRequest("/", {{"__proto__", "p"}, {"Accept", "a"}});
  auto untouched = runtime.runSync(
      RewritePhase::request, {scriptRule("same", "function onRequest(c, u, r) { return r; }")},
      "http://a.example/", request, std::nullopt);
  EXPECT_EQ(untouched.message, std::nullopt);
  EXPECT_EQ(untouched.error, std::nullopt);

  auto changed = runtime.runSync(
      RewritePhase::request,
      {scriptRule("accept", "function onRequest(c, u, r) { r.headers.Accept = 'b'; return r; }")},
      "http://a.example/", request, std::nullopt);
  ASSERT_TRUE(changed.message) << changed.error.value_or("");
  EXPECT_EQ(changed.message->headers, (std::vector<BPHeader>{{"__proto__", "p"}, {"Accept", "b"}}));
}

TEST(ScriptRuntime, AJSONBodyWithEightyThousandKeysReachesTheScriptAndComesBack) {
  std::string body = "{";
  for (int i = 0; i < 80'000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  body += "}";
  // A generous time-out: the run must not fail for a busy machine, only for reading the body in
  // time that grows with the square of its keys (seconds per reading, and it is read twice).
  ScriptRuntime runtime(testing::generousTimeout);
  // Processor time of the whole process (the run happens on the runtime's thread): what the work
  // cost, however long a busy machine kept it waiting.
  auto processSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  double started = processSeconds();
  auto outcome = runtime.runSync(
      RewritePhase::request,
      {scriptRule("count",
                  "function onRequest(c, u, r) {\n"
                  "  r.headers['X-Keys'] = String(Object.keys(r.body).length);\n"
                  "  r.body.k0 = 2;\n"
                  "  return r;\n"
                  "}")},
      "http://a.example/",
      testing::message("POST", "/", 0, {{"Content-Type", "application/json"}}, body), std::nullopt);
  double seconds = processSeconds() - started;
  ASSERT_TRUE(outcome.message) << outcome.error.value_or("");
  EXPECT_EQ(header(outcome.message, "X-Keys"), "80000");
  EXPECT_EQ(outcome.message->body, "{\"k0\":2" + body.substr(7));
  EXPECT_LT(seconds, 10.0);
}

TEST(ScriptRuntime, ValidationParsesWithoutRunningAnything) {
  ScriptRuntime runtime(testing::generousTimeout);
  auto validate = [&](std::string source) {
    std::promise<std::optional<std::string>> result;
    runtime.validate(scriptRule("v", std::move(source)),
                     [&](std::optional<std::string> error) { result.set_value(std::move(error)); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
    return future.get();
  };

  EXPECT_EQ(validate("ran = 'plain';\nfunction onRequest(c, u, r) { return r; }"), std::nullopt);
  EXPECT_THAT(validate("function onRequest(c, u, r) { return r;").value_or(""),
              StartsWith("SyntaxError"));
  // Text that closes the wrapper early would otherwise run as code outside it.
  const std::string escapingSource = "}); ran = 'escaped'; (function () { function onRequest() {}";
  EXPECT_THAT(validate(escapingSource).value_or(""), StartsWith("SyntaxError"));

  // Nothing of it ran, and the same source does not load either.
  auto probe = scriptRule("probe",
                          "function onRequest(c, u, r) {\n"
                          "  r.headers['Ran'] = typeof ran;\n"
                          "  return r;\n"
                          "}");
  auto escaping = scriptRule("escaping", escapingSource, true, true, "Esc");
  auto outcome = runtime.runSync(RewritePhase::request, {escaping, probe}, "http://a.example/",
                                 getRequest(), std::nullopt);
  EXPECT_EQ(header(outcome.message, "Ran"), "undefined");
  EXPECT_EQ(outcome.error, "Esc: failed to load");
}

TEST(ScriptRuntime, DiagnosticsSinkWritesScriptLinesToTheDiagnosticsLog) {
  testing::TempDir root;
  testing::ScopedSharedRoot sharedRoot(root.path());
  {
    ScriptRuntime runtime(testing::generousTimeout, ScriptRuntime::diagnosticsLog());
    runtime.runSync(RewritePhase::request,
                    {scriptRule("log", "function onRequest(context) { context.log('hello'); }")},
                    "http://a.example/", getRequest(), std::nullopt);
  }
  std::string log = DiagLog::read();
  EXPECT_THAT(log, HasSubstr("script hello"));
}

// Writes decimal commas, as a German process locale would.
struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(ScriptRuntime, TimeOutTextHasOneDecimalWhateverTheLocale) {
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  EXPECT_EQ(ScriptRuntime::timedOutText(2.0), "Script timed out after 2.0s");
  EXPECT_EQ(ScriptRuntime::timedOutText(0.3), "Script timed out after 0.3s");
  EXPECT_EQ(ScriptRuntime::timedOutText(12.75), "Script timed out after 12.8s");
  std::locale::global(previous);
}

// ---- Time-outs ----
// A test may count on a time-out happening, never on normal work finishing inside a short one: a
// runtime whose runs must also succeed gets a roomy time-out; the short one is only for runtimes
// that run nothing but runaway scripts.

constexpr double shortTimeout = 0.5;
// Roomy enough that a run in a fresh context (a new virtual machine, the script loaded again) ends
// inside it on a machine busy with other work, and every test that runs under it tries a run held
// up past it again; every runaway spins a core that long, so it is not roomier than that needs.
constexpr double roomyTimeout = 4.0;
// For runs that cannot be tried again when a busy machine holds them up.
constexpr double roomiestTimeout = 8.0;

struct Runaway {
  const char* label;
  const char* source;
};

class ScriptRuntimeTimeOut : public ::testing::TestWithParam<Runaway> {
 protected:
  SinkLines sink;
  // The counter runs before and after the runaway must finish inside it; the engine ends the
  // runaway, which a busy machine may let happen later than the default grace.
  ScriptRuntime runtime{roomyTimeout, sink.sink(), ScriptRuntime::Options{.abandonAfter = 20.0}};
};

// Runs `rule` until a run finishes inside the time-out: a busy machine can hold up a run in a fresh
// context past it. Runs that timed out are counted in `timedOut`; each leaves a fresh context for
// the next.
ScriptOutcome runUntilFinished(ScriptRuntime& runtime, const ScriptRule& rule, int& timedOut) {
  for (int attempt = 1;; ++attempt) {
    auto outcome = runtime.runSync(RewritePhase::request, {rule}, "http://a.example/", getRequest(),
                                   std::nullopt);
    if (!outcome.error || attempt == 5) return outcome;
    ++timedOut;
  }
}

TEST_P(ScriptRuntimeTimeOut, RunawayScriptTimesOutAndTheNextRunGetsAFreshContext) {
  auto counter = counterRule();
  int slowRuns = 0;
  auto first = runUntilFinished(runtime, counter, slowRuns);
  EXPECT_EQ(header(first.message, "N"), "1");

  AwaitedRun runaway;
  auto started = std::chrono::steady_clock::now();
  runtime.run(RewritePhase::request, {scriptRule("loop", GetParam().source)}, "http://a.example/",
              getRequest(), std::nullopt, runaway.completion());
  auto outcome = runaway.get();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(outcome, (ScriptOutcome{std::nullopt, ScriptRuntime::timedOutText(roomyTimeout), {}}));
  EXPECT_GE(waited, roomyTimeout * 0.9);

  // The engine ended the loop: the run thread takes new work again.
  std::promise<std::optional<std::string>> validated;
  runtime.validate(counter, [&](auto error) { validated.set_value(error); });
  auto validation = validated.get_future();
  ASSERT_EQ(validation.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(validation.get(), std::nullopt);

  // A fresh context: the counter script is loaded again and starts over.
  auto next = runUntilFinished(runtime, counter, slowRuns);
  EXPECT_EQ(header(next.message, "N"), "1");
  EXPECT_EQ(next.error, std::nullopt);
  auto lines = sink.lines();
  EXPECT_EQ(lines.size(), 1u + slowRuns);
  EXPECT_THAT(lines, ::testing::Each("script timed out \xE2\x80\x94 runtime will be rebuilt"));
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ScriptRuntimeTimeOut,
    ::testing::Values(
        Runaway{"PlainLoop", "function onRequest() { while (true) {} }"},
        Runaway{"LoopThatCatches",
                "function onRequest() { for (;;) { try { while (true) {} } catch (e) {} } }"},
        Runaway{"TopLevelLoop", "while (true) {}\nfunction onRequest() {}"},
        Runaway{"StackOverflowsCaught",
                "function onRequest() { const spin = () => spin();\n"
                "  while (true) { try { spin(); } catch (e) {} } }"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ScriptRuntimeTimeOuts, RunSyncReportsTheTimeOutNotAMissedDeadline) {
  ScriptRuntime runtime(shortTimeout);
  auto outcome = runtime.runSync(RewritePhase::response,
                                 {scriptRule("loop", "function onResponse() { for (;;) {} }")},
                                 "http://a.example/", getRequest(), std::nullopt);
  EXPECT_EQ(outcome.error, "Script timed out after 0.5s");
  EXPECT_FALSE(outcome.message);
  EXPECT_TRUE(outcome.logs.empty());
}

TEST(ScriptRuntimeTimeOuts, ARunThatFinishedInTimeKeepsItsContext) {
  SinkLines sink;
  // Both runs must finish inside it, with no second try; the test only sleeps past it.
  constexpr double timeout = roomiestTimeout;
  ScriptRuntime runtime(timeout, sink.sink());
  auto counter = counterRule();
  auto run = [&] {
    return header(runtime
                      .runSync(RewritePhase::request, {counter}, "http://a.example/", getRequest(),
                               std::nullopt)
                      .message,
                  "N");
  };
  EXPECT_EQ(run(), "1");
  // Past the first run's time-out: its watchdog action finds the outcome delivered and does
  // nothing.
  std::this_thread::sleep_for(std::chrono::duration<double>(timeout * 1.3));
  EXPECT_EQ(run(), "2");
  EXPECT_TRUE(sink.lines().empty());
}

TEST(ScriptRuntimeTimeOuts, RunsQueuedBehindARunawayScriptTimeOutOnTheirOwn) {
  ScriptRuntime runtime(shortTimeout);
  AwaitedRun runaway, queued;
  runtime.run(RewritePhase::request, {scriptRule("loop", "function onRequest() { for (;;) {} }")},
              "http://a.example/", getRequest(), std::nullopt, runaway.completion());
  runtime.run(RewritePhase::request, {counterRule()}, "http://a.example/", getRequest(),
              std::nullopt, queued.completion());
  EXPECT_EQ(runaway.get().error, "Script timed out after 0.5s");
  auto second = queued.get();
  // Either its own time-out, or (when the engine freed the thread first) a normal run.
  if (second.error) {
    EXPECT_EQ(second.error, "Script timed out after 0.5s");
  } else {
    EXPECT_EQ(header(second.message, "N"), "1");
  }
}

// The loop warms up first, so the engine has compiled it with its optimising compilers by the
// time it never ends.
constexpr const char* warmedUpLoop =
    "var n = 0;\n"
    "function onRequest() {\n"
    "  if (++n <= 20) { let s = 0; for (let i = 0; i < 1e6; i++) s += i; return; }\n"
    "  for (;;) {}\n"
    "}";

// Validates on the run thread; true when the completion came within `wait`.
bool runThreadAnswers(ScriptRuntime& runtime, std::chrono::steady_clock::duration wait) {
  auto answered = std::make_shared<std::promise<void>>();
  auto future = answered->get_future();
  runtime.validate(counterRule(), [answered](auto) { answered->set_value(); });
  return future.wait_for(wait) == std::future_status::ready;
}

TEST(ScriptRuntimeTimeOuts, AWarmedUpLoopEndsAtTheTimeOutAndTheRuntimeGoesInBoundedTime) {
  SinkLines sink;
  // The warm-up runs must finish inside it.
  constexpr double timeout = roomyTimeout;
  // The engine ends the loop; a busy machine may take more than the default grace to let it, and
  // the thread must not be left behind for that.
  auto runtime = std::make_unique<ScriptRuntime>(timeout, sink.sink(),
                                                 ScriptRuntime::Options{.abandonAfter = 20.0});
  auto rule = scriptRule("warm", warmedUpLoop);
  auto runOnce = [&] {
    return runtime->runSync(RewritePhase::request, {rule}, "http://a.example/", getRequest(),
                            std::nullopt);
  };
  // Twenty runs in a row that finish inside the time-out. One that a busy machine holds up past it
  // rebuilds the context, whose script then counts from the start again.
  auto warmUp = [&] {
    int inARow = 0;
    for (int attempt = 1; inARow < 20 && attempt <= 100; ++attempt) {
      inARow = runOnce().error ? 0 : inARow + 1;
    }
    return inARow == 20;
  };
  ASSERT_TRUE(warmUp());
  EXPECT_EQ(runOnce().error, ScriptRuntime::timedOutText(timeout));

  // The engine ended the loop: the thread takes work again, and the next run starts over in a
  // fresh context (its first call is a warm-up again).
  EXPECT_TRUE(runThreadAnswers(*runtime, patience));
  ASSERT_TRUE(warmUp());

  // Destroyed while the loop runs: the runtime goes once the loop has been ended.
  AwaitedRun runaway;
  runtime->run(RewritePhase::request, {rule}, "http://a.example/", getRequest(), std::nullopt,
               runaway.completion());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto destroyed = std::async(std::launch::async, [&] { runtime.reset(); });
  EXPECT_EQ(destroyed.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(runaway.get().error, ScriptRuntime::timedOutText(timeout));
  EXPECT_THAT(sink.lines(),
              ::testing::Each("script timed out \xE2\x80\x94 runtime will be rebuilt"));
}

TEST(ScriptRuntimeTimeOuts, ConversionsAfterTheHookShareTheRunsBudget) {
  SinkLines sink;
  ScriptRuntime runtime(shortTimeout, sink.sink());
  // A hundred header values that each take 0.3 s to turn into text: one conversion after another,
  // each with a time limit of its own, held the thread for thirty seconds.
  auto rule = scriptRule("slow",
                         "function onRequest(c, u, r) {\n"
                         "  const slow = { toString() {\n"
                         "    console.log('converting');\n"
                         "    const start = Date.now();\n"
                         "    while (Date.now() - start < 300) {}\n"
                         "    return 'v';\n"
                         "  } };\n"
                         "  for (let i = 0; i < 100; i++) r.headers['X-' + i] = slow;\n"
                         "  return r;\n"
                         "}");
  auto started = std::chrono::steady_clock::now();
  auto outcome = runtime.runSync(RewritePhase::request, {rule}, "http://a.example/", getRequest(),
                                 std::nullopt);
  EXPECT_EQ(outcome.error, "Script timed out after 0.5s");
  ASSERT_TRUE(runThreadAnswers(runtime, patience));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 15.0);
  auto lines = sink.lines();
  EXPECT_LT(std::count(lines.begin(), lines.end(), "converting"), 5);
}

// With the engine's polling traps switched off (the user's own setting, which the runtime leaves
// alone), an optimised loop is never stopped. Runs in a child process: the setting must come before
// the engine's first use, and the thread left behind spins until that process ends.
void abandonedThreadScenario() {
  setenv("JSC_usePollingTraps", "0", 1);
  // Compiling on the script's own thread makes sure the loop is optimised after its warm-up.
  setenv("JSC_useConcurrentJIT", "0", 1);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  SinkLines sink;
  // The warm-up runs must finish inside it.
  constexpr double timeout = roomiestTimeout;
  auto runtime = std::make_unique<ScriptRuntime>(timeout, sink.sink(),
                                                 ScriptRuntime::Options{.abandonAfter = 0.5});
  auto rule = scriptRule("warm", warmedUpLoop);
  auto runOnce = [&](const ScriptRule& which) {
    return runtime->runSync(RewritePhase::request, {which}, "http://a.example/", getRequest(),
                            std::nullopt);
  };
  auto warmUp = [&] {
    for (int i = 1; i <= 20; ++i) {
      if (runOnce(rule).error) fail("warm-up run " + std::to_string(i) + " failed");
    }
  };
  warmUp();
  if (runOnce(rule).error != ScriptRuntime::timedOutText(timeout)) fail("no time-out");

  // Validation and the next run are served by a new thread once the stuck one is left behind.
  if (!runThreadAnswers(*runtime, patience)) fail("the run thread never answered again");
  if (header(runOnce(counterRule()).message, "N") != "1") fail("no fresh context after");
  auto lines = sink.lines();
  if (std::count(lines.begin(), lines.end(),
                 "script did not stop \xE2\x80\x94 its thread is left behind and a new runtime "
                 "takes over") != 1) {
    fail("the thread was not left behind");
  }

  // Destroyed while another such loop runs: the destructor leaves it behind too.
  warmUp();
  AwaitedRun runaway;
  runtime->run(RewritePhase::request, {rule}, "http://a.example/", getRequest(), std::nullopt,
               runaway.completion());
  auto started = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [&] { runtime.reset(); });
  if (destroyed.wait_for(patience) != std::future_status::ready) fail("destruction blocked");
  if (runaway.get().error != ScriptRuntime::timedOutText(timeout)) fail("no time-out at the end");
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "left behind; destroyed after %.2f s\n", seconds);
  std::_Exit(0);
}

TEST(ScriptRuntimeDeathTest, AScriptThatNeverComesBackIsLeftBehindOnItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(abandonedThreadScenario(), ::testing::ExitedWithCode(0), "left behind");
}

TEST(ScriptRuntimeTimeOuts, DestroyingTheRuntimeEndsARunawayScript) {
  AwaitedRun runaway;
  {
    ScriptRuntime runtime(shortTimeout);
    runtime.run(RewritePhase::request, {scriptRule("loop", "function onRequest() { for (;;) {} }")},
                "http://a.example/", getRequest(), std::nullopt, runaway.completion());
  }
  EXPECT_EQ(runaway.get().error, "Script timed out after 0.5s");
}

}  // namespace
}  // namespace wirelark
