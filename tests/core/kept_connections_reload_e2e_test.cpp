// Connections a client keeps open across a rules reload: the next request on them meets the rules
// saved meanwhile, as they are saved by the window (rules store, then the engine's reload). The
// client is a small Python program holding one connection through the in-process engine: plain
// absolute-form requests to two origins, a decrypted HTTP/1.1 tunnel, a decrypted HTTP/2 session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/test_origin.h"
#include "core/fixtures/tls_test_origin.h"
#include "shared/base/diag_log.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

const RootCA& originCA() {
  static const RootCA ca = RootCA::generate();
  return ca;
}

const LeafIssuer& originIssuer() {
  static const LeafIssuer issuer(originCA());
  return issuer;
}

// What the client got for one request.
struct Answer {
  std::string url;
  std::optional<int> status;
  std::string body;
  // The HTTP/2 stream's error code when it was reset.
  std::optional<int> reset;
  bool closed = false;
};

std::string describe(const std::vector<Answer>& answers) {
  std::ostringstream out;
  for (const auto& answer : answers) {
    out << answer.url << " -> ";
    if (answer.status) out << *answer.status << " \"" << answer.body << "\"";
    if (answer.reset) out << "reset " << *answer.reset;
    if (answer.closed) out << "closed";
    out << "\n";
  }
  return out.str();
}

class KeptConnectionReloadE2E : public testing::EngineE2ETest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    auto probe = testing::runTool({"/usr/bin/python3", "-c", "import h2"});
    if (probe.status != 0) GTEST_SKIP() << "python3-h2 is not installed";
    EngineE2ETest::SetUp();
    trustOrigins(originCA().certificatePEM());
  }

  void TearDown() override {
    nghttpd_.reset();
    EngineE2ETest::TearDown();
  }

  // The client in `mode` through `steps` on one connection; at its "pause" the rules become
  // `after`, saved and reloaded as the window does, before it goes on.
  std::vector<Answer> runAcrossReload(const std::string& mode,
                                      const std::vector<std::string>& steps,
                                      const CaptureRules& after,
                                      const std::map<std::string, std::string>& files = {}) {
    auto state = temp_.path() / ("client-" + std::to_string(++runs_));
    std::filesystem::create_directories(state);
    for (const auto& [name, contents] : files) testing::writeFile(state / name, contents);
    auto output = state / "output";
    std::vector<std::string> argv{
        "/usr/bin/python3",
        std::string(testing::sourceDirectory()) + "/tests/core/fixtures/kept_connection_client.py",
        mode,
        std::to_string(proxyPort_),
        state.string(),
        ourRoot_.empty() ? std::string("-") : ourRoot_.string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    testing::BackgroundTool client(argv, output);

    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(state / "paused") && client.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::filesystem::exists(state / "paused")) << testing::readFile(output);
    RulesStore::save(after);
    engine_->reloadRules();
    testing::writeFile(state / "go", "");

    deadline = std::chrono::steady_clock::now() + 120s;
    while (client.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(client.running()) << "the client never finished";
    std::string text = testing::readFile(output);
    EXPECT_EQ(client.status(), 0) << text << DiagLog::read();

    std::vector<Answer> answers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;
      auto json = nlohmann::json::parse(line);
      Answer answer;
      answer.url = json["url"];
      if (json.contains("status")) answer.status = json["status"].get<int>();
      if (json.contains("body")) answer.body = json["body"];
      if (json.contains("reset")) answer.reset = json["reset"].get<int>();
      answer.closed = json.value("closed", false);
      answers.push_back(std::move(answer));
    }
    return answers;
  }

  // The row of this path ended as blocked by `entry`.
  void expectBlockedRow(const std::string& path, const std::string& entry = "localhost") {
    auto rows = rowsWhen([&](const std::vector<Transaction>& rows) {
      const Transaction* found =
          find(rows, [&](const Transaction& row) { return row.path == path; });
      return found && found->state != Transaction::State::active;
    });
    const Transaction* blocked =
        find(rows, [&](const Transaction& row) { return row.path == path; });
    ASSERT_NE(blocked, nullptr) << path;
    EXPECT_EQ(blocked->state, Transaction::State::failed);
    EXPECT_EQ(blocked->stateDetail.value_or(""), "blocked: " + entry);
  }

  static CaptureRules blocking(CaptureRules rules, const std::string& entry) {
    rules.blockList.push_back(entry);
    return rules;
  }

  std::unique_ptr<testing::BackgroundTool> nghttpd_;
  int runs_ = 0;
};

