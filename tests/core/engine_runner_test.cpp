// The engine runner (tools/wirelark-engine) as a person uses it: a fresh home, curl through it,
// a rule saved and posted, Ctrl-C.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/fixtures/test_origin.h"
#include "persistence/capture_store.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
namespace t = wirelark::testing;

// Runs the built runner as its own process, with HOME and XDG_DATA_HOME inside a temporary
// directory so that the store and rules it uses are this test's. It proxies curl through the
// runner, saves a block rule while the runner keeps running, then interrupts it and inspects the
// capture store it leaves behind.
TEST(EngineRunner, RecordsReloadsRulesAndStopsCleanlyOnCtrlC) {
  std::filesystem::path runner =
      std::filesystem::path(wirelark::testing::binaryDirectory()) / "tools" / "wirelark-engine";
  // The runner is a separate build target, so a tree without it skips this test instead of
  // failing.
  if (!std::filesystem::exists(runner)) GTEST_SKIP() << "runner not built";
  t::TempDir home;
  t::ScopedEnv homeVariable("HOME", home.path().string());
  t::ScopedEnv dataVariable("XDG_DATA_HOME", (home.path() / "data").string());
  t::TestOrigin origin;
  auto output = home.path() / "runner.out";
  std::uint16_t port = t::freeLoopbackPort();
  t::BackgroundTool engine({runner.string(), "--port", std::to_string(port)}, output);

  std::smatch match;
  std::string text;
  // The output file is polled every 20 ms for up to 30 s. The loop also stops if the runner exits,
  // which leaves `match` empty so the assertion below prints whatever the runner wrote.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  while (std::chrono::steady_clock::now() < deadline && engine.running()) {
    text = t::readFile(output);
    if (std::regex_search(text, match, listening)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(match.empty()) << text;
  // The port comes from the banner's capture group, not from the value passed with --port, so the
  // proxy URL is whatever the runner says it listens on.
  std::string proxy = "http://127.0.0.1:" + match[1].str();

  auto root = home.path() / "data" / "Wirelark";
  // This process's SharedStorage is pointed at the root the runner finds under XDG_DATA_HOME.
  // CaptureStore::open and RulesStore::save below then act on the runner's files. It is reset to
  // nullopt at the end.
  SharedStorage::setRoot(root);
  // Polls a reader store for up to 20 s until it holds at least `count` rows and the newest is no
  // longer active. Exceptions are swallowed and retried, because the store may not exist yet. The
  // rows last fetched are returned, possibly none.
  auto rows = [&](std::size_t count) {
    std::vector<Transaction> found;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      try {
        found = CaptureStore::open(CaptureStore::Role::reader)->fetchAll(100);
        if (found.size() >= count && found.back().state != Transaction::State::active) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return found;
  };

  // The first request may race the capture store's opening; retry until it is recorded.
  std::vector<Transaction> recorded;
  // Each attempt runs one curl and then waits up to 20 s in rows(1), so an early request the store
  // missed is simply sent again.
  for (int attempt = 0; attempt < 20 && recorded.empty(); ++attempt) {
    auto get = t::runTool({"curl", "-sS", "--noproxy", "", "-x", proxy, origin.url("/text")});
    ASSERT_EQ(get.status, 0) << get.output;
    recorded = rows(1);
  }
  ASSERT_FALSE(recorded.empty());
  EXPECT_TRUE(std::filesystem::exists(root / "capture.sqlite"));
  EXPECT_EQ(recorded.back().url(), origin.url("/text"));

  CaptureRules rules;
  rules.blockList = {"127.0.0.1"};
  RulesStore::save(rules);  // writes config.json and posts the change
  bool blocked = false;
  // Up to 100 tries, 100 ms apart. Without -f, curl exits 0 even for HTTP error statuses, so a
  // non-zero exit means the transfer itself failed. That is how the block shows here.
  for (int attempt = 0; attempt < 100 && !blocked; ++attempt) {
    auto get = t::runTool({"curl", "-sS", "--noproxy", "", "-x", proxy, origin.url("/text")});
    blocked = get.status != 0;
    if (!blocked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(blocked) << "the saved block rule never took effect";

  // WIFEXITED with status 0 means the runner handled SIGINT and returned normally, rather than
  // being ended by the signal.
  int status = engine.signalAndWait(SIGINT);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The store is opened again after the runner is gone. Exactly one session with endedAt set shows
  // the runner closed its session on the way out.
  auto store = CaptureStore::open(CaptureStore::Role::reader);
  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].endedAt.has_value()) << "session not ended";
  bool blockedRow = false;
  // After shutdown no row may still be active, and at least one of the block attempts above must
  // have been recorded with the detail "blocked".
  for (const auto& row : store->fetchAll(100)) {
    EXPECT_NE(row.state, Transaction::State::active);
    blockedRow = blockedRow || row.stateDetail == "blocked";
  }
  EXPECT_TRUE(blockedRow);
  SharedStorage::setRoot(std::nullopt);
}

// SIGUSR1 prints the counters (the benchmark sends it). JavaScriptCore stops threads for its
// collector with a signal of its own, SIGUSR1 unless told otherwise: once a script rule had run,
// the next SIGUSR1 went to its handler and the runner crashed.
TEST(EngineRunner, PrintsItsCountersOnSIGUSR1AfterAScriptRuleRanAndServesOn) {
  // A script rule is saved before the runner starts, so the runner finds it in its config. One
  // scripted request brings JavaScriptCore up. Then SIGUSR1 is sent twice, and each time the
  // counters must print, the runner must stay up and the script must still run.
  std::filesystem::path runner =
      std::filesystem::path(wirelark::testing::binaryDirectory()) / "tools" / "wirelark-engine";
  if (!std::filesystem::exists(runner)) GTEST_SKIP() << "runner not built";
  t::TempDir home;
  t::ScopedEnv homeVariable("HOME", home.path().string());
  t::ScopedEnv dataVariable("XDG_DATA_HOME", (home.path() / "data").string());
  t::TestOrigin origin;
  auto root = home.path() / "data" / "Wirelark";
  // The root is created here, before any runner has run. It is the directory the runner will find
  // through XDG_DATA_HOME.
  std::filesystem::create_directories(root);
  SharedStorage::setRoot(root);
  CaptureRules rules;
  ScriptRule script;
  script.id = "tag";
  // The pattern matches the origin's host, so every proxied request to it gets the X-Scripted
  // header checked below.
  script.pattern = "127.0.0.1";
  script.source =
      "function onResponse(context, url, request, response) {\n"
      "  response.headers['X-Scripted'] = 'yes';\n"
      "  return response;\n"
      "}\n";
  script.handlesRequest = false;
  rules.scripts = {script};
  RulesStore::save(rules);
  // The root is reset once the rules are written; the runner locates them through its own
  // environment.
  SharedStorage::setRoot(std::nullopt);

  auto output = home.path() / "runner.out";
  std::uint16_t port = t::freeLoopbackPort();
  t::BackgroundTool engine({runner.string(), "--port", std::to_string(port)}, output);
  // Only text after byte `from` is searched, so a counters line from an earlier round cannot
  // satisfy a later wait. Returns false after 30 s or once the runner has exited.
  auto waitForOutput = [&](const std::regex& pattern, std::size_t from) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && engine.running()) {
      text = t::readFile(output);
      if (text.size() > from && std::regex_search(text.substr(from), pattern)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(waitForOutput(std::regex("listening on 127\\.0\\.0\\.1:"), 0)) << t::readFile(output);
  // Unlike the first test, this uses the requested port; the banner was only matched, not parsed.
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  auto scriptedGet = [&] {
    // `-D -` writes the response headers to stdout, which lets the header test below look for
    // X-Scripted in the tool's output.
    return t::runTool(
        {"curl", "-sS", "-D", "-", "--noproxy", "", "-x", proxy, origin.url("/text")});
  };

  // The script ran, so JavaScriptCore is up, with its collector's signal chosen.
  auto first = scriptedGet();
  ASSERT_EQ(first.status, 0) << first.output << t::readFile(output);
  EXPECT_NE(first.output.find("X-Scripted: yes"), std::string::npos) << first.output;

  std::regex counters("capture: written [0-9]+ dropped [0-9]+");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The current size marks where this round's output starts. For example, with 500 bytes already
    // written, only text from byte 500 onward can match.
    std::size_t before = t::readFile(output).size();
    engine.signal(SIGUSR1);
    EXPECT_TRUE(waitForOutput(counters, before)) << t::readFile(output);
    // Seeing the counters is not enough: the runner must also still be running after handling the
    // signal.
    ASSERT_TRUE(engine.running()) << "ended with wait status " << engine.status() << "\n"
                                  << t::readFile(output);
    auto again = scriptedGet();
    ASSERT_EQ(again.status, 0) << again.output << t::readFile(output);
    EXPECT_NE(again.output.find("X-Scripted: yes"), std::string::npos) << again.output;
  }
  // JavaScriptCore never took the runner's signal.
  EXPECT_EQ(t::readFile(output).find("Overriding existing handler"), std::string::npos)
      << t::readFile(output);

  // The runner must still end cleanly on SIGINT after both rounds of SIGUSR1.
  int status = engine.signalAndWait(SIGINT);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wirelark
