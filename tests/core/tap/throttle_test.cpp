/*
 * Checks the throttle in two layers. ThrottlePacer works out, on a nanosecond clock, when each
 * chunk of one direction may be released. Throttle queues callbacks on an asio loop and runs each
 * one at the time its pacer gives. The pacer cases trace that arithmetic by hand from a fixed
 * start. The Throttle tests run a real io_context and read Throttle::now(), so on timing they
 * check only order, waiting byte counts and lower bounds. Cases cover saturation, empty chunks,
 * unthrottled directions and a throttle destroyed with callbacks still queued.
 */
#include "core/tap/throttle.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace wirelark {
namespace {

using Nanoseconds = ThrottlePacer::Nanoseconds;
// One millisecond expressed in nanoseconds, the pacer's unit.
constexpr Nanoseconds ms = 1'000'000;
constexpr Nanoseconds start = 1'000'000 * ms;  // an arbitrary "now" on the loop's clock
constexpr Nanoseconds maxNanoseconds = std::numeric_limits<Nanoseconds>::max();

struct Chunk {
  std::size_t bytes;
  Nanoseconds pacedAt;   // after start
  Nanoseconds released;  // after start; maxNanoseconds for "never within range"
};

struct PacerCase {
  const char* name;
  std::int64_t kbps;
  std::int64_t latencyMs;
  std::vector<Chunk> chunks;
};

// Each case follows one rule. Release = max(nextFree, pacedAt) + bytes / bytesPerSecond +
// latency/2, and nextFree moves to the end of the transmission, not including the delay.
TEST(ThrottlePacer, ReleasesChunksAfterTheirTransmissionTimeAndHalfTheLatency) {
  // 1000 kbit/s is 125000 B/s, so 12500 bytes take 100 ms and a second chunk queued behind it ends
  // at 200 ms. A latency of 75 gives a half of 37 ms, hence 137 ms and 237 ms. A zero-byte chunk
  // queued after a 100 ms chunk starts at 100 ms, adds 50 ms of delay and is released at 150 ms.
  // At 3 kbit/s (375 B/s), one byte takes 2666666.67 ns, which rounds to 2666667.
  const PacerCase cases[] = {
      {"latency only: both chunks 50 ms later", 0, 100, {{1000, 0, 50 * ms}, {1000, 0, 50 * ms}}},
      {"1000 kbit/s is 125000 bytes a second",
       1000,
       0,
       {{12500, 0, 100 * ms}, {12500, 0, 200 * ms}}},
      {"odd latency loses half a millisecond",
       1000,
       75,
       {{12500, 0, 137 * ms}, {12500, 0, 237 * ms}}},
      {"an idle direction starts at the current time",
       1000,
       0,
       {{12500, 0, 100 * ms}, {12500, 10000 * ms, 10100 * ms}}},
      {"an empty chunk still waits for the queue and the delay",
       1000,
       100,
       {{12500, 0, 150 * ms}, {0, 0, 150 * ms}}},
      {"a negative latency adds nothing", 8, -40, {{1, 0, 1 * ms}, {1, 0, 2 * ms}}},
      {"transmission time rounds to the nearest nanosecond", 3, 0, {{1, 0, 2666667}}},
      {"a huge chunk at a tiny rate saturates",
       1,
       0,
       {{std::numeric_limits<std::size_t>::max(), 0, maxNanoseconds - start}}},
      {"a huge latency saturates",
       0,
       std::numeric_limits<std::int64_t>::max(),
       {{1, 0, maxNanoseconds - start}}},
  };
  // Each case builds a fresh pacer, so nextFree starts at start.
  for (const PacerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pacer = ThrottlePacer::forDirection(c.kbps, c.latencyMs, start);
    ASSERT_TRUE(pacer.has_value());
    for (const Chunk& chunk : c.chunks) {
      // In the saturating cases, released is maxNanoseconds - start, so start + released is
      // exactly the clamp value and does not overflow.
      EXPECT_EQ(pacer->schedule(chunk.bytes, start + chunk.pacedAt), start + chunk.released);
    }
  }
}

// When both rate and latency are zero or below, no pacer is built. Latency alone is enough to
// build one, and its byte rate is then infinite.
TEST(ThrottlePacer, BuildsNoPacerForAnUnthrottledDirection) {
  EXPECT_FALSE(ThrottlePacer::forDirection(0, 0, start));
  EXPECT_FALSE(ThrottlePacer::forDirection(-5, -100, start));
  auto latencyOnly = ThrottlePacer::forDirection(0, 1, start);
  ASSERT_TRUE(latencyOnly);
  EXPECT_TRUE(std::isinf(latencyOnly->bytesPerSecond()));
  EXPECT_EQ(latencyOnly->delay(), 0);  // 1 ms round trip: half of it rounds down to nothing
  auto rate = ThrottlePacer::forDirection(1000, 75, start);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->bytesPerSecond(), 125000.0);
  // 75 ms round trip / 2 = 37 ms; the half millisecond is dropped.
  EXPECT_EQ(rate->delay(), 37 * ms);
  EXPECT_EQ(rate->nextFree(), start);
}