// One proxy connection carries requests for two origins (127.0.0.1 and localhost, one server);
// after the reload the next request on it, to the origin it is talking to, meets the new rules.
TEST_F(KeptConnectionReloadE2E, APlainConnectionCarryingTwoHostsMeetsTheRulesSavedMeanwhile) {
  testing::TestOrigin origin;
  auto at = [&](const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(origin.port()) + path;
  };
  MapLocalRule mapped;
  mapped.id = "m";
  mapped.pattern = "localhost/echo/mapped*";
  mapped.contentType = "text/plain";
  mapped.bodyText = "mapped here";
  CaptureRules withMapLocal;
  withMapLocal.mapLocalRules.push_back(mapped);

  struct Case {
    std::string name;
    CaptureRules after;
    std::string path;                 // of the request after the reload, to localhost
    std::optional<std::string> body;  // the answer it gets; none: the connection is closed
    std::string entry;                // the block entry the row names
  };
  std::vector<Case> cases{
      {"a host block", blocking({}, "localhost"), "/echo/blocked-host", std::nullopt, "localhost"},
      {"a path block", blocking({}, "localhost/echo/blocked-path*"), "/echo/blocked-path",
       std::nullopt, "localhost/echo/blocked-path*"},
      {"a map-local rule", withMapLocal, "/echo/mapped", "mapped here", ""},
  };
  startEngine({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulesStore::save({});
    engine_->reloadRules();
    std::string first = "/echo/first-" + std::to_string(&c - cases.data());
    std::string second = "/echo/second-" + std::to_string(&c - cases.data());
    auto answers = runAcrossReload(
        "plain",
        {at("127.0.0.1", first), at("localhost", second), "pause", at("localhost", c.path)},
        c.after);
    ASSERT_EQ(answers.size(), 3u) << describe(answers);
    EXPECT_EQ(answers[0].status, 200) << describe(answers);
    EXPECT_EQ(answers[0].body, first);
    EXPECT_EQ(answers[1].status, 200) << describe(answers);
    EXPECT_EQ(answers[1].body, second);
    if (c.body) {
      EXPECT_EQ(answers[2].status, 200) << describe(answers);
      EXPECT_EQ(answers[2].body, *c.body);
    } else {
      EXPECT_TRUE(answers[2].closed) << describe(answers);
      expectBlockedRow(c.path, c.entry);
    }
    auto requests = origin.requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                             [&](const auto& request) { return request.target == c.path; }))
        << "the origin was asked for " << c.path;
  }
}

TEST_F(KeptConnectionReloadE2E,
       ADecryptedHTTP1ConnectionIsRefusedItsNextRequestOnceItsHostIsBlocked) {
  testing::TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine({}, true);
  std::string base = "https://localhost:" + std::to_string(origin.port());
  auto answers = runAcrossReload("h1", {base + "/before", "pause", base + "/after", base + "/late"},
                                 blocking({}, "localhost"));
  ASSERT_EQ(answers.size(), 3u) << describe(answers);
  EXPECT_EQ(answers[0].status, 200) << describe(answers);
  EXPECT_EQ(answers[0].body, "hello over tls");
  EXPECT_TRUE(answers[1].closed) << describe(answers);
  EXPECT_TRUE(answers[2].closed) << describe(answers);
  expectBlockedRow("/after");
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/before");
}

