// The stack bridge and the tunnel's TCP flow, driven by packets: every accepted connection
// becomes a flow on the AppSideFlow seam, with back-pressure both ways and clean teardown.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>

#include "core/tunnel/tunnel_bridge_support.h"

namespace wirelark::testing {
namespace {

using namespace std::chrono_literals;
using netstack::TCP_ACK;
using netstack::TCP_FIN;
using netstack::TCP_PSH;
using netstack::TCP_RST;

// Converts dotted IPv4 to the host-order number the flow's address getters return.
std::uint32_t hostOrder(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// Position and seed both change each byte, and i / 251 shifts the sequence so it does not repeat
// every 256 bytes. Misplaced or duplicated data shows as a mismatch. For example, i = 1 with seed
// 0 gives 31.
std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Reads the list under the bridge's lock and returns a shared owner, so the consumer outlives the
// lock; at() throws for an index not yet present.
std::shared_ptr<FlowConsumer> consumerAt(BridgeUnderTest& bridge, std::size_t index) {
  std::lock_guard guard(bridge.lock());
  return bridge.consumers().at(index);
}

// Sends on the flow until every byte is taken, resending what the stack did not take after
// onWritable, as the relays do; the client reads and acknowledges meanwhile.
void sendAll(BridgeUnderTest& bridge, ScriptedClient& client, FlowConsumer& consumer,
             const std::string& data, std::vector<std::int64_t>& takes) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    std::promise<std::int64_t> taken;
    int writableBefore = 0;
    {
      std::lock_guard guard(bridge.lock());
      // Sampled before the send, so only a writable notice after this send counts as room.
      writableBefore = consumer.writableCount;
    }
    // Offers everything still unsent; the callback reports how many bytes the stack took, which
    // may be fewer.
    consumer.flow->send(data.substr(offset), [&taken](std::int64_t n) { taken.set_value(n); });
    const std::int64_t n = taken.get_future().get();
    takes.push_back(n);
    offset += static_cast<std::size_t>(n);
    if (offset < data.size()) {
      // Read (and acknowledge) what was sent until the flow says there is room again.
      client.readUntil([&](const ParsedPacket&) {
        std::lock_guard guard(bridge.lock());
        return consumer.writableCount > writableBefore;
      });
    }
  }
}

TEST(TunnelBridge, EachAcceptedConnectionBecomesAFlowWithItsAddresses) {
  BridgeUnderTest bridge;
  struct Case {
    std::uint16_t clientPort;
    const char* target;
    std::uint16_t targetPort;
  } cases[] = {{40001, "203.0.113.5", 8443}, {40002, "198.18.0.9", 80}, {40003, "10.55.0.1", 22}};
  for (const Case& c : cases) {
    ScriptedClient client(bridge, c.clientPort, c.target, c.targetPort);
    ASSERT_TRUE(client.connect()) << c.target;
  }
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) {
    auto consumer = consumerAt(bridge, i);
    // Every flow has the same source address, while ports and destinations follow each case.
    EXPECT_EQ(consumer->flow->sourceAddress(), hostOrder("10.55.0.2"));
    EXPECT_EQ(consumer->flow->sourcePort(), cases[i].clientPort);
    EXPECT_EQ(consumer->flow->destinationAddress(), hostOrder(cases[i].target));
    EXPECT_EQ(consumer->flow->destinationPort(), cases[i].targetPort);
  }
  EXPECT_EQ(bridge.stack().liveFlowCount(), 3u);
}

