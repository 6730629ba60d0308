#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/tap/throttle_settings.h"

namespace wirelark {

// The arithmetic of one paced direction, without a clock of its own: the caller passes the loop's
// current time (nanoseconds of the steady clock) and gets back when a chunk may go out. Chunks
// queue behind each other for their transmission time; the one-way delay is added to each chunk
// without accumulating. All sums saturate at the largest 64-bit value instead of overflowing.
class ThrottlePacer {
 public:
  using Nanoseconds = std::int64_t;

  // `bytesPerSecond` may be +infinity (no bandwidth limit, only the delay).
  ThrottlePacer(double bytesPerSecond, Nanoseconds delay, Nanoseconds now);

  // The pacer for one direction: `kbps` kilobits per second (kbit/s × 125 bytes per second) and
  // half of the round-trip `latencyMs` (whole milliseconds, rounded down) as the one-way delay.
  // None when the direction has neither a rate nor a latency (both 0 or less).
  static std::optional<ThrottlePacer> forDirection(std::int64_t kbps, std::int64_t latencyMs,
                                                   Nanoseconds now);

  // Books a chunk of `bytes` paced at `now` and returns its release deadline; deadlines never
  // decrease from one call to the next.
  Nanoseconds schedule(std::size_t bytes, Nanoseconds now);

  double bytesPerSecond() const { return bytesPerSecond_; }
  Nanoseconds delay() const { return delay_; }
  Nanoseconds nextFree() const { return nextFree_; }

 private:
  double bytesPerSecond_;
  Nanoseconds delay_;
  Nanoseconds nextFree_;
};

// One paced direction of one relay (bytes to the client, or bytes to the origin), on the relay's
// event loop: the relay hands every chunk it is about to write to `pace` and does the write in
// the action, which runs at once when the chunk is due, or later on the loop. Actions run in the
// order they were paced. One timer serves the whole queue.
//
// Backpressure: a chunk waiting here is still the relay's, so the relay counts `waitingBytes()` as
// bytes not yet taken by the peer and stops reading the other side while they add up past its
// bound (and acknowledges client bytes only once their paced write went out). A throttled flow then
// holds a bounded window, never a whole body.
//
// Loop-confined: construct, pace and destroy on the loop thread. Destroying the pacer drops the
// actions still waiting (they belong to the relay that is going away).
class Throttle {
 public:
  using Action = std::function<void()>;

  Throttle(asio::io_context& loop, ThrottlePacer pacer);
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // The pacers of a relay's two directions, built on its loop; null when the direction is not
  // paced. Download paces bytes towards the client, upload bytes towards the origin.
  static std::unique_ptr<Throttle> download(const ThrottleSettings& settings,
                                            asio::io_context& loop);
  static std::unique_ptr<Throttle> upload(const ThrottleSettings& settings, asio::io_context& loop);

  // Runs `action` (the write of a chunk of `bytes`) once the direction has carried the chunk: now,
  // when it is already due and nothing waits before it, else from the loop. A chunk is never split.
  void pace(std::size_t bytes, Action action);

  // Bytes of chunks paced and not yet released, and how many chunks.
  std::size_t waitingBytes() const { return waitingBytes_; }
  std::size_t waitingChunks() const { return waiting_.size(); }

  const ThrottlePacer& pacer() const { return pacer_; }

  // The loop clock's current time, as the pacer counts it.
  static ThrottlePacer::Nanoseconds now();

 private:
  struct Waiting {
    ThrottlePacer::Nanoseconds release;
    std::size_t bytes;
    Action action;
  };

  void arm();
  void releaseDue();

  asio::io_context& loop_;
  ThrottlePacer pacer_;
  asio::steady_timer timer_;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  bool armed_ = false;
  // Expires with the pacer: a timer completion already queued when the pacer goes away finds it
  // expired and touches nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wirelark
