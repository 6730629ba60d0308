/*
 * Keeps a map from paused message ids to their resume callback and optional timer, plus records_,
 * the paused messages in pause order, which is saved whole to the breakpoint store after each
 * change. registerPause adds to both; resolve, reached from an answer or a timer's expiry, removes
 * both and calls the resume callback after the locks are released. dropAll empties everything at
 * engine stop. Timers run on a private io_context driven by one thread started in the constructor,
 * and cancelling a timer is posted to that thread. lock_ guards the in-memory state; fileLock_
 * orders store writes and is always taken before lock_.
 */
#include "core/tap/breakpoint_coordinator.h"

#include <asio/post.hpp>

#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/log.h"
#include "shared/documents/breakpoint_store.h"

namespace wirelark {

namespace {

const Log& breakpointsLog() {
  static const Log log(Log::engineSubsystem, "Breakpoints");
  return log;
}

}  // namespace

BreakpointCoordinator::BreakpointCoordinator(std::chrono::milliseconds timeout)
    : timeout_(timeout), timersWork_(asio::make_work_guard(timers_)) {
  // The work guard keeps run() from returning while no timer is waiting.
  timerThread_ = std::thread([this] { timers_.run(); });
}

BreakpointCoordinator::~BreakpointCoordinator() {
  // Dropping the guard and stopping the context makes run() return, so the join cannot block on
  // timers still pending.
  timersWork_.reset();
  timers_.stop();
  if (timerThread_.joinable()) timerThread_.join();
  // The timers still held go before the context they belong to.
  std::lock_guard guard(lock_);
  pending_.clear();
}

void BreakpointCoordinator::setTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard guard(lock_);
  // A negative time-out is clamped to zero, which means no timer is armed.
  timeout_ =
      timeout < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : timeout;
}

std::chrono::milliseconds BreakpointCoordinator::timeout() const {
  std::lock_guard guard(lock_);
  return timeout_;
}

void BreakpointCoordinator::cancelTimer(std::unique_ptr<asio::steady_timer> timer) {
  if (!timer) return;
  // A timer is only touched on its own thread; moving it there keeps it alive until cancelled.
  asio::post(timers_,
             [timer = std::shared_ptr<asio::steady_timer>(std::move(timer))] { timer->cancel(); });
}

void BreakpointCoordinator::registerPause(PendingBreakpoint breakpoint, Resume resume) {
  // The id is copied, and the log line built, before breakpoint is moved into records_.
  std::string id = breakpoint.id;
  std::string line = "breakpoint paused: " + id + " " +
                     std::string(PendingBreakpoint::rawValue(breakpoint.direction)) + " " +
                     breakpoint.host + breakpoint.path;
  bool closed = false;
  {
    std::lock_guard guard(lock_);
    closed = closed_;
    if (!closed) {
      Entry entry;
      entry.resume = std::move(resume);
      if (timeout_ > std::chrono::milliseconds::zero()) {
        entry.timer = std::make_unique<asio::steady_timer>(timers_, timeout_);
        // A cancelled wait completes with an error and is ignored, so only a real expiry resolves
        // the pause.
        entry.timer->async_wait([this, id](const std::error_code& error) {
          if (!error) timedOut(id);
        });
      }
      pending_[id] = std::move(entry);
      records_.push_back(std::move(breakpoint));
    }
  }
  if (closed) {
    // Outside the lock, on the pausing thread, as an answer would come.
    resume(PauseResolution{});
    return;
  }
  // The store is written outside lock_: writeFile takes fileLock_ and holds lock_ only while
  // copying the list.
  writeFile(true);
  breakpointsLog().info(line);
}

void BreakpointCoordinator::timedOut(const std::string& id) {
  breakpointsLog().info("breakpoint timed out (auto-resume): " + id);
  // An empty resolution lets the message continue as it was.
  resolve(id, PauseResolution{});
}

bool BreakpointCoordinator::resolve(const std::string& id, PauseResolution resolution) {
  Resume resume;
  std::unique_ptr<asio::steady_timer> timer;
  bool recorded = false;
  {
    std::lock_guard guard(lock_);
    // An id that is missing (already answered, timed out, or left in the file by an earlier run)
    // leaves resume empty.
    if (auto entry = pending_.find(id); entry != pending_.end()) {
      resume = std::move(entry->second.resume);
      timer = std::move(entry->second.timer);
      pending_.erase(entry);
    }
    recorded = std::erase_if(records_, [&](const PendingBreakpoint& r) { return r.id == id; }) > 0;
  }
  // The timer is cancelled only after the entry is gone, so an expiry racing an answer finds
  // nothing to resume.
  cancelTimer(std::move(timer));
  if (recorded) {
    writeFile(true);
  } else {
    // A record left in the file by an earlier run: the window may clear it this way.
    std::lock_guard fileGuard(fileLock_);
    // Load, erase and save all run under fileLock_, so this cannot interleave with writeFile.
    auto list = BreakpointStore::load();
    if (std::erase_if(list, [&](const PendingBreakpoint& r) { return r.id == id; }) > 0) {
      BreakpointStore::save(list);
      DarwinNotify::post(AppConstants::Notify::breakpointsDidChange);
    }
  }
  // Returns false when no paused message waited, even if the file was just cleaned.
  if (!resume) return false;
  breakpointsLog().info("breakpoint resolved: " + id +
                        " drop=" + (resolution.drop ? std::string("1") : std::string("0")));
  resume(std::move(resolution));
  return true;
}

void BreakpointCoordinator::close() {
  std::lock_guard guard(lock_);
  // Only later registerPause calls see this; pauses already registered stay until answered or
  // dropped.
  closed_ = true;
}

void BreakpointCoordinator::reopen() {
  std::lock_guard guard(lock_);
  closed_ = false;
}

std::size_t BreakpointCoordinator::dropAll() {
  std::vector<Resume> taken;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, entry] : pending_) {
      // cancelTimer only posts work to the timer thread, so calling it under lock_ cannot block.
      cancelTimer(std::move(entry.timer));
      taken.push_back(std::move(entry.resume));
    }
    pending_.clear();
    records_.clear();
  }
  // The engine is stopping: nothing is posted, and a breakpoints screen reads the empty list
  // when it next loads the file.
  writeFile(false);
  // The callbacks run after the locks are released, in the map's id order.
  for (auto& resume : taken) resume(PauseResolution{});
  return taken.size();
}

std::vector<PendingBreakpoint> BreakpointCoordinator::paused() const {
  std::lock_guard guard(lock_);
  return records_;
}

void BreakpointCoordinator::writeFile(bool notify) {
  // fileLock_ is held across both the copy and the save, so saves happen in the order their copies
  // were taken and an older list can never land after a newer one.
  std::lock_guard fileGuard(fileLock_);
  std::vector<PendingBreakpoint> list;
  {
    std::lock_guard guard(lock_);
    // The copy is taken under lock_ so that the save does its I/O without holding lock_.
    list = records_;
  }
  BreakpointStore::save(list);
  if (notify) DarwinNotify::post(AppConstants::Notify::breakpointsDidChange);
}

}  // namespace wirelark