TEST(TunnelBridge, ReceiveWindowClosesWhileHeldAndOpensOnAcknowledgement) {
  BridgeUnderTest bridge;
  bridge.holdAcksByDefault = true;
  ScriptedClient client(bridge, 40010, "203.0.113.5", 443);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);
  // The window from the handshake reply; it must exceed 20000 for the fill loop to send several
  // chunks.
  const std::size_t initialWindow = client.lastWindow();
  ASSERT_GT(initialWindow, 20000);

  // Fill most of the window while the consumer holds everything.
  const std::string chunk = pattern(1400);
  std::size_t sent = 0;
  // Stops more than a segment short of the window, so nothing is refused. A 65535 window takes 45
  // chunks, 63000 bytes.
  while (sent + chunk.size() < initialWindow - 1400) {
    client.send(TCP_ACK | TCP_PSH, chunk);
    sent += chunk.size();
  }
  // With acknowledgements held, received grows but the window stays consumed.
  ASSERT_TRUE(bridge.waitFor([&] { return consumer->received.size() == sent; }));
  // The acknowledgements advertise only what is left.
  ASSERT_TRUE(client.readUntil(
      [&](const ParsedPacket& p) { return (p.flags & TCP_ACK) && p.win <= initialWindow - sent; }));
  EXPECT_LE(client.lastWindow(), initialWindow - sent);

  // Acknowledging reopens it.
  std::int64_t held = 0;
  {
    std::lock_guard guard(bridge.lock());
    held = consumer->held;
  }
  // Acknowledging all held bytes must bring an update back to within one segment of the original
  // window.
  consumer->flow->ackInbound(held);
  ASSERT_TRUE(client.readUntil([&](const ParsedPacket& p) {
    return p.win >= initialWindow - 1460;
  })) << "no window update after the consumer acknowledged "
      << held << " bytes";

  // Counts below 1 change nothing.
  consumer->flow->ackInbound(0);
  consumer->flow->ackInbound(-5);
  // The data must still be exactly the chunks sent, in order, after the no-op acknowledgements.
  EXPECT_EQ(consumer->received, [&] {
    std::string all;
    for (std::size_t i = 0; i < sent; i += chunk.size()) all += chunk;
    return all;
  }());
}

// A flow still held when the bridge goes away (its consumer slower to let go) must not keep the
// bridge's queue alive: the tasks in that queue hold their flows, so nothing would ever free
// either of them.
TEST(TunnelBridge, AFlowOutlivingTheBridgeFreesItselfAndTheQueue) {
  // Held by unique_ptr so the bridge can be destroyed while its flow is still referenced.
  auto bridge = std::make_unique<BridgeUnderTest>();
  bridge->holdAcksByDefault = true;
  ScriptedClient client(*bridge, 40011, "203.0.113.5", 443);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge->waitFor([&] { return bridge->consumers().size() == 1; }));
  client.send(TCP_ACK | TCP_PSH, pattern(100));
  auto consumer = consumerAt(*bridge, 0);
  ASSERT_TRUE(bridge->waitFor([&] { return consumer->received.size() == 100; }));

  // Weak references observe the queue and the flow without keeping them alive.
  std::weak_ptr<asio::io_context> queue = bridge->stack().queue();
  std::weak_ptr<TCPFlow> flow = consumer->flow;
  bridge.reset();
  // Work asked of a flow whose bridge is gone never runs, and must not pin anything.
  consumer->flow->ackInbound(100);
  consumer->flow->send("late", nullptr);
  consumer.reset();

  // Dropping the consumer's last reference must free the flow, and with it the queue its tasks
  // belonged to.
  EXPECT_TRUE(flow.expired());
  EXPECT_TRUE(queue.expired());
}

TEST(TunnelBridge, SendTakesWhatTheStackHoldsAndTheRestFollowsInOrder) {
  BridgeUnderTest bridge;
  ScriptedClient client(bridge, 40020, "203.0.113.5", 8443);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);
  const std::string data = pattern(100000, 3);
  std::vector<std::int64_t> takes;
  sendAll(bridge, client, *consumer, data, takes);
  ASSERT_GE(takes.size(), 2u);
  // The first take is at most 65535 and less than the 100000 offered, so sendAll must resend at
  // least once.
  EXPECT_LE(takes.front(), 65535);
  EXPECT_LT(takes.front(), static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(client.readUntil(
      [&](const ParsedPacket&) { return client.received().size() >= data.size(); }));
  EXPECT_EQ(client.received(), data);
}

