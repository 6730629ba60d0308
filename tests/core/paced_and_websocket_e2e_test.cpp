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

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/test_origin.h"
#include "core/fixtures/tls_test_origin.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::TestOrigin;

using wirelark::testing::residentBytes;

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

// The origins' own CA for the HTTPS cases, trusted by the engine through SSL_CERT_FILE.
const RootCA& originCA() {
  static const RootCA ca = RootCA::generate();
  return ca;
}

CaptureRules throttled(int kbps, int latencyMs) {
  CaptureRules rules;
  rules.networkCondition = NetworkCondition(true, "custom", kbps, kbps, latencyMs, {});
  return rules;
}

// Each paced behaviour is checked the same way over plain HTTP (the TCP relay) and over HTTPS
// decrypted by the TLS relay; a target is curl's arguments naming the URL.
class PacedAndWebSocketE2E : public wirelark::testing::EngineE2ETest {
 protected:
  // An HTTPS origin whose certificate the engine trusts and curl does not: curl succeeds only
  // through our own leaf, so the TLS relay, not a blind tunnel, carried the bytes.
  std::vector<std::string> startWithTLSOrigin(const CaptureRules& rules, const std::string& path) {
    static const LeafIssuer issuer(originCA());
    tlsOrigin_.emplace(issuer.issue("localhost", 30));
    auto trust = temp_.path() / "origin-ca.pem";
    wirelark::testing::writeFile(trust, originCA().certificatePEM());
    trust_.emplace("SSL_CERT_FILE", trust.string());
    startEngine(rules, true);
    return {"--cacert", ourRoot().string(),
            "https://localhost:" + std::to_string(tlsOrigin_->port()) + path};
  }

  void expectDownloadTricklesAtItsRate(std::vector<std::string> target) {
    std::int64_t before = residentBytes();
    // 50 MB at 125 kB/s would take minutes: curl gives up after a few seconds, which is enough
    // to see both the rate and that the engine does not read ahead of the client.
    constexpr double seconds = 6;
    std::vector<std::string> args{"-o",         "/dev/null",
                                  "--max-time", "6",
                                  "-w",         "\nRESULT %{size_download} %{speed_download}\n"};
    args.insert(args.end(), target.begin(), target.end());
    MeteredRun run = runMetered(curlArgs(args));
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
    if (wirelark::testing::residentBoundApplies(
            "engine growth while downloading", std::max<std::int64_t>(run.peakResident - before, 0),
            16 << 20)) {
      EXPECT_LT(run.peakResident - before, 16 << 20)
          << "grew from " << before << " to " << run.peakResident;
    }
  }

  void expectUploadKeepsTheEngineFlat(std::vector<std::string> target) {
    auto upload = temp_.path() / "upload.bin";
    {
      std::ofstream out(upload, std::ios::binary);
      std::string block(1 << 20, 'u');
      for (int i = 0; i < 50; ++i) out << block;
    }
    std::int64_t before = residentBytes();
    std::vector<std::string> args{
        "-o",      "/dev/null", "--max-time",    "6",  "-H",
        "Expect:", "-T",        upload.string(), "-w", "\nRESULT %{size_upload}\n"};
    args.insert(args.end(), target.begin(), target.end());
    MeteredRun run = runMetered(curlArgs(args));
    auto result = curlResult(run.curl.output);
    ASSERT_EQ(result.size(), 1u) << run.curl.output;
    std::cout << "[ throttled ] curl handed over " << result[0] << " bytes\n";
    // curl never finishes: the origin is fed at 125 kB/s and the engine takes no more from curl
    // than it can pass on.
    EXPECT_NE(run.curl.status, 0) << run.curl.output;
    EXPECT_GT(result[0], 0) << run.curl.output;
    if (wirelark::testing::residentBoundApplies(
            "engine growth while uploading", std::max<std::int64_t>(run.peakResident - before, 0),
            16 << 20)) {
      EXPECT_LT(run.peakResident - before, 16 << 20)
          << "grew from " << before << " to " << run.peakResident;
    }
  }

  // With a second of delay each way and no bandwidth limit.
  void expectEachChunkDelayedOnce(std::vector<std::string> target) {
    auto started = std::chrono::steady_clock::now();
    // A megabyte crosses the relay in many reads, at most a window of them on their way at
    // once: a few seconds at a second of delay. Were the delay added read after read instead,
    // it would take well over the time curl is given; were the close not held for the chunks
    // still paced, the body would arrive cut short.
    std::vector<std::string> args{"-o", "/dev/null", "--max-time",
                                  "15", "-w",        "\nRESULT %{size_download}\n"};
    args.insert(args.end(), target.begin(), target.end());
    auto result = wirelark::testing::runTool(curlArgs(args), "", 60s);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(curlResult(result.output), std::vector<double>{1048576});
    // The request waited a second on its way out and the answer a second on its way back.
    EXPECT_GE(elapsed, 2s);
  }

  std::optional<wirelark::testing::TLSTestOrigin> tlsOrigin_;
  std::optional<wirelark::testing::ScopedEnv> trust_;
};

TEST_F(PacedAndWebSocketE2E, AThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat) {
  TestOrigin origin;
  startEngine(throttled(1000, 0));
  expectDownloadTricklesAtItsRate({origin.url("/bytes/52428800")});
}

TEST_F(PacedAndWebSocketE2E, AThousandKbitUploadKeepsTheEngineFlat) {
  TestOrigin origin;
  startEngine(throttled(1000, 0));
  expectUploadKeepsTheEngineFlat({origin.url("/upload")});
}

TEST_F(PacedAndWebSocketE2E, LatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody) {
  TestOrigin origin;
  startEngine(throttled(0, 2000));
  expectEachChunkDelayedOnce({origin.url("/bytes/1048576")});
}

TEST_F(PacedAndWebSocketE2E, OverTLSAThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat) {
  expectDownloadTricklesAtItsRate(startWithTLSOrigin(throttled(1000, 0), "/bytes/52428800"));
}

TEST_F(PacedAndWebSocketE2E, OverTLSAThousandKbitUploadKeepsTheEngineFlat) {
  expectUploadKeepsTheEngineFlat(startWithTLSOrigin(throttled(1000, 0), "/upload"));
}

TEST_F(PacedAndWebSocketE2E, OverTLSLatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody) {
  expectEachChunkDelayedOnce(startWithTLSOrigin(throttled(0, 2000), "/bytes/1048576"));
  // Decrypted and recorded whole, not relayed blind.
  auto recorded = row("/bytes/1048576");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->scheme, "https");
  EXPECT_EQ(recorded->state, Transaction::State::completed);
  EXPECT_EQ(recorded->responseBodySize, 1048576);
}

TEST_F(PacedAndWebSocketE2E, ADeflatedWebSocketEchoIsRecordedAsReadableJSONLines) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto probe = wirelark::testing::runTool({"/usr/bin/python3", "-c", "import websockets"});
  if (probe.status != 0) GTEST_SKIP() << "python3-websockets is not installed";
  startEngine(CaptureRules{});

  constexpr int messages = 5;
  auto run = wirelark::testing::runTool(
      {"/usr/bin/python3",
       std::string(wirelark::testing::sourceDirectory()) + "/tests/core/fixtures/websocket_echo.py",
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
