#include <gtest/gtest.h>

#include "peer.h"

namespace wirelark::netstack::testing {
namespace {

// Runs the clock in 50 ms steps until `done` or the limit, noting when the stack sent packets
// to the peer (in milliseconds since the start).
template <typename Done>
std::vector<std::uint32_t> sendTimes(PacketHarness& harness, std::uint32_t limitMs, Done done,
                                     std::vector<ParsedPacket>* packets = nullptr) {
  std::vector<std::uint32_t> times;
  const std::uint32_t start = harness.now();
  while (harness.now() - start < limitMs && !done()) {
    harness.tick(50);
    while (auto packet = Peer::next(harness)) {
      times.push_back(harness.now() - start);
      if (packets) packets->push_back(*packet);
    }
  }
  return times;
}

std::vector<std::uint32_t> gapsInSlowTicks(const std::vector<std::uint32_t>& times) {
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) / 500);
  return gaps;
}

TEST(Retransmission, BacksOffFromSixTicksAndGivesUpAfterTwelve) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  PacketHarness::Connection& app = *harness.connection(40000);
  ASSERT_EQ(harness.write(app, 100), ERR_OK);
  const auto first = Peer::next(harness);
  ASSERT_TRUE(first);
  std::vector<ParsedPacket> packets;
  const auto times = sendTimes(
      harness, 2'500'000, [&] { return app.error.has_value(); }, &packets);
  ASSERT_EQ(times.size(), 12u);
  for (const ParsedPacket& p : packets) {
    EXPECT_EQ(p.seq, first->seq);
    EXPECT_EQ(p.payload.size(), 100u);
  }
  EXPECT_EQ(times[0], 2750u);  // six slow ticks, the first one 250 ms after the write
  EXPECT_EQ(gapsInSlowTicks(times),
            (std::vector<std::uint32_t>{12, 24, 48, 96, 192, 384, 768, 768, 768, 768, 768}));
  EXPECT_EQ(app.error, ERR_ABRT);
  EXPECT_EQ(harness.findPcb(40000, 443), nullptr);
  EXPECT_EQ(harness.pendingOutput(), 0u);  // given up without a reset
}

TEST(Retransmission, MeasuredRoundTripsShortenTheTimeout) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  PacketHarness::Connection& app = *harness.connection(40000);
  harness.tick(1000);  // a slow-tick clock of 0 would mean "no measurement running"
  std::uint32_t sent = 0;
  for (int i = 0; i < 4; ++i) {
    // Acknowledged within the same slow tick: each measurement lowers the deviation, 6 -> 3.
    ASSERT_EQ(harness.write(app, 10), ERR_OK);
    sent += 10;
    harness.dropOutput();
    peer.sendAck(1 + sent, 512);
  }
  ASSERT_EQ(harness.write(app, 10), ERR_OK);
  harness.dropOutput();
  const auto times = sendTimes(harness, 10'000, [] { return false; });
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times[0], 1250u);  // three slow ticks instead of six
}

TEST(Persist, ProbesBackOffAndTwelveUnansweredProbesDropTheConnection) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  PacketHarness::Connection& app = *harness.connection(40000);
  ASSERT_EQ(harness.write(app, 10), ERR_OK);
  harness.dropOutput();
  peer.sendAck(11, 0);  // everything acknowledged, window closed
  ASSERT_EQ(harness.write(app, 100), ERR_OK);
  EXPECT_EQ(harness.pendingOutput(), 0u);
  std::vector<ParsedPacket> probes;
  const auto times = sendTimes(
      harness, 1'000'000, [&] { return app.error.has_value(); }, &probes);
  ASSERT_EQ(times.size(), 12u);
  for (const ParsedPacket& p : probes) {
    EXPECT_EQ(p.payload.size(), 1u);
    EXPECT_EQ(p.seq, peer.stackIsn() + 11);
  }
  EXPECT_EQ(gapsInSlowTicks(times),
            (std::vector<std::uint32_t>{6, 12, 24, 48, 96, 120, 120, 120, 120, 120, 120}));
  EXPECT_EQ(app.error, ERR_ABRT);
}

TEST(Persist, APeerThatAnswersProbesKeepsTheConnectionHoweverLong) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  PacketHarness::Connection& app = *harness.connection(40000);
  ASSERT_EQ(harness.write(app, 10), ERR_OK);
  harness.dropOutput();
  peer.sendAck(11, 0);
  ASSERT_EQ(harness.write(app, 100), ERR_OK);
  int probes = 0;
  const std::uint32_t start = harness.now();
  while (harness.now() - start < 2'000'000) {
    harness.tick(50);
    while (auto packet = Peer::next(harness)) {
      ++probes;
      peer.sendAck(11, 0);  // still closed, but alive
    }
  }
  EXPECT_GT(probes, 20);
  EXPECT_FALSE(app.error);
  peer.sendAck(11, 512);
  const auto data = Peer::next(harness);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), 100u);
}

TEST(Persist, AProbeCarryingTheLastUnsentByteStopsThePersistTimerOnceAcknowledged) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  PacketHarness::Connection& app = *harness.connection(40000);
  ASSERT_EQ(harness.write(app, 10), ERR_OK);
  harness.dropOutput();
  peer.sendAck(11, 0);
  ASSERT_EQ(harness.write(app, 1), ERR_OK);  // one byte waits behind the closed window
  const auto times = sendTimes(harness, 3000, [&] { return harness.pendingOutput() > 0; });
  ASSERT_EQ(times.size(), 1u);
  peer.sendAck(12, 0);  // the probe's byte is taken, the window stays closed
  EXPECT_EQ(app.acked, 11u);
  // Nothing is left to probe with: the timers run on quietly and the connection stays.
  harness.tick(600'000);
  EXPECT_EQ(harness.pendingOutput(), 0u);
  EXPECT_FALSE(app.error);
  ASSERT_NE(harness.findPcb(40000, 443), nullptr);
  EXPECT_EQ(harness.findPcb(40000, 443)->persist_backoff, 0);
}

TEST(Poll, RunsEveryFourSlowTicks) {
  PacketHarness harness;
  Peer peer(harness, 40000);
  ASSERT_TRUE(peer.connect());
  tcp_pcb* pcb = harness.findPcb(40000, 443);
  ASSERT_NE(pcb, nullptr);
  static int polls = 0;
  polls = 0;
  harness.stack().tcp_poll(
      pcb, [](void*, tcp_pcb*) noexcept -> err_t { return ++polls, ERR_OK; }, 4);
  harness.tick(10'000);  // 20 slow ticks
  EXPECT_EQ(polls, 5);
}

}  // namespace
}  // namespace wirelark::netstack::testing
