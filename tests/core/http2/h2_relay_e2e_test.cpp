// HTTP/2 interception end to end: curl and openssl through the in-process engine to nghttpd (an
// HTTP/2-only origin) and to an HTTP/1.1-only origin, both with certificates from a test CA of the
// test's own, trusted through SSL_CERT_FILE; what the client received and the rows recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/tls_test_origin.h"
#include "core/proxy_engine.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "shared/base/diag_log.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

// AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define H2_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define H2_E2E_ASAN 1
#endif
#endif

namespace wirelark {
namespace {

using namespace std::chrono_literals;

#ifdef H2_E2E_ASAN
constexpr bool residentSizeMeaningful = false;
#else
constexpr bool residentSizeMeaningful = true;
#endif

const RootCA& originCA() {
  static const RootCA ca = RootCA::generate();
  return ca;
}

// The resident set of this process (the engine runs in it), in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Peak of the resident set while it runs.
class RSSWatch {
 public:
  RSSWatch()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), residentKiB());
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RSSWatch() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

class H2RelayE2E : public testing::EngineE2ETest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/nghttpd")) {
      GTEST_SKIP() << "nghttpd missing: bash scripts/install-deps.sh (nghttp2-server)";
    }
    EngineE2ETest::SetUp();
    trustOrigins(originCA().certificatePEM());
    www_ = temp_.path() / "www";
    std::filesystem::create_directories(www_);
  }

  void TearDown() override {
    nghttpd_.reset();
    EngineE2ETest::TearDown();
  }

  // Every engine here intercepts.
  void startEngine(const CaptureRules& rules = {}) { EngineE2ETest::startEngine(rules, true); }

  // nghttpd serving `www_` on 127.0.0.1 with a leaf for localhost from the origin CA.
  void startNghttpd() {
    static const LeafIssuer issuer(originCA());
    auto leaf = issuer.issue("localhost", 30);
    auto key = temp_.path() / "origin-key.pem";
    auto cert = temp_.path() / "origin-cert.pem";
    testing::writeFile(key, leaf.privateKeyPEM());
    testing::writeFile(cert, leaf.certificatePEM());
    originPort_ = testing::freeLoopbackPort();
    nghttpd_ = std::make_unique<testing::BackgroundTool>(
        std::vector<std::string>{"/usr/sbin/nghttpd", "--address=127.0.0.1", "-d", www_.string(),
                                 std::to_string(originPort_), key.string(), cert.string()},
        temp_.path() / "nghttpd.log");
    ASSERT_TRUE(testing::waitForListener(originPort_, 20s));
  }

  std::string url(std::uint16_t port, const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
  }

  // curl trusting our root, with a limit for the large transfers.
  testing::ToolOutput curl(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), {"--cacert", ourRoot_.string()});
    return EngineE2ETest::curl(std::move(args), limit);
  }

  std::vector<Transaction> rowsWhen(std::size_t count) {
    return EngineE2ETest::rowsWhen([count](const auto& rows) { return allEnded(rows, count); },
                                   30s);
  }

  std::filesystem::path www_;
  std::unique_ptr<testing::BackgroundTool> nghttpd_;
  std::uint16_t originPort_ = 0;
};

