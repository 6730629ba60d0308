// The stack bridge and TCP flows behind a real TUN device: the Linux kernel is the application,
// in a network namespace the test creates (and removes, even when the test fails), and an echo
// consumer on the AppSideFlow seam sends every byte back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/tunnel/tcp_flow.h"
#include "netstack/lwip_stack.h"
#include "shared/base/unique_fd.h"
#include "shared/documents/tunnel_status.h"
#include "support/build_paths.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTool;
using testing::runTool;

// Echoes what arrives, acknowledging the application's bytes only once the stack took them
// back: the application can never be more than a window ahead of the echo.
class EchoConsumer : public std::enable_shared_from_this<EchoConsumer> {
 public:
  explicit EchoConsumer(std::shared_ptr<TCPFlow> flow) : flow_(std::move(flow)) {}

  // The flow's callbacks hold the consumer, as a relay is held; the release clears them.
  void start() {
    // start must be called on a consumer already owned by a shared_ptr, as the accept handler
    // does, because shared_from_this requires one.
    auto self = shared_from_this();
    flow_->setCallbacks({
        [self](std::string bytes) {
          self->pending_ += bytes;
          self->pump();
        },
        [self] {
          self->eof_ = true;
          self->pump();
        },
        [self] { self->pump(); },
        [self] { self->flow_->finish(); },
    });
  }

 private:
  void pump() {
    // At most one send is in flight at a time; once done is set, later callbacks return at once,
    // so closeWrite and finish run only once from here.
    if (sending_ || done_) return;
    if (pending_.empty()) {
      // The echo closes its side only when the application sent EOF and every pending byte has
      // been taken by the stack.
      if (eof_) {
        done_ = true;
        flow_->closeWrite();
        flow_->finish();
      }
      return;
    }
    sending_ = true;
    // The callback holds its own shared_ptr, so the consumer outlives a send even if the flow's
    // callbacks are cleared meanwhile.
    flow_->send(pending_, [self = shared_from_this()](std::int64_t taken) {
      self->sending_ = false;
      if (taken <= 0) return;  // onWritable comes once the application acknowledged
      // Inbound credit is returned only as fast as the echo drains: 4000 pending and 1500 taken
      // leave 2500 pending and acknowledge 1500.
      self->pending_.erase(0, static_cast<std::size_t>(taken));
      self->flow_->ackInbound(taken);
      // Pumps again to offer the rest of pending_ or, when it is empty after EOF, to close.
      self->pump();
    });
  }

  std::shared_ptr<TCPFlow> flow_;
  std::string pending_;
  bool sending_ = false;
  bool eof_ = false;
  bool done_ = false;
};

// Takes everything, acknowledging at a slow pace from a thread of its own.
class SlowReader {
 public:
  explicit SlowReader(std::shared_ptr<TCPFlow> flow) : flow_(std::move(flow)) {}
  // Passes its own shared_ptr only to make weak captures, so unlike EchoConsumer the callbacks
  // never keep the reader alive; the fixture's readers_ owns it.
  void start(const std::shared_ptr<SlowReader>& self) {
    std::weak_ptr<SlowReader> weak = self;
    // The writable callback is nullptr because the reader never sends anything.
    flow_->setCallbacks({
        [weak](std::string bytes) {
          // Arriving data is only counted, not acknowledged, so the window fills until tick
          // returns credit from another thread.
          if (auto reader = weak.lock())
            reader->unacked_ += static_cast<std::int64_t>(bytes.size());
        },
        [weak] {
          if (auto reader = weak.lock()) reader->flow_->finish();
        },
        nullptr,
        [weak] {
          if (auto reader = weak.lock()) reader->flow_->finish();
        },
    });
  }
  // Acknowledges at most `step` of what arrived.
  std::int64_t tick(std::int64_t step) {
    // unacked_ is atomic because the data callback adds to it while tick runs on the test's
    // thread; with 300 KiB unacked and a 128 KiB step, tick acknowledges 128 KiB and leaves 172
    // KiB.
    const std::int64_t n = std::min<std::int64_t>(unacked_.load(), step);
    if (n > 0) {
      unacked_ -= n;
      flow_->ackInbound(n);
    }
    return n;
  }

 private:
  std::shared_ptr<TCPFlow> flow_;
  std::atomic<std::int64_t> unacked_{0};
};

// Connects `count` clients at once; each sends `size` bytes, reads the echo and compares.
constexpr const char* kClients = R"PY(
import hashlib, socket, sys, threading
count, size = int(sys.argv[1]), int(sys.argv[2])
block = bytes((i * 31 + 7) & 0xFF for i in range(65536))
ok = []
def one(n):
    try:
        s = socket.create_connection(("203.0.113.9", 7000 + n % 1000), timeout=120)
        def send():
            left = size
            while left > 0:
                s.sendall(block[:min(left, len(block))]); left -= min(left, len(block))
            s.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send); t.start()
        h, got = hashlib.sha256(), 0
        while True:
            d = s.recv(262144)
            if not d: break
            h.update(d); got += len(d)
        t.join()
        want = hashlib.sha256()
        left = size
        while left > 0:
            want.update(block[:min(left, len(block))]); left -= min(left, len(block))
        if got == size and h.digest() == want.digest(): ok.append(n)
        else: print("connection", n, "got", got, flush=True)
    except Exception as e:
        print("connection", n, "failed:", e, flush=True)
