// The tunnel engine end to end: a client in a network namespace of its own whose default route
// and resolver are a TUN device, the test tunnel host (and so the engine) in a second namespace
// that reaches origin.test in a third one over a veth pair. Only these namespaces are used; they
// are removed even when a test fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/memory/memory_guard.h"
#include "core/tunnel_engine.h"
#include "persistence/capture_store.h"
#include "shared/base/shared_storage.h"
#include "shared/base/unique_fd.h"
#include "shared/documents/tunnel_status.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTool;
using testing::runTool;
using testing::ToolOutput;

// Builds three network namespaces around a real tunnel host process and checks, from the client
// namespace, the traffic, captures and control replies that come out of the engine. SetUpTestSuite
// runs once: it makes a test CA and leaf certificate, starts HTTP, TLS and UDP echo origins, saves
// capture rules, starts the host and moves its TUN device into the client namespace behind a
// default route. An unsuitable machine sets skip_, so every test skips, while later set-up
// failures set setupFailure_, so every test fails in SetUp. All tests share one network and one
// host, and reach the engine through inClient, control() and the capture store under root_.
// kSuffix keeps device names to at most five digits after their prefix, within the kernel's
// 15-character interface-name limit.
const std::string kSuffix = std::to_string(::getpid() % 100000);

// Runs the shell builtin through sh, so the exit status is 0 only when the name resolves to a
// command.
bool hasTool(const std::string& name) {
  return runTool({"sh", "-c", "command -v " + name}, {}, 10s).status == 0;
}

// Returns whatever the file holds at the moment of the call, so it can be polled while another
// process is still writing.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 50 ms and tries once more after the deadline. The 60 s default allows for slow
// process start-up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The three namespaces, the veth pair and the per-namespace /etc files; all removed on
// destruction, and leftovers of a killed run (whose process is gone) removed first.
class TunnelNetwork {
 public:
  // Each failed step returns early and leaves ok_ false, but the destructor still deletes whatever
  // was made.
  TunnelNetwork() {
    removeStale();
    // Deleting first clears any namespace left with this process's name. That delete's failure is
    // ignored, but a failed add stops the build.
    for (const std::string& ns : {client, engine, origin}) {
      runTool({"ip", "netns", "del", ns}, {}, 10s);
      if (runTool({"ip", "netns", "add", ns}, {}, 10s).status != 0) return;
      run(ns, {"ip", "link", "set", "lo", "up"});
    }
    const std::string engineSide = "wlve" + kSuffix;
    const std::string originSide = "wlvo" + kSuffix;
    if (runTool({"ip", "link", "add", engineSide, "type", "veth", "peer", "name", originSide}, {},
                10s)
            .status != 0) {
      return;
    }
    runTool({"ip", "link", "set", engineSide, "netns", engine}, {}, 10s);
    runTool({"ip", "link", "set", originSide, "netns", origin}, {}, 10s);
    run(engine, {"ip", "addr", "add", "10.77.0.1/24", "dev", engineSide});
    run(engine, {"ip", "link", "set", engineSide, "up"});
    run(origin, {"ip", "addr", "add", "10.77.0.2/24", "dev", originSide});
    run(origin, {"ip", "link", "set", originSide, "up"});
    std::filesystem::create_directories(etc(engine));
    std::ofstream(etc(engine) / "hosts") << "127.0.0.1 localhost\n10.77.0.2 origin.test\n";
    std::filesystem::create_directories(etc(client));
    std::ofstream(etc(client) / "resolv.conf") << "nameserver 10.55.0.1\n";
    std::ofstream(etc(client) / "hosts") << "127.0.0.1 localhost\n";
    ok_ = true;
  }
  // Deleting a namespace also destroys the veth end inside it and so its peer. Directory removal
  // errors are ignored.
  ~TunnelNetwork() {
    for (const std::string& ns : {client, engine, origin}) {
      runTool({"ip", "netns", "del", ns}, {}, 10s);
      std::error_code ignored;
      std::filesystem::remove_all(etc(ns), ignored);
    }
  }
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  bool ok() const { return ok_; }
  static ToolOutput run(const std::string& ns, std::vector<std::string> argv,
                        std::chrono::seconds limit = 60s) {
    return runTool(exec(ns, std::move(argv)), {}, limit);
  }
  // Prepends "ip netns exec <ns>" so the command runs inside that namespace.
  static std::vector<std::string> exec(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

  const std::string client = "wltc-" + std::to_string(::getpid());
  const std::string engine = "wlte-" + std::to_string(::getpid());
  const std::string origin = "wlto-" + std::to_string(::getpid());

 private:
  static std::filesystem::path etc(const std::string& ns) { return "/etc/netns/" + ns; }
  // Lines look like "wlte-4242 (id: 3)". The name is cut at the first space and must start with
  // "wlt" and have '-' at index 4, which matches the wltc-, wlte- and wlto- names. What follows
  // the dash is a pid, and when /proc/<pid> is absent the namespace belonged to a dead run and is
  // removed.
  static void removeStale() {
    std::istringstream lines(runTool({"ip", "netns", "list"}, {}, 10s).output);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind("wlt", 0) != 0 || name.size() < 6 || name[4] != '-') continue;
      const std::string pid = name.substr(5);
      if (pid.empty() || std::filesystem::exists("/proc/" + pid)) continue;
      runTool({"ip", "netns", "del", name}, {}, 10s);
      std::error_code ignored;
      std::filesystem::remove_all(etc(name), ignored);
    }
  }
  bool ok_ = false;
};