TEST_F(H2RelayE2E, ParallelStreamsShareOneConnectionAndEachIsARowOfItsOwn) {
  testing::writeFile(www_ / "a", "alpha body");
  testing::writeFile(www_ / "b", "bravo body");
  startNghttpd();
  startEngine();
  // Without --parallel-immediate curl waits to multiplex the second transfer on the first one's
  // connection.
  auto got =
      curl({"--http2", "--parallel", "--no-progress-meter", "-w",
            "\n%{http_version} %{num_connects}\n", url(originPort_, "/a"), url(originPort_, "/b")});
  ASSERT_EQ(got.status, 0) << got.output << DiagLog::read();
  EXPECT_NE(got.output.find("alpha body"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("bravo body"), std::string::npos) << got.output;
  // Both transfers spoke HTTP/2 and only one of them had to connect.
  EXPECT_NE(got.output.find("2 1"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("2 0"), std::string::npos) << got.output;

  auto rows = rowsWhen(2);
  ASSERT_EQ(rows.size(), 2u) << DiagLog::read();
  for (const auto& row : rows) {
    EXPECT_EQ(row.httpVersion, "2");
    EXPECT_EQ(row.scheme, "https");
    EXPECT_EQ(row.statusCode, 200);
    EXPECT_EQ(row.state, Transaction::State::completed);
    ASSERT_TRUE(row.responseBody);
    EXPECT_EQ(testing::readFile(root_ / "bodies" / row.responseBody->fileName),
              row.path == "/a" ? "alpha body" : "bravo body");
  }
}

TEST_F(H2RelayE2E, ClientIsOfferedH2WithOurLeaf) {
  startNghttpd();
  startEngine();
  auto shown = testing::runTool(
      {"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(proxyPort_), "-connect",
       "localhost:" + std::to_string(originPort_), "-servername", "localhost", "-alpn",
       "h2,http/1.1", "-CAfile", ourRoot_.string(), "-verify_return_error"},
      "", 30s);
  EXPECT_NE(shown.output.find("ALPN protocol: h2"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("i:CN = Wirelark CA"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("Verify return code: 0 (ok)"), std::string::npos) << shown.output;
}

TEST_F(H2RelayE2E, HTTP1OnlyOriginAndRewriteHostsSpeakHTTP1) {
  testing::TLSTestOrigin http1Origin(LeafIssuer(originCA()).issue("localhost", 30));
  CaptureRules rules;
  startEngine(rules);
  auto plain = curl({"--http2", "-w", "\n%{http_version}", url(http1Origin.port(), "/one")});
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "hello over tls\n1.1");

  // A host with a rewrite rule is never offered HTTP/2, whatever the origin could speak.
  RewriteRule rewrite;
  rewrite.id = "tag";
  rewrite.name = "tag";
  rewrite.pattern = "localhost";
  RewriteAction action;
  action.id = "a";
  action.phase = RewritePhase::response;
  action.name = "x-tag";
  action.value = "1";
  rewrite.actions.push_back(action);
  rules.rewriteRules.push_back(rewrite);
  RulesStore::save(rules);
  engine_->reloadRules();
  auto rewritten = curl({"--http2", "-w", "\n%{http_version}", url(http1Origin.port(), "/two")});
  ASSERT_EQ(rewritten.status, 0) << rewritten.output;
  EXPECT_TRUE(rewritten.output.ends_with("\n1.1")) << rewritten.output;

  auto rows = rowsWhen(2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.httpVersion, "1.1");
}

// A client that speaks only HTTP/2 (nghttp offers no HTTP/1.1) to an origin that chose HTTP/1.1:
// the client is agreed h2 and its parallel streams cross to the origin one after another through
// the bridge, each answered and recorded on its own.
TEST_F(H2RelayE2E, AnH2OnlyClientReachesAnHTTP1OriginThroughTheBridge) {
  if (!std::filesystem::exists("/usr/bin/nghttp") || !std::filesystem::exists("/usr/bin/socat")) {
    GTEST_SKIP() << "nghttp or socat missing: bash scripts/install-deps.sh";
  }
  testing::TLSTestOrigin http1Origin(LeafIssuer(originCA()).issue("localhost", 30));
  startEngine();
  // nghttp knows no proxies: socat opens the CONNECT tunnel through the engine for it.
  std::uint16_t tunnelPort = testing::freeLoopbackPort();
  testing::BackgroundTool tunnel(
      {"socat", "TCP-LISTEN:" + std::to_string(tunnelPort) + ",bind=127.0.0.1,reuseaddr",
       "PROXY:127.0.0.1:localhost:" + std::to_string(http1Origin.port()) +
           ",proxyport=" + std::to_string(proxyPort_)},
      temp_.path() / "socat.log");
  // socat serves one connection: it is watched listening, not probed by a connection.
  auto listening = [tunnelPort] {
    std::ifstream table("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", tunnelPort);
    std::string line;
    while (std::getline(table, line)) {
      if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !listening() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listening()) << testing::readFile(temp_.path() / "socat.log");

  const std::vector<std::string> paths{"/revalidate", "/one", "/two", "/three"};
  // Four streams at once; the first is a revalidation whose 304 names a length and has no body.
  std::vector<std::string> args{"nghttp", "--stat", "--timeout=30", "-H",
                                "if-none-match: " + std::string(testing::revalidatedTag)};
  for (const auto& path : paths) {
    args.push_back("https://localhost:" + std::to_string(tunnelPort) + path);
  }
  auto got = testing::runTool(args, "", 60s);
  ASSERT_EQ(got.status, 0) << got.output << DiagLog::read();
  // Each of the three answers with a body reached the client.
  std::size_t bodies = 0;
  for (auto at = got.output.find("hello over tls"); at != std::string::npos;
       at = got.output.find("hello over tls", at + 1)) {
    ++bodies;
  }
  EXPECT_EQ(bodies, 3u) << got.output;

  // One origin connection, the requests in the order the streams were opened.
  EXPECT_EQ(http1Origin.handshakes(), 1);
  auto seen = http1Origin.requests();
  ASSERT_EQ(seen.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[i].target, paths[i]);

  auto rows = rowsWhen(paths.size());
  ASSERT_EQ(rows.size(), paths.size()) << DiagLog::read();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.httpVersion, "2");
    EXPECT_EQ(row.state, Transaction::State::completed);
    if (row.path == "/revalidate") {
      EXPECT_EQ(row.statusCode, 304);
      EXPECT_EQ(row.responseBodySize, 0);
      continue;
    }
    EXPECT_EQ(row.statusCode, 200);
    ASSERT_TRUE(row.responseBody);
    EXPECT_EQ(testing::readFile(root_ / "bodies" / row.responseBody->fileName), "hello over tls");
  }
}

// The body the late-ending client sends on its stream `index` (as h2_late_stream_end.py makes it).
std::string lateEndBody(int index, std::size_t size) {
  std::string pattern = "stream " + std::to_string(index) + " body;";
  std::string body;
  while (body.size() < size) body += pattern;
  body.resize(size);
  return body;
}

// Uploads whose answers end before the client ends its streams: the client sends each body whole,
// waits for every answer to end, and only then ends its streams with empty DATA frames carrying
// END_STREAM. Each row still holds its whole request body, once, and the client's ends reach an
// HTTP/2 origin; an HTTP/1.1 origin behind the bridge gets every body, one request after another.
TEST_F(H2RelayE2E, AStreamEndedAfterItsAnswerKeepsItsWholeBodyAndTheEndReachesTheOrigin) {
  if (testing::runTool({"/usr/bin/python3", "-c", "import h2"}).status != 0) {
    GTEST_SKIP() << "python3-h2 missing: bash scripts/install-deps.sh";
  }
  static const LeafIssuer issuer(originCA());
  auto leaf = issuer.issue("localhost", 30);
  auto key = temp_.path() / "origin-key.pem";
  auto cert = temp_.path() / "origin-cert.pem";
  testing::writeFile(key, leaf.privateKeyPEM());
  testing::writeFile(cert, leaf.certificatePEM());
  testing::TLSTestOrigin http1Origin(leaf);
  startEngine();

  struct Case {
    const char* name;
    std::string origin;
    int streams;
    std::size_t bodySize;
  };
  // More than a stream window on the HTTP/2 origin; more than the bridge holds back on the
  // HTTP/1.1 one, so each request goes out (with its length) before its stream ends.
  const std::vector<Case> cases{
      {"http2 origin", "h2:" + cert.string() + ":" + key.string(), 20, 100000},
      {"http1 origin", "port:" + std::to_string(http1Origin.port()), 5, 40000},
  };
  std::size_t rowsSoFar = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto run = testing::runTool(
        {"/usr/bin/python3",
         std::string(testing::sourceDirectory()) + "/tests/core/fixtures/h2_late_stream_end.py",
         std::to_string(proxyPort_), ourRoot_.string(), std::to_string(test.streams),
         std::to_string(test.bodySize), test.origin},
        "", 120s);
    auto at = run.output.rfind("{\"answers\"");
    ASSERT_EQ(run.status, 0) << run.output << DiagLog::read();
    ASSERT_NE(at, std::string::npos) << run.output;
    auto report = nlohmann::json::parse(run.output.substr(at));
    std::string expectedAnswer = "got " + std::to_string(test.bodySize);
    for (const auto& answer : report["answers"]) {
      EXPECT_EQ(answer["status"], "200") << answer;
      EXPECT_EQ(answer["body"], expectedAnswer) << answer;
    }
    if (!report["origin"].is_null()) {
      // Every stream's end was passed on after its answer, with every byte before it.
      ASSERT_EQ(report["origin"].size(), static_cast<std::size_t>(test.streams));
      for (const auto& [path, seen] : report["origin"].items()) {
        EXPECT_EQ(seen["bytes"], test.bodySize) << path;
        EXPECT_EQ(seen["ended"], true) << path << ": the client's END_STREAM never arrived";
      }
    } else {
      auto seen = http1Origin.requests();
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(test.streams));
      for (const auto& request : seen) {
        int index = std::stoi(request.target.substr(request.target.rfind('/') + 1));
        EXPECT_EQ(request.body, lateEndBody(index, test.bodySize)) << request.target;
      }
    }

    // One row per stream, each final once and with its whole body in the capture store.
    rowsSoFar += static_cast<std::size_t>(test.streams);
    auto rows = rowsWhen(rowsSoFar);
    ASSERT_EQ(rows.size(), rowsSoFar) << DiagLog::read();
    // This case's rows are the newest.
    std::sort(rows.begin(), rows.end(),
              [](const Transaction& a, const Transaction& b) { return a.seq < b.seq; });
    auto store = CaptureStore::open(CaptureStore::Role::reader);
    std::set<std::string> paths;
    for (std::size_t i = rowsSoFar - static_cast<std::size_t>(test.streams); i < rows.size(); ++i) {
      const Transaction& row = rows[i];
      SCOPED_TRACE(row.path);
      EXPECT_TRUE(paths.insert(row.path).second) << "a second row for the stream";
      EXPECT_EQ(row.method, "POST");
      EXPECT_EQ(row.httpVersion, "2");
      EXPECT_EQ(row.statusCode, 200);
      EXPECT_EQ(row.state, Transaction::State::completed);
      EXPECT_EQ(row.stateDetail, std::nullopt);
      EXPECT_EQ(row.requestBodySize, static_cast<std::int64_t>(test.bodySize));
      ASSERT_TRUE(row.requestBody) << "no request body file";
      int index = std::stoi(row.path.substr(row.path.rfind('/') + 1));
      EXPECT_EQ(BodyFiles::read(*row.requestBody, store->bodiesDirectory()),
                lateEndBody(index, test.bodySize));
      ASSERT_TRUE(row.responseBody);
      EXPECT_EQ(BodyFiles::read(*row.responseBody, store->bodiesDirectory()), expectedAnswer);
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(test.streams));
  }
}

