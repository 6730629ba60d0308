/*
 * These tests check how the TCP stack behaves when its pool of 128 control blocks is full. A new
 * SYN gets a connection only if a block in TIME_WAIT, LAST_ACK or CLOSING can be reclaimed, and
 * that block is dropped without a reset. When two blocks are in TIME_WAIT, the one inactive
 * longest goes first. Listeners take their blocks from a separate, smaller pool, and bind refuses
 * ports in use while giving out distinct automatic ports. Each test builds its own PacketHarness,
 * drives segments into it through Peer objects and reads the stack's replies with Peer::next.
 */
#include <gtest/gtest.h>

#include "peer.h"

namespace wirelark::netstack::testing {
namespace {

// How a slot is made free before the 129th SYN arrives.
enum class Freed { None, TimeWait, LastAck, Closing };

// freed picks the closing sequence applied to the victim, and answered is the result the
// newcomer's connect must give.
struct LimitCase {
  const char* name;
  Freed freed;
  bool answered;
};

// Makes gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class AllControlBlocksInUse : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AllControlBlocksInUse, NewSynIsAnsweredOnlyWhenAClosingBlockCanGo) {
  PacketHarness harness;
  std::vector<std::unique_ptr<Peer>> peers;
  // Opens 128 connections on ports 20000 to 20127, so the pool's available count below must be
  // zero.
  for (std::uint16_t i = 0; i < 128; ++i) {
    peers.push_back(std::make_unique<Peer>(harness, static_cast<std::uint16_t>(20000 + i)));
    ASSERT_TRUE(peers.back()->connect()) << i;
  }
  // Discards the handshake segments, so later reads see only what the closing steps and the
  // newcomer cause.
  harness.dropOutput();
  ASSERT_EQ(harness.connections().size(), 128u);
  EXPECT_EQ(harness.stack().pools().available(MEMP_TCP_PCB), 0u);

  Peer& victim = *peers[5];
  PacketHarness::Connection& app = *harness.connection(victim.port());
  switch (GetParam().freed) {
    case Freed::None:
      break;
    case Freed::TimeWait:  // we close, the peer acknowledges and closes too
      harness.close(app);
      victim.sendAck(2, 512);
      victim.send(TCP_FIN | TCP_ACK);
      break;
    case Freed::LastAck:  // the peer closes first, then we do
      victim.send(TCP_FIN | TCP_ACK);
      harness.close(app);
      break;
    case Freed::Closing:  // both close at once
      harness.close(app);
      victim.send(TCP_FIN | TCP_ACK);
      break;
  }
  harness.dropOutput();
  // In the three closing cases the victim's block still exists, so the newcomer can only get a
  // block by reclaiming this one.
  tcp_pcb* victimPcb = harness.findPcb(victim.port(), 443);
  if (GetParam().freed != Freed::None) {
    ASSERT_NE(victimPcb, nullptr);
  }

  Peer newcomer(harness, 30000);
  // In the None case the accept fails once with a memory error and nothing at all is sent, neither
  // a SYN-ACK nor a reset.
  EXPECT_EQ(newcomer.connect(), GetParam().answered);
  if (GetParam().answered) {
    EXPECT_EQ(harness.acceptMemErrors(), 0);
    EXPECT_EQ(harness.findPcb(victim.port(), 443), nullptr);
    ASSERT_NE(harness.connection(30000), nullptr);
    EXPECT_EQ(harness.findPcb(30000, 443)->state, ESTABLISHED);
    // The reused block was dropped without a reset.
    while (auto packet = Peer::next(harness)) EXPECT_FALSE(packet->flags & TCP_RST);
  } else {
    EXPECT_EQ(harness.acceptMemErrors(), 1);
    EXPECT_EQ(harness.connection(30000), nullptr);
    EXPECT_EQ(harness.pendingOutput(), 0u);
  }
  // Every other connection is untouched.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i == 5) continue;
    ASSERT_NE(harness.findPcb(peers[i]->port(), 443), nullptr) << i;
  }
}

