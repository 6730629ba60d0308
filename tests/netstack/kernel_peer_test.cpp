// The Linux kernel as the peer: the stack sits behind a TUN device whose interface lives in a
// network namespace the test creates; a client in that namespace sends 50 MB to an address the
// stack does not own, and the stack echoes every byte back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "packet_harness.h"
#include "shared/base/unique_fd.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark::netstack::testing {
namespace {

using namespace std::chrono_literals;
using wirelark::UniqueFd;
using wirelark::testing::BackgroundTool;
using wirelark::testing::runTool;
using wirelark::testing::TempDir;

constexpr std::uint32_t kTransferBytes = 50u * 1024 * 1024;
constexpr const char* kNamespacePrefix = "wlns-";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool hasTool(const std::string& name) {
  return runTool({"sh", "-c", "command -v " + name}, {}, 10s).status == 0;
}

// A namespace that exists for the test's lifetime; deleted even when the test fails.
class NetworkNamespace {
 public:
  NetworkNamespace() : name_(kNamespacePrefix + std::to_string(::getpid())) {
    removeStale();
    runTool({"ip", "netns", "del", name_}, {}, 10s);
    ok_ = runTool({"ip", "netns", "add", name_}, {}, 10s).status == 0;
  }
  ~NetworkNamespace() { runTool({"ip", "netns", "del", name_}, {}, 10s); }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a command inside the namespace.
  wirelark::testing::ToolOutput run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return runTool(argv, {}, 30s);
  }
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  // A run that was killed (time-out, crash) leaves its namespace behind: remove those whose
  // process is gone.
  static void removeStale() {
    const auto list = runTool({"ip", "netns", "list"}, {}, 10s);
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kNamespacePrefix, 0) != 0) continue;
      const std::string pid = name.substr(std::strlen(kNamespacePrefix));
      if (pid.empty() || std::filesystem::exists("/proc/" + pid)) continue;
      runTool({"ip", "netns", "del", name}, {}, 10s);
    }
  }

  std::string name_;
  bool ok_ = false;
};

// The TUN device; closing its descriptor removes it.
class TunDevice {
 public:
  explicit TunDevice(const std::string& name)
      : name_(name), fd_(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd_) return;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_.get(), TUNSETIFF, &request) != 0) fd_.reset();
  }

  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  UniqueFd fd_;
};

// The client: sends `size` random bytes while reading the echo, then prints both digests.
constexpr const char* kClient = R"PY(
import hashlib, os, socket, sys, threading
size, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection((host, port), timeout=60)
sent, echoed = hashlib.sha256(), hashlib.sha256()
def send():
    left = size
    while left > 0:
        chunk = os.urandom(min(left, 65536))
        sent.update(chunk)
        s.sendall(chunk)
        left -= len(chunk)
    s.shutdown(socket.SHUT_WR)
writer = threading.Thread(target=send)
writer.start()
received = 0
while True:
    data = s.recv(262144)
    if not data:
        break
    echoed.update(data)
    received += len(data)
writer.join()
print("sent", sent.hexdigest(), "echoed", echoed.hexdigest(), "bytes", received)
sys.exit(0 if received == size and sent.digest() == echoed.digest() else 1)
)PY";