// A transfer slow enough to be underway when the rules change; `args` names the client's trust
// and the URL. Returns once its first bytes have arrived; `get` is curl's outcome.
struct SlowTransfer {
  std::filesystem::path file;
  std::future<testing::ToolOutput> outcome;
};

std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

class H2ReloadE2E : public H2RelayE2E {
 protected:
  // Far more than curl reads before its time-out at its rate (and than the socket buffers between
  // origin and client hold), so the transfer cannot end whole. A sparse file: no disk is written.
  static constexpr std::uintmax_t bodySize = std::uintmax_t{1} << 30;

  void SetUp() override {
    H2RelayE2E::SetUp();
    if (IsSkipped()) return;
    { std::ofstream(www_ / "big"); }
    std::filesystem::resize_file(www_ / "big", bodySize);
    startNghttpd();
  }

  // curl fetching /big at 2 MiB/s over HTTP/2, trusting `trust`; returns once bytes have arrived,
  // so the connection is in the relay table. What the buffers hold when the connection closes
  // still drains at that rate.
  SlowTransfer startSlowTransfer(const std::filesystem::path& trust) {
    SlowTransfer transfer{temp_.path() / "big.out", {}};
    std::vector<std::string> args =
        curlArgs({"--http2", "--cacert", trust.string(), "--limit-rate", "2M", "--max-time", "90",
                  "-o", transfer.file.string(), url(originPort_, "/big")});
    transfer.outcome =
        std::async(std::launch::async, [args] { return testing::runTool(args, "", 120s); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sizeOf(transfer.file) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(sizeOf(transfer.file), 0u) << "the transfer never started";
    return transfer;
  }

  // The reload closed the connection: curl failed at once rather than at its own time-out.
  void expectClosedByTheReload(SlowTransfer& transfer, const std::string& line) {
    ASSERT_EQ(transfer.outcome.wait_for(100s), std::future_status::ready);
    auto got = transfer.outcome.get();
    EXPECT_NE(got.status, 0) << got.output;
    EXPECT_NE(got.status, 28) << "curl ran into its own time-out: " << got.output;
    EXPECT_LT(sizeOf(transfer.file), bodySize);
    // The diagnostics log may be written behind the close.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (DiagLog::read().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(DiagLog::read().find(line), std::string::npos) << DiagLog::read();
  }
};

TEST_F(H2ReloadE2E, ARulesReloadClosesABlindTunnelToAHostNowDecrypted) {
  CaptureRules rules;
  rules.sslProxyingAll = false;
  startEngine(rules);
  // Not decrypted: the client talks TLS to the origin itself and trusts the origin's CA.
  auto transfer = startSlowTransfer(originTrust());
  rules.sslProxyingAll = true;
  RulesStore::save(rules);
  engine_->reloadRules();
  expectClosedByTheReload(transfer, "closing localhost: now decrypted");
}

TEST_F(H2ReloadE2E, ARulesReloadClosesAnHTTP2SessionWhoseHostNowNeedsHTTP1) {
  CaptureRules rules;
  startEngine(rules);
  auto transfer = startSlowTransfer(ourRoot());
  // A rewrite rule for the host: its messages must be read as HTTP/1.1 from now on.
  RewriteRule rewrite;
  rewrite.id = "tag";
  rewrite.name = "tag";
  rewrite.pattern = "localhost";
  RewriteAction action;
  action.id = "a";
  action.phase = RewritePhase::response;
  action.name = "x-tag";
  action.value = "1";
  rewrite.actions.push_back(action);
  rules.rewriteRules.push_back(rewrite);
  RulesStore::save(rules);
  engine_->reloadRules();
  expectClosedByTheReload(transfer, "closing localhost: rules now need HTTP/1.1");
}

// The other roads a reload changes for a connection that stays open: each closes the transfer
// under way, so that the client's next connection takes the new road.
TEST_F(H2ReloadE2E, ARulesReloadClosesTheConnectionsItWouldNowRouteDifferently) {
  CaptureRules blind;
  blind.sslProxyingAll = false;
  CaptureRules decrypted;
  CaptureRules elsewhere;
  elsewhere.allowList = {"elsewhere.test"};
  CaptureRules blocked = blind;
  blocked.blockList = {"localhost"};
  struct Case {
    std::string name;
    CaptureRules before, after;
    bool decryptedBefore;
    std::string line;
  };
  std::vector<Case> cases{
      {"a tunnel to a host now blocked", blind, blocked, false, "closing localhost: now blocked"},
      {"a decrypted session to a host no longer decrypted", decrypted, blind, true,
       "closing localhost: no longer decrypted"},
      {"a decrypted session to a host the allow list now leaves out", decrypted, elsewhere, true,
       "closing localhost: no longer decrypted"},
      {"a tunnel the allow list kept blind, to a host now decrypted", elsewhere, decrypted, false,
       "closing localhost: now decrypted"},
  };
  auto count = [](const std::string& line) {
    std::string log = DiagLog::read();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  startEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulesStore::save(c.before);
    engine_->reloadRules();
    std::filesystem::remove(temp_.path() / "big.out");
    std::size_t linesBefore = count(c.line);
    // A blind tunnel's client talks TLS to the origin itself and trusts the origin's CA.
    auto transfer = startSlowTransfer(c.decryptedBefore ? ourRoot() : originTrust());
    RulesStore::save(c.after);
    engine_->reloadRules();
    ASSERT_EQ(transfer.outcome.wait_for(100s), std::future_status::ready);
    auto got = transfer.outcome.get();
    EXPECT_NE(got.status, 0) << got.output;
    EXPECT_NE(got.status, 28) << "curl ran into its own time-out: " << got.output;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(c.line) == linesBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(count(c.line), linesBefore) << DiagLog::read();
  }
}

TEST_F(H2RelayE2E, HundredConcurrentStreamsOfOneMegabyteArriveIntactWithBoundedMemory) {
  std::string megabyte(1 << 20, '\0');
  for (std::size_t i = 0; i < megabyte.size(); ++i) {
    megabyte[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  }
  testing::writeFile(www_ / "mb", megabyte);
  startNghttpd();
  startEngine();
  engine_->setCaptureEnabled(false);  // the relays alone; capture has tests of its own

  auto out = temp_.path() / "out";
  std::filesystem::create_directories(out);
  std::vector<std::string> args{"--http2", "--parallel", "--no-progress-meter", "--parallel-max",
                                "100",     "-w",         "%{num_connects}\n"};
  for (int i = 0; i < 100; ++i) {
    args.push_back("-o");
    args.push_back((out / std::to_string(i)).string());
    args.push_back(url(originPort_, "/mb?n=" + std::to_string(i)));
  }
  long before = residentKiB();
  testing::ToolOutput got;
  long peak = 0;
  {
    RSSWatch watch;
    got = curl(args, 300s);
    peak = watch.peak();
  }
  ASSERT_EQ(got.status, 0) << got.output;
  // One connection carried the hundred streams.
  EXPECT_EQ(std::count(got.output.begin(), got.output.end(), '1'), 1) << got.output;
  std::cout << "resident KiB before " << before << ", peak " << peak << "\n";
  auto expected = testing::runTool({"sha256sum", (www_ / "mb").string()}).output.substr(0, 64);
  for (int i = 0; i < 100; ++i) {
    auto sum = testing::runTool({"sha256sum", (out / std::to_string(i)).string()}).output;
    EXPECT_EQ(sum.substr(0, 64), expected) << "stream " << i;
  }
  // 100 MB went through; each stream holds at most its windows, so the engine's growth stays far
  // below the payload.
  if (residentSizeMeaningful) {
    EXPECT_LT(peak - before, 48 * 1024) << "KiB before " << before << ", peak " << peak;
  }
}

}  // namespace
}  // namespace wirelark