class TunnelEngineE2E : public ::testing::Test {
 protected:
  // Anything missing from the machine sets skip_ and returns, leaving the rest of the fixture
  // unbuilt.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip_ = "needs root and /dev/net/tun";
      return;
    }
    for (const char* tool : {"ip", "python3", "curl", "dig", "socat", "openssl", "sha256sum"}) {
      if (!hasTool(tool)) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    dir_ = std::make_unique<testing::TempDir>();
    net_ = std::make_unique<TunnelNetwork>();
    if (!net_->ok()) {
      skip_ = "could not build the namespaces";
      return;
    }
    const auto& d = dir_->path();
    // The origin's TLS: a CA of the test's own, which the engine trusts through SSL_CERT_FILE.
    std::ofstream(d / "leaf.ext") << "subjectAltName=DNS:origin.test\n";
    // First a self-signed CA, then a leaf key and request for origin.test, then the leaf signed by
    // that CA with the subjectAltName from leaf.ext.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-keyout", (d / "ca.key").string(), "-out",
                                   (d / "ca.pem").string(), "-subj", "/CN=Tunnel Test CA", "-days",
                                   "2"},
          {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "leaf.key").string(),
           "-out", (d / "leaf.csr").string(), "-subj", "/CN=origin.test"},
          {"openssl", "x509", "-req", "-in", (d / "leaf.csr").string(), "-CA",
           (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
           (d / "leaf.pem").string(), "-days", "2", "-extfile", (d / "leaf.ext").string()}}) {
      const auto made = runTool(command, {}, 60s);
      if (made.status != 0) {
        skip_ = "openssl failed: " + made.output;
        return;
      }
    }
    std::filesystem::create_directories(d / "www");
    // 52428800 bytes (50 × 1024 × 1024) of random data for the transfer test, and a file holding
    // "small\n" for the quick requests.
    runTool({"sh", "-c",
             "head -c 52428800 /dev/urandom > " + (d / "www" / "big").string() +
                 " && echo small > " + (d / "www" / "small").string()},
            {}, 60s);
    origins_.push_back(std::make_unique<BackgroundTool>(
        TunnelNetwork::exec(net_->origin,
                            {testing::pythonExecutable(), "-m", "http.server", "8080", "--bind",
                             "10.77.0.2", "--directory", (d / "www").string()}),
        d / "http.log"));
    // With -www, s_server answers any GET over TLS with a status page, so a request for /decrypted
    // succeeds.
    origins_.push_back(std::make_unique<BackgroundTool>(
        TunnelNetwork::exec(net_->origin,
                            {"openssl", "s_server", "-quiet", "-accept", "8443", "-4", "-cert",
                             (d / "leaf.pem").string(), "-key", (d / "leaf.key").string(), "-www"}),
        d / "tls.log"));
    // Each socat forks a child per peer that echoes back with cat. Port 443 has a listener too, so
    // a missing echo there shows the engine dropped the datagram.
    for (const char* port : {"7777", "443"}) {
      origins_.push_back(std::make_unique<BackgroundTool>(
          TunnelNetwork::exec(
              net_->origin,
              {"socat", std::string("UDP4-RECVFROM:") + port + ",fork", "SYSTEM:cat"}),
          d / (std::string("udp") + port + ".log")));
    }

    // Wait for the origins (from the engine's namespace, as the engine reaches them).
    for (const char* url : {"http://10.77.0.2:8080/small", "https://10.77.0.2:8443/"}) {
      // -k skips certificate checks because this only probes whether the TLS origin accepts
      // connections.
      const bool up = eventually([&] {
        return TunnelNetwork::run(net_->engine,
                                  {"curl", "-sk", "-o", "/dev/null", "--max-time", "5", url}, 10s)
                   .status == 0;
      });
      if (!up) {
        setupFailure_ = std::string("the origin did not come up: ") + url;
        return;
      }
    }

    // Rules: only origin.test is decrypted.
    root_ = d / "Wirelark";
    std::filesystem::create_directories(root_);
    SharedStorage::setRoot(root_);
    CaptureRules rules;
    rules.sslProxyingAll = false;
    rules.sslProxyingList = {"origin.test"};
    RulesStore::save(rules);

    const std::string tun = "wltun" + kSuffix;
    const std::string host =
        std::string(wirelark::testing::binaryDirectory()) + "/tests/wirelark_tunnel_host";
    // SSL_CERT_FILE makes the host trust the test CA when it connects to the TLS origin. The
    // engine writes its own root to root.pem, which tests wait for. The idle time-out of 1000 ms
    // and sweep of 500 ms keep the UDP test short.
    host_ = std::make_unique<BackgroundTool>(
        TunnelNetwork::exec(
            net_->engine,
            {"env", "SSL_CERT_FILE=" + (d / "ca.pem").string(), host, "--tun", tun, "--control",
             (d / "control.sock").string(), "--root", root_.string(), "--root-pem",
             (d / "root.pem").string(), "--udp-idle-ms", "1000", "--sweep-ms", "500"}),
        d / "host.log");
    // The host writes "ready" to its log once up; from here on a failure is reported rather than
    // skipped.
    if (!eventually([&] { return readText(d / "host.log").find("ready") != std::string::npos; })) {
      skip_.clear();
      setupFailure_ = "the tunnel host did not start: " + readText(d / "host.log");
      return;
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "-n", net_->engine, "link", "set", tun, "netns",
                                   net_->client},
          {"ip", "-n", net_->client, "addr", "add", "10.55.0.2/24", "dev", tun},
          {"ip", "-n", net_->client, "link", "set", tun, "up"},
          {"ip", "-n", net_->client, "route", "add", "default", "dev", tun}}) {
      const auto result = runTool(command, {}, 10s);
      if (result.status != 0) {
        setupFailure_ = "network set-up failed: " + result.output;
        return;
      }
    }
  }

  // The host goes first, before the namespaces it runs in are deleted, and the temporary directory
  // goes last, after the storage root is reset.
  static void TearDownTestSuite() {
    host_.reset();
    origins_.clear();
    net_.reset();
    SharedStorage::setRoot(std::nullopt);
    dir_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
  }

  static ToolOutput inClient(const std::string& script, std::chrono::seconds limit = 120s) {
    return TunnelNetwork::run(net_->client, {"sh", "-c", script}, limit);
  }

  // One control command, one status line back.
  static std::string control(const std::string& line) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_->path() / "control.sock").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    const std::string request = line + "\n";
    if (::write(fd.get(), request.data(), request.size()) < 0) return {};
    std::string reply;
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.substr(0, reply.find('\n'));
  }

  // A fresh reader is opened on every poll because the store may not exist yet, in which case open
  // throws. The last rows fetched are returned even when done never held, so callers assert
  // afterwards.
  static std::vector<Transaction> rowsWhen(
      const std::function<bool(const std::vector<Transaction>&)>& done) {
    std::vector<Transaction> rows;
    eventually([&] {
      try {
        rows = CaptureStore::open(CaptureStore::Role::reader)->fetchAll(5000);
      } catch (const std::exception&) {
        return false;
      }
      return done(rows);
    });
    return rows;
  }

  static inline std::string skip_;
  static inline std::string setupFailure_;
  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::unique_ptr<TunnelNetwork> net_;
  static inline std::vector<std::unique_ptr<BackgroundTool>> origins_;
  static inline std::unique_ptr<BackgroundTool> host_;
  static inline std::filesystem::path root_;
};