TEST(TunnelBridge, HalfCloseLetsTheApplicationFinishSendingAndEndsWithFin) {
  BridgeUnderTest bridge;
  ScriptedClient client(bridge, 40030, "203.0.113.5", 80);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);

  std::promise<std::int64_t> taken;
  consumer->flow->send("response", [&](std::int64_t n) { taken.set_value(n); });
  // All 8 bytes of "response" are taken at once.
  EXPECT_EQ(taken.get_future().get(), 8);
  // closeWrite half-closes: a FIN follows the sent data, but inbound data still flows.
  consumer->flow->closeWrite();
  ASSERT_TRUE(client.readUntil([](const ParsedPacket& p) { return (p.flags & TCP_FIN) != 0; }));
  EXPECT_EQ(client.received(), "response");

  // The application still sends after our FIN; it arrives, then its FIN.
  client.send(TCP_ACK | TCP_PSH, "late request body");
  client.send(TCP_ACK | TCP_FIN);
  // The application's FIN reaches the consumer as end of stream, not as a close.
  ASSERT_TRUE(bridge.waitFor([&] { return consumer->eofCount == 1; }));
  EXPECT_EQ(consumer->received, "late request body");
  EXPECT_EQ(consumer->closedCount, 0);

  // finish after both FINs lets the flow be freed; the loop polls for up to about a second (50 ×
  // 20ms).
  consumer->flow->finish();
  for (int i = 0; i < 50 && bridge.stack().liveFlowCount() != 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.stack().liveFlowCount(), 0u);
  // No reset anywhere: the close was clean.
  for (const auto& p : bridge.drain(40030)) EXPECT_EQ(p.flags & TCP_RST, 0) << "unexpected reset";
  // A send after finish still runs its callback, reporting 0 bytes taken.
  std::promise<std::int64_t> afterFinish;
  consumer->flow->send("x", [&](std::int64_t n) { afterFinish.set_value(n); });
  EXPECT_EQ(afterFinish.get_future().get(), 0);
}

TEST(TunnelBridge, FinishWithUnacknowledgedBytesClosesWithFinNotReset) {
  BridgeUnderTest bridge;
  bridge.holdAcksByDefault = true;
  ScriptedClient client(bridge, 40035, "203.0.113.5", 80);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);
  client.send(TCP_ACK | TCP_PSH, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(bridge.waitFor([&] { return !consumer->received.empty(); }));
  // The received request is still unacknowledged here, yet finish must close with FIN.
  consumer->flow->finish();
  ASSERT_TRUE(
      client.readUntil([](const ParsedPacket& p) { return (p.flags & (TCP_FIN | TCP_RST)) != 0; }));
  bool reset = false;
  // Watches 300ms longer to catch a reset that follows the FIN.
  client.readUntil(
      [&](const ParsedPacket& p) {
        reset = reset || (p.flags & TCP_RST);
        return false;
      },
      300ms);
  EXPECT_FALSE(reset);
}

TEST(TunnelBridge, AbortSendsOneResetAndReleasesOnce) {
  BridgeUnderTest bridge;
  ScriptedClient client(bridge, 40040, "203.0.113.5", 443);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);
  // Repeated abort, then finish, must produce only the first reset.
  consumer->flow->abort();
  consumer->flow->abort();
  consumer->flow->finish();
  ASSERT_TRUE(client.readUntil([](const ParsedPacket& p) { return (p.flags & TCP_RST) != 0; }));
  // Gives any second reset time to arrive before draining.
  std::this_thread::sleep_for(200ms);
  int resets = 0;
  for (const auto& p : bridge.drain(40040)) resets += (p.flags & TCP_RST) != 0;
  EXPECT_EQ(resets, 0) << "a second reset";
  EXPECT_EQ(bridge.stack().liveFlowCount(), 0u);
  // An abort made by the consumer is not reported back to it as a close.
  EXPECT_EQ(consumer->closedCount, 0);
}

