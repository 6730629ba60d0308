// The tunnel engine's dispatcher and status, fed packets directly (no TUN device): what it
// answers, what it drops, and what it counts.

#include "core/tunnel_engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "packet_builder.h"
#include "support/shared_root.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using netstack::testing::addr;
using netstack::testing::buildIcmpEcho;
using netstack::testing::buildTcp;
using netstack::testing::buildUdp;
using netstack::testing::Bytes;
using netstack::testing::parsePacket;
using netstack::testing::TcpSpec;

// Runs TunnelEngine with no TUN device: the fixture gives it a write callback that stores each
// packet under a mutex and wakes waiters, and the tests hand it packets built by netstack test
// helpers. They then read back what was written, status() and dns(). They cover an unstarted
// engine, a DNS query answered before handleOutbound returns while other unanswerable packets are
// dropped, and a flow count that counts connections once and restarts with the engine.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The header is id 0x1234, flags 0x0100 and one question. Each dot-separated part gets a length
// prefix, so "origin.test" becomes 6 "origin" 4 "test" 0, followed by the type and class 1.
Bytes dnsQuery(const std::string& name, std::uint16_t type) {
  Bytes q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(),
           {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

class TunnelEngineDispatch : public testing::SharedRootTest {
 protected:
  // engine_ is declared last, so the callback's mutex, condition variable and vector exist before
  // it and outlive it.
  TunnelEngineDispatch()
      : engine_([this](std::string packet) {
          std::lock_guard guard(lock_);
          written_.push_back(std::move(packet));
          changed_.notify_all();
        }) {}

  std::vector<std::string> written() {
    std::lock_guard guard(lock_);
    return written_;
  }
  // Waits until the predicate accepts the packets written so far; returns false after the limit.
  bool waitForWritten(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(written_); });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> written_;
  TunnelEngine engine_;
};

TEST_F(TunnelEngineDispatch, StatusBeforeStartIsInactiveAndEmpty) {
  const TunnelStatus status = engine_.status();
  EXPECT_FALSE(status.isActive);
  EXPECT_EQ(status.uptimeSeconds, 0);
  EXPECT_EQ(status.flowsHandled, 0);
  EXPECT_EQ(status.mode, "passthrough (tcp:0 udp:0)");
  EXPECT_EQ(status.memoryPressure, "normal");
}

TEST_F(TunnelEngineDispatch,
       DnsIsAnsweredOnTheCallersThreadAndEverythingElseUnanswerableIsDropped) {
  const auto app = addr("10.55.0.2");
  const auto resolver = addr("10.55.0.1");
  engine_.handleOutbound(text(buildUdp(app, resolver, 40000, 53, dnsQuery("origin.test", 1))));
  // Written before handleOutbound returned.
  ASSERT_EQ(written().size(), 1u);
  auto answer = IPv4Packet::parse(written()[0]);
  ASSERT_TRUE(answer && answer->udpPorts());
  EXPECT_EQ(answer->sourceAddress(), 0x0A370001u);
  EXPECT_EQ(answer->destinationAddress(), 0x0A370002u);
  EXPECT_EQ(answer->udpPorts()->source, 53);
  EXPECT_EQ(answer->udpPorts()->destination, 40000);
  EXPECT_EQ(engine_.dns().name(0xC6120004), "origin.test");

  Bytes fragment = buildUdp(app, resolver, 40000, 53, dnsQuery("frag.test", 1));
  fragment[6] |= 0x20;  // more fragments
  struct Case {
    const char* what;
    std::string packet;
  } dropped[] = {
      {"not a DNS query", text(buildUdp(app, resolver, 40000, 53, Bytes{1, 2, 3}))},
      {"a fragment", text(fragment)},
      {"ICMP echo", text(buildIcmpEcho(app, resolver, 1, 1, Bytes(8, 0)))},
      {"IPv6", std::string("\x60") + std::string(59, '\0')},
      {"UDP to 443", text(buildUdp(app, addr("127.0.0.1"), 40001, 443, Bytes(20, 7)))},
      {"garbage", "\x45"},
  };
  for (const auto& c : dropped) engine_.handleOutbound(c.packet);
  // 200 ms gives any asynchronous path time to write. nameCount() staying at 1 shows the
  // fragmented frag.test query got no name.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(written().size(), 1u) << "something was answered";
  EXPECT_EQ(engine_.status().mode, "passthrough (tcp:0 udp:0)") << "UDP to 443 was relayed";
  EXPECT_EQ(engine_.dns().nameCount(), 1u);
}

TEST_F(TunnelEngineDispatch, ConnectionsAreCountedNotPacketsAndTheCountRestartsWithTheEngine) {
  engine_.start();
  const auto app = addr("10.55.0.2");
  // A SYN to port 0 is no connection to route: it is not counted.
  TcpSpec zero{app, addr("127.0.0.1"), 41000, 0, 100, 0, netstack::TCP_SYN, 65535, {}, {}, false};
  engine_.handleOutbound(text(buildTcp(zero)));

  // A connection: SYN, the handshake's ACK and two more acknowledgements count once.
  TcpSpec syn{app, addr("127.0.0.1"), 41001, 9, 500, 0, netstack::TCP_SYN, 65535, {}, {}, false};
  engine_.handleOutbound(text(buildTcp(syn)));
  std::uint32_t stackSeq = 0;
  // The engine's SYN-ACK back to 41001 carries its sequence number; the ACKs below acknowledge it
  // + 1 and send the client's 500 + 1.
  ASSERT_TRUE(waitForWritten([&](const std::vector<std::string>& packets) {
    for (const auto& p : packets) {
      auto parsed = parsePacket(Bytes(p.begin(), p.end()));
      if (parsed && parsed->dport == 41001 && (parsed->flags & netstack::TCP_SYN)) {
        stackSeq = parsed->seq;
        return true;
      }
    }
    return false;
  }));
  for (int i = 0; i < 3; ++i) {
    TcpSpec ack{app,          addr("127.0.0.1"), 41001, 9,  501,
                stackSeq + 1, netstack::TCP_ACK, 65535, {}, {},
                false};
    engine_.handleOutbound(text(buildTcp(ack)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // After the count reaches 1, a further 100 ms would let any extra count from the later ACKs show
  // up.
  while (engine_.status().flowsHandled < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  const TunnelStatus running = engine_.status();
  EXPECT_TRUE(running.isActive);
  EXPECT_EQ(running.flowsHandled, 1);

  // Stopping keeps the count readable, and only the next start() sets it back to 0.
  engine_.stop();
  const TunnelStatus stopped = engine_.status();
  EXPECT_FALSE(stopped.isActive);
  EXPECT_EQ(stopped.uptimeSeconds, 0);
  EXPECT_EQ(stopped.flowsHandled, 1) << "the counter keeps its last value";
  engine_.start();
  EXPECT_EQ(engine_.status().flowsHandled, 0);
  engine_.stop();
}

}  // namespace
}  // namespace wirelark