TEST_F(TunnelEngineE2E, DnsAnswersAFromThePoolWithTtlOneAndNothingForAAAA) {
  const auto a = inClient("dig +tries=3 +time=5 +noall +answer @10.55.0.1 origin.test A");
  ASSERT_EQ(a.status, 0) << a.output;
  const std::regex record(R"(origin\.test\.\s+1\s+IN\s+A\s+198\.1[89]\.\d+\.\d+)");
  EXPECT_TRUE(std::regex_search(a.output, record)) << a.output;
  const auto aaaa = inClient("dig +tries=3 +time=5 @10.55.0.1 origin.test AAAA");
  ASSERT_EQ(aaaa.status, 0) << aaaa.output;
  // An AAAA query gets NOERROR with zero answers, not an error code.
  EXPECT_NE(aaaa.output.find("ANSWER: 0"), std::string::npos) << aaaa.output;
  EXPECT_NE(aaaa.output.find("NOERROR"), std::string::npos) << aaaa.output;
}

TEST_F(TunnelEngineE2E, FiftyMegabytesArriveIntactAndAreCapturedUnderTheirName) {
  // Until interception is ready a host on the decryption list goes through the HTTP reader (which
  // would record this plain exchange as one); the blind relay checked here comes after that.
  ASSERT_TRUE(eventually([] { return std::filesystem::exists(dir_->path() / "root.pem"); }))
      << "the engine's root CA never became ready";
  // sha256sum prints 64 hex digits before the file name, so only that prefix is compared.
  const auto expected = runTool({"sha256sum", (dir_->path() / "www" / "big").string()}, {}, 60s);
  const auto got = inClient("curl -sS --max-time 100 http://origin.test:8080/big | sha256sum");
  ASSERT_EQ(got.status, 0) << got.output;
  ASSERT_EQ(got.output.substr(0, 64), expected.output.substr(0, 64))
      << "the engine's diagnostics:\n"
      << readText(root_ / "diag.log");
  // Plain HTTP on a port other than 80 is relayed blind (it could be anything), so the row is
  // the connection's: its name and its client.
  const auto tunnelled = [](const Transaction& row) {
    // The host may carry a port, hence a prefix match on the name.
    return row.host.rfind("origin.test", 0) == 0 && row.state == Transaction::State::tunnelled;
  };
  auto rows =
      rowsWhen([&](const auto& rows) { return std::any_of(rows.begin(), rows.end(), tunnelled); });
  const auto row = std::find_if(rows.begin(), rows.end(), tunnelled);
  ASSERT_NE(row, rows.end()) << readText(root_ / "diag.log");
  EXPECT_EQ(row->clientAddress, "10.55.0.2");
}

