#include "core/tap/throttle.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace wirelark {

namespace {

using Nanoseconds = ThrottlePacer::Nanoseconds;
constexpr Nanoseconds maxNanoseconds = std::numeric_limits<Nanoseconds>::max();
constexpr Nanoseconds nanosecondsPerMillisecond = 1'000'000;

// Deadlines are points on the steady clock, never before its epoch: a sum below 1 counts as 0 and
// a sum past the range stays at its end.
Nanoseconds saturatingAdd(Nanoseconds a, Nanoseconds b) {
  Nanoseconds sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? maxNanoseconds : 0;
  return sum < 1 ? 0 : sum;
}

Nanoseconds transmissionTime(std::size_t bytes, double bytesPerSecond) {
  if (!std::isfinite(bytesPerSecond) || bytes == 0) return 0;
  double nanoseconds = static_cast<double>(bytes) / bytesPerSecond * 1e9;
  // 2^63 as a double: anything at or past it does not fit (and a rate of 0 gives +infinity).
  if (!(nanoseconds < 9223372036854775808.0)) return maxNanoseconds;
  return std::llround(nanoseconds);
}

}  // namespace

ThrottlePacer::ThrottlePacer(double bytesPerSecond, Nanoseconds delay, Nanoseconds now)
    : bytesPerSecond_(bytesPerSecond), delay_(delay), nextFree_(now) {}

std::optional<ThrottlePacer> ThrottlePacer::forDirection(std::int64_t kbps, std::int64_t latencyMs,
                                                         Nanoseconds now) {
  if (kbps <= 0 && latencyMs <= 0) return std::nullopt;
  double bytesPerSecond =
      kbps > 0 ? static_cast<double>(kbps) * 125.0 : std::numeric_limits<double>::infinity();
  Nanoseconds delay = 0;
  if (latencyMs > 0) {
    // Each direction carries half the round trip, in whole milliseconds.
    Nanoseconds halfMs = latencyMs / 2;
    if (__builtin_mul_overflow(halfMs, nanosecondsPerMillisecond, &delay)) delay = maxNanoseconds;
  }
  return ThrottlePacer(bytesPerSecond, delay, now);
}

Nanoseconds ThrottlePacer::schedule(std::size_t bytes, Nanoseconds now) {
  Nanoseconds start = std::max(now, nextFree_);
  nextFree_ = saturatingAdd(start, transmissionTime(bytes, bytesPerSecond_));
  return saturatingAdd(nextFree_, delay_);
}

Throttle::Throttle(asio::io_context& loop, ThrottlePacer pacer)
    : loop_(loop), pacer_(std::move(pacer)), timer_(loop) {}

Throttle::~Throttle() { alive_.reset(); }

std::unique_ptr<Throttle> Throttle::download(const ThrottleSettings& settings,
                                             asio::io_context& loop) {
  auto pacer = ThrottlePacer::forDirection(settings.downloadKbps, settings.latencyMs, now());
  if (!pacer) return nullptr;
  return std::make_unique<Throttle>(loop, *pacer);
}

std::unique_ptr<Throttle> Throttle::upload(const ThrottleSettings& settings,
                                           asio::io_context& loop) {
  auto pacer = ThrottlePacer::forDirection(settings.uploadKbps, settings.latencyMs, now());
  if (!pacer) return nullptr;
  return std::make_unique<Throttle>(loop, *pacer);
}

Nanoseconds Throttle::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Throttle::pace(std::size_t bytes, Action action) {
  assert(loop_.get_executor().running_in_this_thread());
  Nanoseconds current = now();
  Nanoseconds release = pacer_.schedule(bytes, current);
  // Something still waiting was booked earlier, so this chunk goes after it even when its own
  // deadline has come (the timer's completion may simply not have run yet).
  if (waiting_.empty() && release <= current) {
    action();
    return;
  }
  waiting_.push_back(Waiting{release, bytes, std::move(action)});
  waitingBytes_ += bytes;
  arm();
}

void Throttle::arm() {
  // Deadlines never decrease, so an armed timer already points at the front of the queue.
  if (armed_ || waiting_.empty()) return;
  armed_ = true;
  timer_.expires_at(
      asio::steady_timer::time_point(std::chrono::nanoseconds(waiting_.front().release)));
  std::weak_ptr<bool> alive = alive_;
  timer_.async_wait([this, alive](const std::error_code&) {
    if (alive.expired()) return;
    armed_ = false;
    releaseDue();
  });
}

void Throttle::releaseDue() {
  std::weak_ptr<bool> alive = alive_;
  Nanoseconds current = now();
  while (!waiting_.empty() && waiting_.front().release <= current) {
    Waiting due = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= due.bytes;
    due.action();
    // The action may have ended the relay that owns this pacer.
    if (alive.expired()) return;
  }
  arm();
}

}  // namespace wirelark
