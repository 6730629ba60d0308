// The tunnel's UDP relay against a real UDP echo origin on 127.0.0.1.

#include "core/tunnel/udp_proxy.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// Drives UDPProxy with hand-built IPv4/UDP packets from an application address and checks the
// packets it emits back against a local echo origin. Each test builds a packet with datagram(),
// passes it to handle(), then waits on the Emitted sink, whose mutex and condition variable let
// the proxy's callback run on another thread. After that it reads session counts from the proxy
// and the number of distinct sender ports seen by the origin. The resolver passed to the proxy
// maps a destination address to an optional name: with nullopt the datagram goes to the address
// itself, and with a name it goes to that name. Session lifetime is driven through sweep(), stop()
// and the Options fields idleTimeout and maxSessions.
constexpr std::uint32_t kApp = 0x0A370002;       // 10.55.0.2
constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t kFake = 0xC6120004;      // 198.18.0.4

// Answers every datagram with "echo:" and the datagram, and counts the peers it saw.
class EchoOrigin {
 public:
  EchoOrigin()
      : socket_(loop_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    receive();
    thread_ = std::thread([this] { loop_.run(); });
  }
  // stop() must come before join(): run() otherwise keeps waiting on the pending receive and join
  // would block.
  ~EchoOrigin() {
    loop_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Each distinct sender port is counted once, so any number of datagrams sent from one proxy
  // socket count as one peer.
  std::size_t peers() {
    std::lock_guard guard(lock_);
    return peers_.size();
  }

 private:
  // Only one receive is pending at a time, and the handler queues the next one as its last step.
  // On an error it returns without queuing another, which ends the loop's work. The reply is sent
  // synchronously before re-arming, so "one" comes back as "echo:one".
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](std::error_code error, std::size_t n) {
                                 if (error) return;
                                 {
                                   std::lock_guard guard(lock_);
                                   // peers() reads this set from the test thread while this
                                   // handler runs on the loop thread, hence the lock.
                                   peers_.insert(sender_.port());
                                 }
                                 std::string reply = "echo:" + std::string(buffer_.data(), n);
                                 socket_.send_to(asio::buffer(reply), sender_, 0, error);
                                 receive();
                               });
  }

  asio::io_context loop_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint sender_;
  // 65536 bytes is more than any UDP payload can be, so no datagram is cut short.
  std::array<char, 65536> buffer_{};
  std::mutex lock_;
  std::set<std::uint16_t> peers_;
  std::thread thread_;
};

// Two bytes, high byte first: 0x1234 gives "\x12\x34" and 0 gives two zero bytes.
std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// build() takes both addresses and then both ports, unlike this helper's order. Both the build and
// the parse results are dereferenced without a check.
IPv4Packet datagram(std::uint32_t source, std::uint16_t sourcePort, std::uint32_t destination,
                    std::uint16_t destinationPort, const std::string& payload) {
  return *IPv4Packet::parse(
      *UDPDatagram::build(source, destination, sourcePort, destinationPort, payload));
}

// Collects every packet the proxy emits, in order, so that tests can wait for a running total and
// then inspect them.
struct Emitted {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> packets;