TEST_F(KeptConnectionReloadE2E, ADecryptedHTTP2SessionIsRefusedItsNextStreamOnceItsHostIsBlocked) {
  if (!std::filesystem::exists("/usr/sbin/nghttpd")) {
    GTEST_SKIP() << "nghttpd missing: bash scripts/install-deps.sh (nghttp2-server)";
  }
  auto www = temp_.path() / "www";
  std::filesystem::create_directories(www);
  testing::writeFile(www / "before", "origin content before");
  testing::writeFile(www / "after", "origin content after");
  auto leaf = originIssuer().issue("localhost", 30);
  auto key = temp_.path() / "origin-key.pem";
  auto cert = temp_.path() / "origin-cert.pem";
  testing::writeFile(key, leaf.privateKeyPEM());
  testing::writeFile(cert, leaf.certificatePEM());
  std::uint16_t port = testing::freeLoopbackPort();
  nghttpd_ = std::make_unique<testing::BackgroundTool>(
      std::vector<std::string>{"/usr/sbin/nghttpd", "--address=127.0.0.1", "-d", www.string(),
                               std::to_string(port), key.string(), cert.string()},
      temp_.path() / "nghttpd.log");
  ASSERT_TRUE(testing::waitForListener(port, 20s));
  startEngine({}, true);

  std::string base = "https://localhost:" + std::to_string(port);
  auto answers =
      runAcrossReload("h2", {base + "/before", "pause", base + "/after", base + "/before"},
                      blocking({}, "localhost"));
  ASSERT_EQ(answers.size(), 3u) << describe(answers);
  EXPECT_EQ(answers[0].status, 200) << describe(answers);
  EXPECT_EQ(answers[0].body, "origin content before");
  // Each stream after the block is cancelled; the session itself stays.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(answers[i].status) << describe(answers);
    EXPECT_EQ(answers[i].reset, 8) << describe(answers);  // CANCEL
  }
  expectBlockedRow("/after");
}

// A WebSocket sends no request a block could refuse: the reload that blocks its host closes it,
// plain or decrypted.
TEST_F(KeptConnectionReloadE2E, AWebSocketIsClosedOnceItsHostIsBlocked) {
  auto probe = testing::runTool({"/usr/bin/python3", "-c", "import websockets"});
  if (probe.status != 0) GTEST_SKIP() << "python3-websockets is not installed";
  auto leaf = originIssuer().issue("localhost", 30);
  std::map<std::string, std::string> originFiles{{"origin-cert.pem", leaf.certificatePEM()},
                                                 {"origin-key.pem", leaf.privateKeyPEM()}};
  startEngine({}, true);
  for (const std::string mode : {"ws", "wss"}) {
    SCOPED_TRACE(mode);
    auto answers = runAcrossReload(mode, {"first", "pause", "second"},
                                   blocking({}, "localhost/other/*"), originFiles);
    ASSERT_EQ(answers.size(), 2u) << describe(answers);
    EXPECT_EQ(answers[0].body, "first") << describe(answers);
    EXPECT_EQ(answers[1].body, "second") << "a block of other paths leaves it open";
    answers =
        runAcrossReload(mode, {"first", "pause", "second"}, blocking({}, "localhost"), originFiles);
    ASSERT_EQ(answers.size(), 2u) << describe(answers);
    EXPECT_EQ(answers[0].body, "first") << describe(answers);
    EXPECT_TRUE(answers[1].closed) << describe(answers);
    RulesStore::save({});
    engine_->reloadRules();
  }
}

// A client that offers only HTTP/2 to an origin that speaks only HTTP/1.1 is bridged; a map-local
// rule saved for the host cannot apply to HTTP/2 streams, so the reload closes the session and
// the client's next connection is read as HTTP/1.1.
TEST_F(KeptConnectionReloadE2E, ABridgedHTTP2SessionIsClosedOnceItsHostHasARuleThatNeedsHTTP1) {
  testing::TLSTestOrigin origin(originIssuer().issue("localhost", 30));
  startEngine({}, true);
  MapLocalRule mapped;
  mapped.id = "m";
  mapped.pattern = "localhost/after";
  mapped.bodyText = "mapped here";
  CaptureRules after;
  after.mapLocalRules.push_back(mapped);
  std::string base = "https://localhost:" + std::to_string(origin.port());
  auto answers = runAcrossReload("h2", {base + "/before", "pause", base + "/after"}, after);
  ASSERT_EQ(answers.size(), 2u) << describe(answers);
  EXPECT_EQ(answers[0].status, 200) << describe(answers);
  EXPECT_EQ(answers[0].body, "hello over tls");
  EXPECT_TRUE(answers[1].closed) << describe(answers);
  EXPECT_NE(DiagLog::read().find("closing localhost: rules now need HTTP/1.1"), std::string::npos)
      << DiagLog::read();
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/before");
  // The next connection is HTTP/1.1, and the rule answers.
  auto next = runAcrossReload("h1", {base + "/after", "pause"}, after);
  ASSERT_EQ(next.size(), 1u) << describe(next);
  EXPECT_EQ(next[0].body, "mapped here") << describe(next);
}

}  // namespace
}  // namespace wirelark