// Loss and reordering of packets coming out of the namespace, applied by the test itself when
// the kernel has no netem.
struct Impairment {
  double loss = 0;
  double reorder = 0;
  // Also towards the namespace, so the stack's own retransmission is exercised.
  bool bothWays = false;
  std::mt19937 random{42};
  std::optional<Bytes> held;
  std::optional<Bytes> heldOut;
  // Packets dropped towards the stack and from it.
  std::size_t lostIn = 0;
  std::size_t lostOut = 0;
};

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (!hasTool("ip")) GTEST_SKIP() << "iproute2 (ip) is not installed";
    if (!hasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    ns_ = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(ns_->ok()) << "could not create a network namespace";
    tun_ = std::make_unique<TunDevice>("wltun" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(tun_->ok()) << "could not create a TUN device";
    const std::string dev = tun_->name();
    ASSERT_EQ(runTool({"ip", "link", "set", dev, "netns", ns_->name()}, {}, 10s).status, 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "addr", "add", "10.55.0.2/24", "dev", dev},
          {"ip", "link", "set", dev, "up"},
          {"ip", "route", "add", "default", "dev", dev}}) {
      const auto result = ns_->run(command);
      ASSERT_EQ(result.status, 0) << result.output;
    }
    harness_.setEcho(true);
  }

  // Moves packets between the TUN device and the stack until the client ends.
  void pump(BackgroundTool& client, Impairment* impairment, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto lastTick = start;
    std::vector<std::uint8_t> buffer(65536);
    std::size_t idle = 0;
    while (std::chrono::steady_clock::now() - start < limit) {
      pollfd fd{tun_->fd(), POLLIN, 0};
      ::poll(&fd, 1, 10);
      for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(tun_->fd(), buffer.data(), buffer.size());
        if (n <= 0) break;
        deliver(Bytes(buffer.begin(), buffer.begin() + n), impairment);
      }
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count();
      if (elapsed >= 10) {
        harness_.tick(static_cast<std::uint32_t>(elapsed));
        lastTick += std::chrono::milliseconds(elapsed);
        if (impairment && impairment->held) {
          harness_.input(*impairment->held);  // reordered behind nothing: let it go
          impairment->held.reset();
        }
        if (impairment && impairment->heldOut) {
          writeTun(*impairment->heldOut);
          impairment->heldOut.reset();
        }
      }
      sendOutput(impairment);
      if (!client.running()) {
        if (++idle > 20) return;  // let the last packets drain
      }
    }
    ADD_FAILURE() << "the transfer did not finish within " << limit.count() << " s";
  }

  void deliver(Bytes packet, Impairment* impairment) {
    if (impairment == nullptr) {
      harness_.input(packet);
    } else {
      std::uniform_real_distribution<double> chance(0, 1);
      if (chance(impairment->random) < impairment->loss) {
        ++impairment->lostIn;
        return;
      }
      if (!impairment->held && chance(impairment->random) < impairment->reorder) {
        impairment->held = std::move(packet);  // goes out after the next one
        return;
      }
      harness_.input(packet);
      if (impairment->held) {
        harness_.input(*impairment->held);
        impairment->held.reset();
      }
    }
    sendOutput(impairment);
  }

  void sendOutput(Impairment* impairment) {
    while (auto packet = harness_.nextOutput()) {
      if (impairment != nullptr && impairment->bothWays) {
        std::uniform_real_distribution<double> chance(0, 1);
        if (chance(impairment->random) < impairment->loss) {
          ++impairment->lostOut;
          continue;
        }
        if (!impairment->heldOut && chance(impairment->random) < impairment->reorder) {
          impairment->heldOut = std::move(*packet);
          continue;
        }
        writeTun(*packet);
        if (impairment->heldOut) {
          writeTun(*impairment->heldOut);
          impairment->heldOut.reset();
        }
      } else {
        writeTun(*packet);
      }
    }
  }

  void writeTun(const Bytes& packet) { (void)::write(tun_->fd(), packet.data(), packet.size()); }

  // Sends `bytes` through the stack and back; returns the client's report.
  std::string transfer(Impairment* impairment, std::uint32_t bytes = kTransferBytes) {
    const auto output = dir_ / "client.out";
    BackgroundTool client(ns_->exec({wirelark::testing::pythonExecutable(), "-c", kClient,
                                     std::to_string(bytes), "203.0.113.5", "8443"}),
                          output);
    pump(client, impairment, 100s);  // inside the test's own time-out
    client.signalAndWait(SIGTERM);
    const std::string report = wirelark::testing::readFile(output);
    EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0) << report;
    EXPECT_NE(report.find("bytes " + std::to_string(bytes)), std::string::npos) << report;
    return report;
  }

  TempDir dir_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<TunDevice> tun_;
  PacketHarness harness_;
};

TEST_F(KernelPeer, FiftyMegabytesComeBackUnchanged) {
  const std::string report = transfer(nullptr);
  std::cout << "[kernel peer] " << report;
  ASSERT_EQ(harness_.connections().size(), 1u);
  const auto& connection = *harness_.connections().front();
  EXPECT_EQ(connection.localIp, addr("203.0.113.5"));
  EXPECT_EQ(connection.localPort, 8443);
}

TEST_F(KernelPeer, FiftyMegabytesSurviveLossAndReordering) {
  const std::string dev = tun_->name();
  const auto netem = ns_->run({"tc", "qdisc", "add", "dev", dev, "root", "netem", "loss", "2%",
                               "delay", "1ms", "reorder", "25%", "50%"});
  Impairment impairment;
  Impairment* applied = nullptr;
  if (netem.status == 0) {
    std::cout << "[kernel peer] tc netem: 2% loss, reordering\n";
  } else {
    // This kernel has no netem: the test drops and reorders the namespace's packets itself.
    std::cout << "[kernel peer] tc netem unavailable (" << firstLine(netem.output)
              << "): 2% loss and 5% reordering applied by the test\n";
    impairment.loss = 0.02;
    impairment.reorder = 0.05;
    applied = &impairment;
  }
  const std::string report = transfer(applied);
  std::cout << "[kernel peer] " << report;
}