threads = [threading.Thread(target=one, args=(n,)) for n in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("intact", len(ok))
sys.exit(0 if len(ok) == count else 1)
)PY";

// Sends `size` bytes on one connection and closes.
constexpr const char* kSender = R"PY(
import socket, sys
size = int(sys.argv[1])
block = bytes(range(256)) * 256
s = socket.create_connection(("203.0.113.9", 9000), timeout=300)
left = size
while left > 0:
    n = min(left, len(block)); s.sendall(block[:n]); left -= n
s.shutdown(socket.SHUT_WR)
s.recv(1)
print("sent", size)
)PY";

class TunBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    if (runTool({"sh", "-c", "command -v ip && command -v python3"}, {}, 10s).status != 0) {
      GTEST_SKIP() << "needs iproute2 and python3";
    }
    // A run killed by its time-out leaves its namespace behind: remove those whose process is gone.
    std::istringstream listed(runTool({"ip", "netns", "list"}, {}, 10s).output);
    // ip netns list may print more after a space; only the name before it is kept.
    for (std::string line; std::getline(listed, line);) {
      const std::string name = line.substr(0, line.find(' '));
      // Names are wltb- followed by a pid; one without a /proc entry for that pid is deleted, e.g.
      // wltb-4242 when /proc/4242 does not exist.
      if (name.rfind("wltb-", 0) == 0 && !std::filesystem::exists("/proc/" + name.substr(5))) {
        runTool({"ip", "netns", "del", name}, {}, 10s);
      }
    }
    ns_ = "wltb-" + std::to_string(::getpid());
    // Removes any leftover namespace with this exact name; its exit status is ignored because
    // normally there is none.
    runTool({"ip", "netns", "del", ns_}, {}, 10s);
    ASSERT_EQ(runTool({"ip", "netns", "add", ns_}, {}, 10s).status, 0);
    // The pid taken modulo 100000 keeps the name at wltb plus at most five digits, within
    // IFNAMSIZ.
    const std::string dev = "wltb" + std::to_string(::getpid() % 100000);
    // O_NONBLOCK lets the pump's inner read loop end once the device is empty instead of blocking.
    tun_ = UniqueFd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(tun_.valid());
    ifreq request{};
    // IFF_NO_PI gives bare IP packets with no packet-information prefix, matching what the stack
    // reads and writes.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copying at most IFNAMSIZ - 1 bytes leaves the zeroed last byte as the terminator.
    std::strncpy(request.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun_.get(), TUNSETIFF, &request), 0);
    // Order matters: the device must be in the namespace before it gets an address there, and up
    // before the default route through it is added.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "set", dev, "netns", ns_},
          {"ip", "-n", ns_, "link", "set", "lo", "up"},
          {"ip", "-n", ns_, "addr", "add", "10.55.0.2/24", "dev", dev},
          {"ip", "-n", ns_, "link", "set", dev, "up"},
          {"ip", "-n", ns_, "route", "add", "default", "dev", dev}}) {
      const auto result = runTool(command, {}, 10s);
      ASSERT_EQ(result.status, 0) << result.output;
    }
    const int fd = tun_.get();
    // The result of write is ignored, so a packet the device refuses is simply lost.
    stack_ = std::make_unique<netstack::LwIPStack>(
        [fd](std::string packet) { (void)::write(fd, packet.data(), packet.size()); });
    stack_->setFlowFactory([queue = stack_->queue()](netstack::clwip_tcp_conn* conn) {
      return std::static_pointer_cast<netstack::LwIPStack::Flow>(
          std::make_shared<TCPFlow>(conn, queue));
    });
    // Runs when the stack accepts a connection; readers_ is guarded by lock_ because the
    // slow-reader test iterates it from its own thread.
    stack_->setOnAccept([this](std::shared_ptr<netstack::LwIPStack::Flow> accepted) {
      auto flow = std::static_pointer_cast<TCPFlow>(accepted);
      if (flow->destinationPort() == 9000) {
        auto reader = std::make_shared<SlowReader>(flow);
        reader->start(reader);
        std::lock_guard guard(lock_);
        readers_.push_back(reader);
      } else {
        auto echo = std::make_shared<EchoConsumer>(flow);
        echo->start();
      }
      // Counts every accepted connection, echo or reader alike.
      ++accepted_;
    });
    stack_->start();
    pump_ = std::thread([this] {
      std::string buffer(65536, '\0');
      while (!stopPump_) {
        pollfd p{tun_.get(), POLLIN, 0};
        // A 50 ms poll timeout bounds how long it takes the loop to notice stopPump_.
        if (::poll(&p, 1, 50) <= 0) continue;
        // Reads at most 256 packets per wake-up before checking stopPump_ again.
        for (int i = 0; i < 256; ++i) {
          const ssize_t n = ::read(tun_.get(), buffer.data(), buffer.size());
          if (n <= 0) break;
          // Passes only the n bytes read, not the whole 64 KiB buffer.
          stack_->receive(buffer.substr(0, static_cast<std::size_t>(n)));
        }
      }
    });
  }

  // The pump is joined before the stack is reset because it calls stack_->receive. The namespace
  // is deleted last, and only if SetUp got as far as naming it.
  void TearDown() override {
    stopPump_ = true;
    if (pump_.joinable()) pump_.join();
    stack_.reset();
    if (!ns_.empty()) runTool({"ip", "netns", "del", ns_}, {}, 10s);
  }

  testing::ToolOutput python(const char* script, std::vector<std::string> args,
                             std::chrono::seconds limit) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, testing::pythonExecutable(),
                                  "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, {}, limit);
  }

  testing::TempDir dir_;
  std::string ns_;
  UniqueFd tun_;
  std::unique_ptr<netstack::LwIPStack> stack_;
  std::thread pump_;
  std::atomic<bool> stopPump_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<std::shared_ptr<SlowReader>> readers_;
};