TEST_F(TunnelEngineE2E, HttpsToADecryptedHostIsCapturedDecrypted) {
  ASSERT_TRUE(eventually([] { return std::filesystem::exists(dir_->path() / "root.pem"); }))
      << "the engine's root CA never became ready";
  // Trusting the engine's root lets curl accept a certificate the engine made for origin.test,
  // which is what decryption needs.
  const auto got =
      inClient("curl -sS --max-time 60 --cacert " + (dir_->path() / "root.pem").string() +
               " https://origin.test:8443/decrypted");
  ASSERT_EQ(got.status, 0) << got.output;
  auto rows = rowsWhen([](const auto& rows) {
    for (const auto& row : rows) {
      // A row for /decrypted still active is skipped, so the wait lasts until the exchange is
      // finished.
      if (row.path == "/decrypted" && row.state != Transaction::State::active) return true;
    }
    return false;
  });
  bool found = false;
  for (const auto& row : rows) {
    if (row.path != "/decrypted") continue;
    found = true;
    EXPECT_EQ(row.scheme, "https");
    EXPECT_EQ(row.host, "origin.test:8443");
    EXPECT_EQ(row.method, "GET");
  }
  EXPECT_TRUE(found) << "no decrypted row for /decrypted";
}

TEST_F(TunnelEngineE2E, UdpIsRelayedExceptToPort443AndIdleSessionsAreSwept) {
  // socat waits this long for the echo after its last datagram: generous, as a sanitized engine
  // is slow to set up the session.
  const auto echo = inClient("echo ping-through-tunnel | socat -T10 - UDP4:origin.test:7777");
  EXPECT_NE(echo.output.find("ping-through-tunnel"), std::string::npos) << echo.output;
  // With nothing echoed within two seconds, socat exits and the output holds no "quic".
  const auto quic = inClient("echo quic | socat -T2 - UDP4:origin.test:443");
  EXPECT_EQ(quic.output.find("quic"), std::string::npos) << quic.output;
  // The host shrinks the idle time-out to a second and the sweep to half of one.
  EXPECT_TRUE(eventually(
      [] { return control("{\"getStatus\":{}}").find("udp:0)") != std::string::npos; }, 20s))
      << control("{\"getStatus\":{}}");
}

