// Throttling and WebSocket capture end to end: real clients (curl, Python websockets) through the
// in-process engine to origins on 127.0.0.1, checked on what the client saw, the engine's memory
// and the capture rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/proxy_engine.h"
#include "core/test_origin.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TestOrigin;

// The resident memory of this process, which hosts the engine.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t total = 0;
  std::int64_t resident = 0;
  statm >> total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

class PacedAndWebSocketE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path() / "Wirelark";
    ASSERT_TRUE(fileio::makeDirectory(root_));
    SharedStorage::setRoot(root_);
  }

  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
    SharedStorage::setRoot(std::nullopt);
  }

  void startEngine(const CaptureRules& rules) {
    RulesStore::save(rules);
    ProxyEngine::Options options;
    options.router.stopGrace = 2s;
    options.resolver.scanBudget = 5s;
    engine_ = std::make_unique<ProxyEngine>(false, options);
    std::promise<std::uint16_t> listening;
    auto ready = listening.get_future();
    engine_->onListening = [&listening](std::uint16_t p) { listening.set_value(p); };
    engine_->onFailure = [](const std::exception& error) { ADD_FAILURE() << error.what(); };
    engine_->start(0, false);
    ASSERT_EQ(ready.wait_for(20s), std::future_status::ready);
    proxyPort_ = ready.get();
    engine_->onListening = nullptr;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!engine_->isCaptureReady() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(engine_->isCaptureReady());
  }

  std::vector<std::string> curlArgs(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy",
                                  "",     "-x",  "http://127.0.0.1:" + std::to_string(proxyPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The finished row of the exchange with this path (bounded wait).
  std::optional<Transaction> row(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        auto store = CaptureStore::open(CaptureStore::Role::reader);
        for (auto& row : store->fetchAll(1000)) {
          if (row.path == path && row.state != Transaction::State::active) return row;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  wirelark::testing::TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<ProxyEngine> engine_;
  std::uint16_t proxyPort_ = 0;
};

// Runs curl until its own time limit while sampling the engine's memory; returns curl's output
// and the highest resident size seen.
struct MeteredRun {
  wirelark::testing::ToolOutput curl;
  std::int64_t peakResident = 0;
};

MeteredRun runMetered(const std::vector<std::string>& argv) {
  auto run =
      std::async(std::launch::async, [argv] { return wirelark::testing::runTool(argv, "", 60s); });
  MeteredRun metered;
  while (run.wait_for(100ms) != std::future_status::ready) {
    metered.peakResident = std::max(metered.peakResident, residentBytes());
  }
  metered.curl = run.get();
  return metered;
}

// The numbers curl's -w printed after "RESULT".
std::vector<double> curlResult(const std::string& output) {
  std::vector<double> numbers;
  auto at = output.rfind("RESULT");
  if (at == std::string::npos) return numbers;
  std::istringstream in(output.substr(at + 6));
  for (double n; in >> n;) numbers.push_back(n);
  return numbers;
}

TEST_F(PacedAndWebSocketE2E, AThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat) {
  TestOrigin origin;
  CaptureRules rules;
  rules.networkCondition = NetworkCondition(true, "custom", 1000, 1000, 0, {});
  startEngine(rules);
  std::int64_t before = residentBytes();

  // 50 MB at 125 kB/s would take minutes: curl gives up after a few seconds, which is enough to
  // see both the rate and that the engine does not read ahead of the client.
  constexpr double seconds = 6;
  MeteredRun run = runMetered(
      curlArgs({"-o", "/dev/null", "--max-time", "6", "-w",
                "\nRESULT %{size_download} %{speed_download}\n", origin.url("/bytes/52428800")}));
  auto result = curlResult(run.curl.output);
  ASSERT_EQ(result.size(), 2u) << run.curl.output;
  double downloaded = result[0];
  double speed = result[1];
  std::cout << "[ throttled ] " << downloaded << " bytes at " << speed << " bytes/s\n";
  EXPECT_GT(downloaded, 0) << run.curl.output;
  // 125,000 bytes a second and one read of head start; never more, however fast the machine.
  EXPECT_LE(downloaded, 125000 * seconds + 262144);
  EXPECT_LE(speed, 125000 * 1.25);
  // The origin could have handed over all 50 MB at once: the engine held a bounded window.
  EXPECT_LT(run.peakResident - before, 16 << 20)
      << "grew from " << before << " to " << run.peakResident;
}

TEST_F(PacedAndWebSocketE2E, AThousandKbitUploadKeepsTheEngineFlat) {
  TestOrigin origin;
  CaptureRules rules;
  rules.networkCondition = NetworkCondition(true, "custom", 1000, 1000, 0, {});
  startEngine(rules);
  auto upload = temp_.path() / "upload.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (int i = 0; i < 50; ++i) out << block;
  }
  std::int64_t before = residentBytes();
  MeteredRun run = runMetered(
      curlArgs({"-o", "/dev/null", "--max-time", "6", "-H", "Expect:", "-T", upload.string(), "-w",
                "\nRESULT %{size_upload}\n", origin.url("/upload")}));
  auto result = curlResult(run.curl.output);
  ASSERT_EQ(result.size(), 1u) << run.curl.output;
  std::cout << "[ throttled ] curl handed over " << result[0] << " bytes\n";
  // curl never finishes: the origin is fed at 125 kB/s and the engine takes no more from curl
  // than it can pass on.
  EXPECT_NE(run.curl.status, 0) << run.curl.output;
  EXPECT_LT(run.peakResident - before, 16 << 20)
      << "grew from " << before << " to " << run.peakResident;
}

TEST_F(PacedAndWebSocketE2E, LatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody) {
  TestOrigin origin;
  CaptureRules rules;
  // No bandwidth limit, a second each way.
  rules.networkCondition = NetworkCondition(true, "custom", 0, 0, 2000, {});
  startEngine(rules);
  auto started = std::chrono::steady_clock::now();
  // A megabyte crosses the relay in many reads, at most a window of them on their way at once:
  // a few seconds at a second of delay. Were the delay added read after read instead, it would
  // take well over the time curl is given.
  auto result = wirelark::testing::runTool(
      curlArgs({"-o", "/dev/null", "--max-time", "15", "-w", "\nRESULT %{size_download}\n",
                origin.url("/bytes/1048576")}),
      "", 60s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(curlResult(result.output), std::vector<double>{1048576});
  // The request waited a second on its way out and the answer a second on its way back.
  EXPECT_GE(elapsed, 2s);
}

TEST_F(PacedAndWebSocketE2E, ADeflatedWebSocketEchoIsRecordedAsReadableJSONLines) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto probe = wirelark::testing::runTool({"/usr/bin/python3", "-c", "import websockets"});
  if (probe.status != 0) GTEST_SKIP() << "python3-websockets is not installed";
  startEngine(CaptureRules{});

  constexpr int messages = 5;
  auto run = wirelark::testing::runTool(
      {"/usr/bin/python3", std::string(WIRELARK_SOURCE_DIR) + "/tests/core/websocket_echo.py",
       std::to_string(proxyPort_), std::to_string(messages)},
      "", 60s);
  ASSERT_EQ(run.status, 0) << run.output;
  auto report = nlohmann::json::parse(run.output.substr(run.output.rfind("{\"originPort\"")));
  // Both ends agreed on permessage-deflate through the proxy: the bytes it relayed were untouched.
  EXPECT_EQ(report["extensions"]["client"], nlohmann::json::array({"permessage-deflate"}));
  EXPECT_EQ(report["extensions"]["origin"], nlohmann::json::array({"permessage-deflate"}));

  auto exchange = row("/chat");
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->statusCode, 101);
  ASSERT_TRUE(exchange->webSocketFrames);
  auto store = CaptureStore::open(CaptureStore::Role::reader);
  auto frames = BodyFiles::read(*exchange->webSocketFrames, store->bodiesDirectory());
  ASSERT_TRUE(frames);

  std::vector<std::string> fromClient;
  std::vector<std::string> fromOrigin;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    auto frame = nlohmann::json::parse(line);
    if (frame["opcode"] != "text") continue;
    // Readable: the inflated text itself, not Base64 of compressed bytes.
    EXPECT_EQ(frame["binary"], false) << line;
    EXPECT_EQ(frame["truncated"], false) << line;
    std::string payload = frame["payload"];
    EXPECT_EQ(frame["size"], payload.size()) << line;
    (frame["fromClient"] == true ? fromClient : fromOrigin).push_back(payload);
  }
  std::vector<std::string> sent = report["texts"];
  EXPECT_EQ(fromClient, sent);
  EXPECT_EQ(fromOrigin, sent);
}

}  // namespace
}  // namespace wirelark