  UDPProxy::Emit sink() {
    return [this](std::string packet) {
      std::lock_guard guard(lock);
      packets.push_back(std::move(packet));
      changed.notify_all();
    };
  }
  // Counts are cumulative, so tests wait for 1, 2, 3 in turn. Returns false when the limit passes
  // first.
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return packets.size() >= count; });
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return packets;
  }
};

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true at the
// very end still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Source port 5000 is used twice and must reuse one session and one upstream socket. Port 5001
// differs only in source port, so it is a new 4-tuple and gets a second session.
TEST(UDPRelay, OneSessionPerFourTupleAndAnswersComeFromTheAddressedDestination) {
  EchoOrigin origin;
  Emitted emitted;
  UDPProxy udp(emitted.sink(), [](std::uint32_t) { return std::nullopt; });
  udp.handle(datagram(kApp, 5000, kLoopback, origin.port(), "one"));
  ASSERT_TRUE(emitted.waitForCount(1));
  udp.handle(datagram(kApp, 5000, kLoopback, origin.port(), "two"));
  ASSERT_TRUE(emitted.waitForCount(2));
  EXPECT_EQ(udp.count(), 1u);
  EXPECT_EQ(origin.peers(), 1u) << "both datagrams of one 4-tuple share a socket";
  udp.handle(datagram(kApp, 5001, kLoopback, origin.port(), "three"));
  ASSERT_TRUE(emitted.waitForCount(3));
  EXPECT_EQ(udp.count(), 2u);
  EXPECT_EQ(origin.peers(), 2u);

  auto answer = IPv4Packet::parse(emitted.all()[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sourceAddress(), kLoopback);
  EXPECT_EQ(answer->destinationAddress(), kApp);
  EXPECT_EQ(answer->udpPorts()->source, origin.port());
  EXPECT_EQ(answer->udpPorts()->destination, 5000);
  EXPECT_EQ(*answer->udpPayload(), "echo:one");
  // Byte 8 of a 20-byte IPv4 header is the TTL. Bytes 26 and 27 are the UDP checksum (20 + 6), and
  // 0 there means no checksum.
  EXPECT_EQ(static_cast<std::uint8_t>(answer->raw()[8]), 64);
  EXPECT_EQ(answer->raw().substr(26, 2), be16(0));

  udp.stop();
  // The sessions may go some time after stop() returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return udp.count() == 0; }));
}

TEST(UDPRelay, AFakeAddressWithAKnownNameGoesToThatName) {
  EchoOrigin origin;
  Emitted emitted;
  UDPProxy udp(emitted.sink(), [](std::uint32_t address) -> std::optional<std::string> {
    if (address == kFake) return "localhost";
    return std::nullopt;
  });
  udp.handle(datagram(kApp, 6000, kFake, origin.port(), "by name"));
  ASSERT_TRUE(emitted.waitForCount(1));
  auto answer = IPv4Packet::parse(emitted.all()[0]);
  EXPECT_EQ(answer->sourceAddress(), kFake)
      << "the application hears back from the address it used";
  EXPECT_EQ(*answer->udpPayload(), "echo:by name");
}

// With a 300 ms idle timeout, 7000 sends only once, while 7001 is refreshed every 50 ms across 600
// ms of sweeps. After a further 400 ms with no traffic, 7001 is idle past 300 ms as well.
TEST(UDPRelay, IdleSessionsGoAtTheSweepAndTrafficKeepsThemAlive) {
  EchoOrigin origin;
  Emitted emitted;
  UDPProxy::Options options;
  options.idleTimeout = 300ms;
  UDPProxy udp(
      emitted.sink(), [](std::uint32_t) { return std::nullopt; }, options);
  udp.handle(datagram(kApp, 7000, kLoopback, origin.port(), "idle"));
  udp.handle(datagram(kApp, 7001, kLoopback, origin.port(), "busy"));
  ASSERT_TRUE(emitted.waitForCount(2));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 600ms) {
    udp.handle(datagram(kApp, 7001, kLoopback, origin.port(), "busy"));
    std::this_thread::sleep_for(50ms);
    udp.sweep();
  }
  EXPECT_EQ(udp.count(), 1u) << "only the idle session is gone";
  std::this_thread::sleep_for(400ms);
  udp.sweep();
  EXPECT_EQ(udp.count(), 0u);
}

// Trace with a cap of 2: 8000 and 8001 open, then 8000 is refreshed, so 8002 pushes out 8001. 8001
// again pushes out 8000, leaving 8002 and 8001. The origin has then seen four sockets: 8000, 8001,
// 8002 and the new 8001.
TEST(UDPRelay, SessionsAreCappedLeastRecentlyUsedFirstAndAFailedSessionRemovesOnlyItself) {
  EchoOrigin origin;
  Emitted emitted;
  UDPProxy::Options options;
  options.maxSessions = 2;
  UDPProxy udp(
      emitted.sink(), [](std::uint32_t) { return std::nullopt; }, options);
  udp.handle(datagram(kApp, 8000, kLoopback, origin.port(), "a"));
  ASSERT_TRUE(emitted.waitForCount(1));
  udp.handle(datagram(kApp, 8001, kLoopback, origin.port(), "b"));
  ASSERT_TRUE(emitted.waitForCount(2));
  udp.handle(datagram(kApp, 8000, kLoopback, origin.port(), "a again"));
  ASSERT_TRUE(emitted.waitForCount(3));
  udp.handle(datagram(kApp, 8002, kLoopback, origin.port(), "c"));
  ASSERT_TRUE(emitted.waitForCount(4));
  EXPECT_EQ(udp.count(), 2u);
  // 8001 was the least recently used: a datagram from it now opens a new socket.
  udp.handle(datagram(kApp, 8001, kLoopback, origin.port(), "b again"));
  ASSERT_TRUE(emitted.waitForCount(5));
  EXPECT_EQ(origin.peers(), 4u);

  // Port 0 cannot be sent to: no session, and no working session is pushed out for it.
  udp.handle(datagram(kApp, 8003, kLoopback, 0, "nowhere"));
  EXPECT_EQ(udp.count(), 2u);
  // A destination that refuses (nothing listens) ends its own session; the others stay.
  std::uint16_t closedPort = 0;
  {
    // The probe socket closes at the end of this scope, so its port is free with nothing listening
    // on it.
    asio::io_context scratch;
    asio::ip::udp::socket probe(scratch,
                                asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  // This is a new 4-tuple (new destination port), so it first pushes out 8002 and keeps the count
  // at 2. Its failure then removes it, which leaves 8001's session as the only one.
  udp.handle(datagram(kApp, 8000, kLoopback, closedPort, "refused"));
  EXPECT_TRUE(eventually([&] { return udp.count() == 1; }));
}

}  // namespace
}  // namespace wirelark