const LimitCase kLimitCases[] = {
    {"NoneClosing", Freed::None, false},
    {"OneInTimeWait", Freed::TimeWait, true},
    {"OneInLastAck", Freed::LastAck, true},
    {"OneInClosing", Freed::Closing, true},
};
// Uses each case's name as the suffix of the generated test name, for example
// Tcp/AllControlBlocksInUse.NewSynIsAnsweredOnlyWhenAClosingBlockCanGo/OneInTimeWait.
INSTANTIATE_TEST_SUITE_P(Tcp, AllControlBlocksInUse, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlBlocks, TheLongestInactiveTimeWaitBlockIsReusedFirst) {
  PacketHarness harness;
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::uint16_t i = 0; i < 128; ++i) {
    peers.push_back(std::make_unique<Peer>(harness, static_cast<std::uint16_t>(20000 + i)));
    ASSERT_TRUE(peers.back()->connect());
  }
  auto toTimeWait = [&](Peer& peer) {
    harness.close(*harness.connection(peer.port()));
    peer.sendAck(2, 512);
    peer.send(TCP_FIN | TCP_ACK);
  };
  peers[7]->send(TCP_ACK | TCP_PSH, 10);  // activity now, then closed
  toTimeWait(*peers[7]);
  // The 10000 ms gap makes peers[7] the block inactive longest, so it is reclaimed and peers[3]
  // stays in TIME_WAIT.
  harness.tick(10000);
  peers[3]->send(TCP_ACK | TCP_PSH, 10);  // activity ten seconds later
  toTimeWait(*peers[3]);
  harness.dropOutput();
  Peer newcomer(harness, 30000);
  ASSERT_TRUE(newcomer.connect());
  EXPECT_EQ(harness.findPcb(peers[7]->port(), 443), nullptr);
  ASSERT_NE(harness.findPcb(peers[3]->port(), 443), nullptr);
  EXPECT_EQ(harness.findPcb(peers[3]->port(), 443)->state, TIME_WAIT);
}

TEST(ControlBlocks, ListenersHaveAPoolOfTheirOwn) {
  PacketHarness harness;  // holds one listener already
  Stack& stack = harness.stack();
  std::vector<tcp_pcb_listen*> listeners;
  // Together with the harness's own listener, ports 101 to 103 fill the listener pool, and the
  // fourth call here (port 104) gets ERR_MEM. On that failure the pcb stays CLOSED and the test
  // closes it itself.
  for (std::uint16_t port = 1; port <= 4; ++port) {
    tcp_pcb* pcb = stack.tcp_new();
    ASSERT_NE(pcb, nullptr);
    ASSERT_EQ(stack.tcp_bind(pcb, nullptr, static_cast<std::uint16_t>(100 + port)), ERR_OK);
    err_t err = ERR_OK;
    tcp_pcb_listen* listener = stack.tcp_listen_with_backlog_and_err(pcb, 0, &err);
    if (port < 4) {
      ASSERT_NE(listener, nullptr);
      listeners.push_back(listener);
    } else {
      EXPECT_EQ(listener, nullptr);  // the fifth
      EXPECT_EQ(err, ERR_MEM);
      EXPECT_EQ(pcb->state, CLOSED);
      stack.tcp_close(pcb);
    }
  }
  for (tcp_pcb_listen* listener : listeners) stack.tcp_close(listener);
}

TEST(ControlBlocks, BindRefusesAPortInUseAndPicksFreeOnesFromTheAutomaticRange) {
  PacketHarness harness;
  Stack& stack = harness.stack();
  tcp_pcb* a = stack.tcp_new();
  EXPECT_EQ(stack.tcp_bind(a, nullptr, 9), ERR_USE);  // the listener holds port 9
  const ip4_addr_t specific = addr("10.55.0.1");
  EXPECT_EQ(stack.tcp_bind(a, &specific, 9), ERR_USE);
  // Port 0 asks for an automatic port, which the assertions bound to the range [0xC000, 0xFFFF).
  EXPECT_EQ(stack.tcp_bind(a, nullptr, 0), ERR_OK);
  EXPECT_GE(a->local_port, 0xC000);
  EXPECT_LT(a->local_port, 0xFFFF);
  // Binding a pcb that is already bound gives ERR_VAL, whatever the port.
  EXPECT_EQ(stack.tcp_bind(a, nullptr, 80), ERR_VAL);  // bound already
  tcp_pcb* b = stack.tcp_new();
  EXPECT_EQ(stack.tcp_bind(b, nullptr, 0), ERR_OK);
  EXPECT_NE(b->local_port, a->local_port);
  stack.tcp_close(a);
  stack.tcp_close(b);
}

}  // namespace
}  // namespace wirelark::netstack::testing
