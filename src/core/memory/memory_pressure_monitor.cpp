/*
 * Polls memory pressure on the services io_context and reports each change in the higher of the
 * kernel's level and a backlog level set from outside. PSI text is read first, and MemAvailable
 * against MemTotal otherwise. State lives in a shared_ptr that is copied into every posted task
 * and timer wait, so those keep it alive after the monitor is destroyed. Its mutex guards
 * `running` and is held across the handler call, which is how stop() waits out a handler in
 * progress.
 */
#include "core/memory/memory_pressure_monitor.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace wirelark {

namespace {

using Level = MemoryGuard::Level;

// Absent when the file cannot be opened, cannot be read or is empty, so sample() falls through to
// the next source.
std::optional<std::string> readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A kernel built with PSI but booted without it refuses the read: no text at all.
  if (in.bad() || text.str().empty()) return std::nullopt;
  return text.str();
}

// from_chars skips no spaces: in "some avg10=12.50 avg60=..." it reads 12.5 and stops at the
// space.
std::optional<double> fieldValue(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = line.data() + at + key.size();
  double value = 0;
  auto [end, error] = std::from_chars(start, line.data() + line.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Skips any non-digits after the key: "MemAvailable:   812345 kB" gives 812345.
std::optional<uint64_t> meminfoKiB(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + key.size());
  auto digits = rest.find_first_of("0123456789");
  if (digits == std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

struct MemoryPressureMonitor::State {
  State(asio::io_context& io, Handler onLevel, Options options)
      : io(io), timer(io), options(std::move(options)), handler(std::move(onLevel)) {}

  asio::io_context& io;
  asio::steady_timer timer;  // services thread only
  const Options options;
  Level kernel = Level::normal;  // services thread only

  // Held while the handler runs, so stop() can promise it has finished.
  std::mutex lock;
  Handler handler;
  bool running = false;
  std::atomic<std::thread::id> handlerThread;

  std::atomic<Level> backlog{Level::normal};
  std::atomic<Level> reported{Level::normal};
};

MemoryPressureMonitor::MemoryPressureMonitor(asio::io_context& services, Handler onLevel)
    : MemoryPressureMonitor(services, std::move(onLevel), Options{}) {}

MemoryPressureMonitor::MemoryPressureMonitor(asio::io_context& services, Handler onLevel,
                                             Options options)
    : state_(std::make_shared<State>(services, std::move(onLevel), std::move(options))) {}

MemoryPressureMonitor::~MemoryPressureMonitor() { stop(); }

unsigned MemoryPressureMonitor::sampleMask() const { return sample(state_->options); }

// meminfo is used only when the pressure file is unreadable or lacks a usable "some" line; with
// neither source the kernel counts as normal.
unsigned MemoryPressureMonitor::sample(const Options& options) {
  if (auto text = readText(options.pressureFile)) {
    if (auto mask = maskFromPressure(*text, options)) return *mask;
  }
  if (auto text = readText(options.meminfoFile)) {
    if (auto mask = maskFromMeminfo(*text, options)) return *mask;
  }
  return MemoryGuard::pressureNormal;
}

namespace {

bool isRunning(MemoryPressureMonitor::State& state) {
  std::lock_guard guard(state.lock);
  return state.running;
}

}  // namespace

// On the services thread: takes a new kernel sample (or only the backlog's news) and tells the
// handler when the combined level moved.
void MemoryPressureMonitor::evaluate(const std::shared_ptr<State>& state, bool sampleKernel) {
  // A backlog-only evaluation reuses the last kernel level; only the services thread writes it.
  if (sampleKernel) state->kernel = MemoryGuard::level(sample(state->options));
  Level backlog = state->backlog.load();
  // Levels are ordered normal < warning < critical, so max keeps the more severe input.
  Level combined = std::max(state->kernel, backlog);
  if (combined == state->reported.load()) return;
  std::lock_guard guard(state->lock);
  // Checked under the lock: once stop() has cleared running and released the lock, no handler call
  // can begin.
  if (!state->running) return;
  state->reported.store(combined);
  // A tie is put down to the kernel.
  std::string reason = state->kernel >= backlog ? "kernel" : "capture backlog";
  if (state->handler) {
    // Recorded so that a stop() made from inside the handler does not lock the non-recursive mutex
    // this thread already holds.
    state->handlerThread.store(std::this_thread::get_id());
    state->handler(combined, reason);
    state->handlerThread.store(std::thread::id());
  }
}

// Each tick holds the state, never the monitor, and re-arms the timer while the monitor runs.
void MemoryPressureMonitor::tick(const std::shared_ptr<State>& state) {
  if (!isRunning(*state)) return;
  evaluate(state, true);
  state->timer.expires_after(state->options.pollInterval);
  state->timer.async_wait([state](const std::error_code& error) {
    // The cancel from stop() completes the wait with an error, which ends the chain.
    if (!error) tick(state);
  });
}

void MemoryPressureMonitor::start() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->running) return;
    state_->running = true;
  }
  // The first sample is taken on the services thread, not on the caller's.
  asio::post(state_->io, [state = state_] { tick(state); });
}