TEST_F(KernelPeer, EchoSurvivesLossAndReorderingBothWays) {
  // The stack's own sending side loses packets too, so its fast retransmits and time-outs carry
  // the echo. Without selective-acknowledgement input a second loss in one window waits for the
  // time-out, so this runs at a fraction of the clean speed: 2 MB keep it short and still lose
  // dozens of the stack's own packets, each of which it has to send again.
  Impairment impairment;
  impairment.loss = 0.02;
  impairment.reorder = 0.05;
  impairment.bothWays = true;
  const std::string report = transfer(&impairment, 2u * 1024 * 1024);
  std::cout << "[kernel peer] " << report << "[kernel peer] lost " << impairment.lostIn
            << " packets towards the stack and " << impairment.lostOut << " from it\n";
  EXPECT_GE(impairment.lostOut, 5u) << "too few of the stack's packets were lost to need its "
                                       "retransmission";
}

TEST_F(KernelPeer, TsharkSeesWindowScalingAndSackNegotiated) {
  if (!hasTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  const auto capture = dir_ / "syn.pcapng";
  const auto log = dir_ / "tshark.log";
  {
    BackgroundTool tshark(ns_->exec({"tshark", "-i", tun_->name(), "-f",
                                     "tcp[tcpflags] & tcp-syn != 0", "-w", capture.string()}),
                          log);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (wirelark::testing::readFile(log).find("Capturing on") == std::string::npos) {
      ASSERT_TRUE(tshark.running()) << wirelark::testing::readFile(log);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tshark did not start";
      std::this_thread::sleep_for(50ms);
    }
    transfer(nullptr, 1024 * 1024);
    tshark.signalAndWait(SIGINT);
  }
  // One reading of the capture serves as the evidence in the test's output and as what is
  // checked: every tshark start loads all its dissectors, which a busy machine makes slow.
  const auto read = runTool({"tshark",
                             "-r",
                             capture.string(),
                             "-T",
                             "fields",
                             "-E",
                             "header=y",
                             "-E",
                             "separator=|",
                             "-e",
                             "ip.src",
                             "-e",
                             "tcp.srcport",
                             "-e",
                             "tcp.flags.syn",
                             "-e",
                             "tcp.flags.ack",
                             "-e",
                             "tcp.options.mss_val",
                             "-e",
                             "tcp.options.wscale.shift",
                             "-e",
                             "tcp.option_kind",
                             "-e",
                             "_ws.col.Info"},
                            {}, 60s);
  ASSERT_EQ(read.status, 0) << read.output;
  std::cout << "[kernel peer] tshark -r (SYN frames):\n" << read.output;
  if (const char* keep = std::getenv("WIRELARK_PCAP_DIR"); keep != nullptr && *keep != '\0') {
    std::error_code error;
    std::filesystem::create_directories(keep, error);
    const auto kept = std::filesystem::path(keep) / "kernel-peer-syn.pcapng";
    std::filesystem::copy_file(capture, kept, std::filesystem::copy_options::overwrite_existing,
                               error);
    std::cout << "[kernel peer] capture kept: " << kept.string()
              << (error ? " (failed: " + error.message() + ")" : std::string()) << "\n";
  }
  // TCP option kinds: 2 MSS, 3 window scale, 4 SACK permitted.
  auto hasKind = [](const std::string& kinds, const std::string& kind) {
    std::istringstream list(kinds);
    std::string each;
    while (std::getline(list, each, ',')) {
      if (each == kind) return true;
    }
    return false;
  };
  int offers = 0;
  int answers = 0;
  std::istringstream lines(read.output);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::vector<std::string> field;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) field.push_back(cell);
    if (field.size() < 7) continue;
    const bool syn = field[2] == "1" || field[2] == "True";
    const bool ack = field[3] == "1" || field[3] == "True";
    const bool scaled = !field[5].empty() && hasKind(field[6], "3");
    const bool sack = hasKind(field[6], "4");
    if (syn && !ack && scaled && sack) ++offers;
    if (syn && ack && field[5] == "2" && sack && field[4] == "1460" && field[0] == "203.0.113.5" &&
        field[1] == "8443") {
      ++answers;
    }
  }
  EXPECT_EQ(offers, 1) << read.output;
  EXPECT_EQ(answers, 1) << read.output;
}

}  // namespace
}  // namespace wirelark::netstack::testing