TEST_F(TunnelEngineE2E, TwoHundredParallelConnectionsStatusAndRestart) {
  // A restart sets flowsHandled to 0, so exactly 200 is expected no matter what earlier tests
  // sent.
  const std::string restarted = control("stop");
  EXPECT_NE(restarted.find("\"isActive\":false"), std::string::npos) << restarted;
  EXPECT_NE(control("start").find("\"isActive\":true"), std::string::npos);
  // 200 curls run in the background and each prints its status code on a line; wait returns when
  // all are done.
  const auto many = inClient(
      "for i in $(seq 200); do curl -s -o /dev/null --max-time 80 -w '%{http_code}\\n' "
      "http://origin.test:8080/small & done; wait",
      90s);
  std::size_t ok = 0;
  std::istringstream lines(many.output);
  std::string line;
  while (std::getline(lines, line)) ok += line == "200";
  EXPECT_EQ(ok, 200u) << many.output.substr(0, 2000);
  const TunnelStatus status = TunnelStatus::decode(control("{\"getStatus\":{}}"));
  EXPECT_TRUE(status.isActive);
  EXPECT_GT(status.uptimeSeconds, 0);
  EXPECT_EQ(status.flowsHandled, 200);
  // The engine's memory level follows the host's resident size, which under AddressSanitizer is
  // mostly the sanitizer's: there the level is only reported.
  if (testing::residentBoundApplies("the engine's resident size after 200 connections",
                                    status.approxMemoryBytes, MemoryGuard::warningFootprint)) {
    EXPECT_EQ(status.memoryPressure.value_or(""), "normal");
  } else {
    std::cout << "[ sanitized ] memory level " << status.memoryPressure.value_or("(none)") << "\n";
    // Under a sanitizer, the reported level only has to be present and accepted by fromRaw.
    EXPECT_TRUE(status.memoryPressure && MemoryGuard::fromRaw(*status.memoryPressure));
  }

  // Stopped, nothing gets through; started again, traffic flows.
  control("stop");
  // With the engine stopped, the 3 s limit ends the attempt, and any output other than "small\n"
  // passes.
  const auto stopped = inClient("curl -s --max-time 3 http://origin.test:8080/small");
  EXPECT_NE(stopped.output, "small\n");
  control("start");
  const auto again = inClient("curl -sS --max-time 60 http://origin.test:8080/small");
  EXPECT_EQ(again.output, "small\n");
}

}  // namespace
}  // namespace wirelark