TEST(TunnelBridge, ApplicationResetClosesTheFlowOnce) {
  BridgeUnderTest bridge;
  ScriptedClient client(bridge, 40050, "203.0.113.5", 443);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 1; }));
  auto consumer = consumerAt(bridge, 0);
  // A reset from the application closes the flow; 100ms later the count must still be 1.
  client.send(TCP_RST | TCP_ACK);
  ASSERT_TRUE(bridge.waitFor([&] { return consumer->closedCount > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(consumer->closedCount, 1);
  EXPECT_EQ(bridge.stack().liveFlowCount(), 0u);
}

TEST(TunnelBridge, StopResetsEveryConnectionAndARestartAcceptsAgain) {
  BridgeUnderTest bridge;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (std::uint16_t port = 40060; port < 40064; ++port) {
    clients.push_back(std::make_unique<ScriptedClient>(bridge, port, "203.0.113.7", 443));
    ASSERT_TRUE(clients.back()->connect());
  }
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 4; }));
  // stop resets every live connection and tells each consumer once.
  bridge.stack().stop();
  for (auto& client : clients) {
    EXPECT_TRUE(client->readUntil([](const ParsedPacket& p) { return (p.flags & TCP_RST) != 0; }));
  }
  ASSERT_TRUE(bridge.waitFor([&] {
    for (auto& c : bridge.consumers()) {
      if (c->closedCount != 1) return false;
    }
    return true;
  })) << "every live flow is told it closed";
  EXPECT_EQ(bridge.stack().liveFlowCount(), 0u);

  // Stopped: packets are dropped.
  ScriptedClient refused(bridge, 40070, "203.0.113.7", 443);
  // While stopped, the handshake gets no answer within 500ms.
  EXPECT_FALSE(refused.connect(500ms));

  bridge.stack().start();
  // A second start must leave the stack working.
  bridge.stack().start();
  ScriptedClient fresh(bridge, 40071, "203.0.113.7", 443);
  ASSERT_TRUE(fresh.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 5; }));
  fresh.send(TCP_ACK | TCP_PSH, "hello again");
  // The new flow is the fifth consumer, after the four closed ones.
  auto consumer = consumerAt(bridge, 4);
  EXPECT_TRUE(bridge.waitFor([&] { return consumer->received == "hello again"; }));
}

}  // namespace
}  // namespace wirelark::testing

namespace wirelark::testing {
namespace {

TEST(TunnelBridge, AWriteRefusedForWantOfSharedSegmentsIsWokenWhenSegmentsFree) {
  netstack::LwIPStack::Options options;
  // Six segments pooled across all connections let one connection exhaust them.
  options.stack.tcpSegments = 6;  // shared by every connection
  BridgeUnderTest bridge(options);
  ScriptedClient first(bridge, 40080, "203.0.113.5", 443);
  ScriptedClient second(bridge, 40081, "203.0.113.5", 443);
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(bridge.waitFor([&] { return bridge.consumers().size() == 2; }));
  auto a = consumerAt(bridge, 0);
  auto b = consumerAt(bridge, 1);
  auto sendOnce = [](FlowConsumer& c, std::size_t size) {
    std::promise<std::int64_t> taken;
    c.flow->send(std::string(size, 'x'), [&](std::int64_t n) { taken.set_value(n); });
    return taken.get_future().get();
  };
  // The first connection takes every segment; the second gets nothing and has nothing in
  // flight, so no acknowledgement of its own will ever come.
  std::int64_t firstTook = 0;
  while (sendOnce(*a, 1400) > 0) firstTook += 1400;
  ASSERT_GT(firstTook, 0);
  // b has nothing in flight, so only segments freed by a's acknowledgements can ever wake it.
  ASSERT_EQ(sendOnce(*b, 1400), 0);
  // The first client acknowledges: segments are freed, and the second flow hears it may write.
  first.readUntil([&](const ParsedPacket&) {
    return first.received().size() >= static_cast<std::size_t>(firstTook);
  });
  // The freed segments must raise b's writable notice even though b itself received nothing.
  EXPECT_TRUE(bridge.waitFor([&] { return b->writableCount > 0; }));
  EXPECT_GT(sendOnce(*b, 1400), 0);
}

}  // namespace
}  // namespace wirelark::testing