// {1000, 0, 0} throttles download only. {0, 0, 80} gives both directions half the latency, 40 ms
// each. Default settings throttle nothing.
TEST(Throttle, BuildsOnePacerPerThrottledDirection) {
  asio::io_context loop;
  ThrottleSettings downloadOnly{1000, 0, 0};
  EXPECT_TRUE(Throttle::download(downloadOnly, loop));
  EXPECT_FALSE(Throttle::upload(downloadOnly, loop));
  ThrottleSettings latency{0, 0, 80};
  auto up = Throttle::upload(latency, loop);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->pacer().delay(), 40 * ms);
  EXPECT_TRUE(Throttle::download(latency, loop));
  EXPECT_FALSE(Throttle::download(ThrottleSettings{}, loop));
}

// Runs `work` on the loop and the loop until nothing is left (bounded, so a lost timer fails the
// test instead of hanging it).
void runOnLoop(asio::io_context& loop, const std::function<void()>& work) {
  // run_for leaves the context stopped when it returns. Without restart, a second runOnLoop in the
  // same test would run nothing.
  loop.restart();
  asio::post(loop, work);
  loop.run_for(std::chrono::seconds(30));
}

// Three 12500-byte chunks at 1000 kbit/s take 100 ms each, so they are released no earlier than
// 100, 200 and 300 ms after pacing.
TEST(Throttle, RunsADueChunkAtOnceAndQueuesTheRestInOrder) {
  asio::io_context loop;
  std::vector<int> order;
  std::vector<Nanoseconds> releasedAt;
  std::vector<std::size_t> waitingSeen;
  Nanoseconds pacedAt = 0;
  std::unique_ptr<Throttle> throttle;
  runOnLoop(loop, [&] {
    // The pacer's start time and the times that pace reads both come from Throttle::now(), so they
    // share one clock.
    throttle =
        std::make_unique<Throttle>(loop, *ThrottlePacer::forDirection(1000, 0, Throttle::now()));
    pacedAt = Throttle::now();
    for (int i = 0; i < 3; ++i) {
      throttle->pace(12500, [&, i] {
        order.push_back(i);
        releasedAt.push_back(Throttle::now());
        waitingSeen.push_back(throttle->waitingBytes());
        // A chunk paced from inside a release still goes after everything booked before it.
        if (i == 0) throttle->pace(0, [&] { order.push_back(3); });
      });
    }
    // Right after booking nothing has run, because even the first chunk needs 100 ms: 3 × 12500 =
    // 37500 bytes are waiting.
    EXPECT_EQ(throttle->waitingBytes(), 37500u);
    EXPECT_EQ(throttle->waitingChunks(), 3u);
  });
  // The zero-byte chunk booked inside release 0 comes out after chunks 1 and 2, which were booked
  // before it.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(releasedAt.size(), 3u);
  for (std::size_t i = 0; i < releasedAt.size(); ++i) {
    // Never early: the timer may be late on a busy machine, so only the lower bound is checked.
    EXPECT_GE(releasedAt[i] - pacedAt, static_cast<Nanoseconds>(i + 1) * 100 * ms);
  }
  // Inside each release, waitingBytes already excludes the chunk being released: 25000, then
  // 12500, then 0. The zero-byte chunk adds nothing.
  EXPECT_EQ(waitingSeen, (std::vector<std::size_t>{25000, 12500, 0}));
  EXPECT_EQ(throttle->waitingBytes(), 0u);
}

TEST(Throttle, RunsAtOnceWhenNothingWaitsAndTheChunkIsDue) {
  asio::io_context loop;
  bool ran = false;
  runOnLoop(loop, [&] {
    // An infinite rate with zero delay makes every chunk due at once, even 1 MiB.
    Throttle unlimited(loop,
                       ThrottlePacer(std::numeric_limits<double>::infinity(), 0, Throttle::now()));
    unlimited.pace(1 << 20, [&] { ran = true; });
    EXPECT_TRUE(ran);  // inside pace: an unpaced write is not deferred
  });
}

TEST(Throttle, DropsWaitingChunksWhenItGoesAway) {
  asio::io_context loop;
  int ran = 0;
  runOnLoop(loop, [&] {
    auto throttle =
        std::make_unique<Throttle>(loop, *ThrottlePacer::forDirection(0, 40, Throttle::now()));
    throttle->pace(10, [&] { ++ran; });
    throttle.reset();
  });
  EXPECT_EQ(ran, 0);

  // An action that ends the pacer's owner stops the release of the chunks due with it.
  std::unique_ptr<Throttle> owned;
  runOnLoop(loop, [&] {
    // The rate is infinite, so both 10-byte chunks fall due together after the 20 ms delay. The
    // first one destroys the throttle, and the count shows the second never ran.
    owned = std::make_unique<Throttle>(loop, *ThrottlePacer::forDirection(0, 40, Throttle::now()));
    owned->pace(10, [&] {
      ++ran;
      owned.reset();
    });
    owned->pace(10, [&] { ++ran; });
  });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(owned);
}

}  // namespace
}  // namespace wirelark