void MemoryPressureMonitor::stop() {
  auto state = state_;
  if (state->handlerThread.load() == std::this_thread::get_id()) {
    // Called by the handler itself, which holds the lock: it finishes, nothing runs after it.
    state->running = false;
  } else {
    // Blocks until a handler running on the services thread has returned.
    std::lock_guard guard(state->lock);
    if (!state->running) return;
    state->running = false;
  }
  // The timer belongs to the services thread. Posted there, the cancel runs after any tick in
  // progress and so catches the wait that tick arms.
  asio::post(state->io, [state] { state->timer.cancel(); });
}

void MemoryPressureMonitor::setBacklogLevel(MemoryGuard::Level level) {
  auto state = state_;
  // Setting the same level again posts nothing.
  if (state->backlog.exchange(level) == level) return;
  asio::post(state->io, [state] {
    // No kernel sample is taken: the backlog's change is reported at once rather than at the next
    // poll.
    if (isRunning(*state)) evaluate(state, false);
  });
}

MemoryGuard::Level MemoryPressureMonitor::level() const { return state_->reported.load(); }

std::optional<unsigned> MemoryPressureMonitor::maskFromPressure(std::string_view text,
                                                                const Options& options) {
  // "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 ..."
  std::optional<double> some, full;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with("some ")) some = fieldValue(line, "avg10=");
    if (line.starts_with("full ")) full = fieldValue(line, "avg10=");
    start = end + 1;
  }
  // With the default options, some avg10=12 and full avg10=1 give warning, while full avg10=6
  // gives critical whatever some says. No parsable some line means absent.
  if (!some) return std::nullopt;
  if (full && *full >= options.criticalFullAvg10) return MemoryGuard::pressureCritical;
  if (*some >= options.warningSomeAvg10) return MemoryGuard::pressureWarning;
  return MemoryGuard::pressureNormal;
}

std::optional<unsigned> MemoryPressureMonitor::maskFromMeminfo(std::string_view text,
                                                               const Options& options) {
  auto total = meminfoKiB(text, "MemTotal:");
  auto available = meminfoKiB(text, "MemAvailable:");
  // A zero MemTotal would divide by zero, so it counts as unusable.
  if (!total || !available || *total == 0) return std::nullopt;
  double share = static_cast<double>(*available) / static_cast<double>(*total);
  // MemAvailable of 600000 out of 8000000 kB is 0.075: under 0.10 but not under 0.04, so warning.
  if (share < options.criticalAvailableRatio) return MemoryGuard::pressureCritical;
  if (share < options.warningAvailableRatio) return MemoryGuard::pressureWarning;
  return MemoryGuard::pressureNormal;
}

}  // namespace wirelark