// Ports are 7000 + n for n below 200, so every connection goes to an EchoConsumer and each echoes
// 1 MiB.
TEST_F(TunBridge, TwoHundredParallelConnectionsEachEchoAMegabyteIntact) {
  // The stack holds at most 128 connections (its control-block pool); the others wait on their
  // SYN retransmissions and complete later.
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  // peak is written only by the sampler and read after the join, so it needs no atomic.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, stack_->liveFlowCount());
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto result = python(kClients, {"200", std::to_string(1024 * 1024)}, 100s);
  done = true;
  sampler.join();
  EXPECT_LE(peak, 128u);
  EXPECT_EQ(result.status, 0) << result.output.substr(0, 4000);
  EXPECT_NE(result.output.find("intact 200"), std::string::npos) << result.output.substr(0, 4000);
  // Exactly 200 accepts shows that every client, including those that waited on SYN
  // retransmissions, was accepted once.
  EXPECT_EQ(accepted_.load(), 200);
}

// kSender connects to port 9000, so its data goes to a SlowReader that acknowledges only from the
// reader thread below.
TEST_F(TunBridge, ASlowReaderKeepsMemoryBoundedWhileTheClientSends500MB) {
  constexpr std::int64_t kTotal = 500ll * 1024 * 1024;
  // Memory is measured against this baseline, so only growth during the transfer counts.
  const std::uint64_t before = TunnelStatus::currentApproxMemoryBytes();
  std::atomic<std::uint64_t> peak{before};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      {
        // The lock keeps the accept handler from appending to readers_ while this loop walks it.
        std::lock_guard guard(lock_);
        // A reader slower than the path: at most 128 KiB per millisecond.
        for (auto& r : readers_) r->tick(128 * 1024);
      }
      // peak is written only by this thread; std::max reads the atomic's current value.
      peak = std::max<std::uint64_t>(peak, TunnelStatus::currentApproxMemoryBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  // At a full 128 KiB per millisecond, 500 MiB takes about 4000 ms of acknowledging, well inside
  // the 100 s limit.
  const auto result = python(kSender, {std::to_string(kTotal)}, 100s);
  done = true;
  reader.join();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("sent " + std::to_string(kTotal)), std::string::npos);
  // The stack's pools, one window and the thread stacks: nothing near the 500 MB that went by.
  if (wirelark::testing::residentBoundApplies("growth while a slow reader took 500 MB",
                                              peak.load() - before, 64ull * 1024 * 1024)) {
    // The 64 MiB growth bound is enforced only when residentBoundApplies allows it.
    EXPECT_LT(peak.load() - before, 64ull * 1024 * 1024)
        << "resident memory grew from " << before << " to " << peak.load();
  }
}

TEST_F(TunBridge, AfterStopAndStartNewConnectionsWork) {
  // The first four echo connections must succeed before the stop, so a later failure points at the
  // restart.
  ASSERT_EQ(python(kClients, {"4", "65536"}, 120s).status, 0);
  stack_->stop();
  stack_->start();
  const auto result = python(kClients, {"4", "65536"}, 120s);
  EXPECT_EQ(result.status, 0) << result.output;
  // Eight accepts, four before and four after, show that the restarted stack still delivers
  // connections to the same accept handler.
  EXPECT_EQ(accepted_.load(), 8);
}

}  // namespace
}  // namespace wirelark
