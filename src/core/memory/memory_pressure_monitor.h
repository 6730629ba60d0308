#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/memory/memory_guard.h"

namespace wirelark {

// The engine's memory-pressure source: polls the kernel's pressure stall information
// (/proc/pressure/memory), or MemAvailable in /proc/meminfo where the kernel has none, on the
// services thread, and reports the level whenever it changes. A backlog level set from outside
// (setBacklogLevel) is a second input: the level reported is the higher of the two.
class MemoryPressureMonitor {
 public:
  struct Options {
    std::chrono::milliseconds pollInterval{1000};
    std::filesystem::path pressureFile = "/proc/pressure/memory";
    std::filesystem::path meminfoFile = "/proc/meminfo";
    // Share of the last 10 s in which some task stalled on memory (percent): reclaim is biting.
    double warningSomeAvg10 = 10.0;
    // Share of the last 10 s in which every task stalled on memory (percent): thrashing.
    double criticalFullAvg10 = 5.0;
    // Without pressure information: MemAvailable as a share of MemTotal.
    double warningAvailableRatio = 0.10;
    double criticalAvailableRatio = 0.04;
  };

  // Told the new level and why ("kernel" or "capture backlog"); runs on the services thread.
  using Handler = std::function<void(MemoryGuard::Level level, const std::string& reason)>;

  MemoryPressureMonitor(asio::io_context& services, Handler onLevel);
  MemoryPressureMonitor(asio::io_context& services, Handler onLevel, Options options);
  ~MemoryPressureMonitor();
  MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
  MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

  void start();
  // Once stop() returns the handler is not running and never runs again (unless stop is called
  // from inside the handler, which then simply finishes).
  void stop();

  // From any thread: the capture sink's backlog level; re-evaluated at once on the services
  // thread.
  void setBacklogLevel(MemoryGuard::Level level);

  // The level last reported (normal before the first change).
  MemoryGuard::Level level() const;

  // One sample of the kernel's view, as the event mask of a pressure source (MemoryGuard bits).
  unsigned sampleMask() const;

  // Pure parsers, absent when the text holds no usable figure.
  static std::optional<unsigned> maskFromPressure(std::string_view pressureText,
                                                  const Options& options);
  static std::optional<unsigned> maskFromMeminfo(std::string_view meminfoText,
                                                 const Options& options);

  // Shared with the timer's handlers, which may outlive the monitor by one run.
  struct State;

 private:
  static unsigned sample(const Options& options);
  static void evaluate(const std::shared_ptr<State>& state, bool sampleKernel);
  static void tick(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace wirelark
