#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tap/pause_resolution.h"
#include "shared/documents/pending_breakpoint.h"

namespace wirelark {

// The engine's registry of paused messages. For each pause it keeps the callback that resumes
// the paused flow and its time-out, and it mirrors the list of paused messages into
// "breakpoints.json" for the window, announcing every change with the breakpoints notification.
//
// The list lives in memory; every change rewrites the file whole from it, one write at a time
// under its own lock, so two pauses registered at the same moment (or a pause and an answer)
// never overwrite each other's record. Time-outs fire on the coordinator's own timer thread.
// Resume callbacks run outside every lock, on the answering thread or the timer thread.
class BreakpointCoordinator {
 public:
  using Resume = std::function<void(PauseResolution)>;

  explicit BreakpointCoordinator(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Ends the timer thread; pauses still registered are neither resumed nor written.
  ~BreakpointCoordinator();
  BreakpointCoordinator(const BreakpointCoordinator&) = delete;
  BreakpointCoordinator& operator=(const BreakpointCoordinator&) = delete;

  // 0 waits until answered; affects pauses registered afterwards.
  void setTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const;

  // While closed (see `close`) the message continues at once, unchanged and unrecorded.
  void registerPause(PendingBreakpoint breakpoint, Resume resume);
  // Ends one pause with the answer. Returns whether a paused message was waiting for it; a record
  // of the file without one (left by an earlier run) is removed all the same.
  bool resolve(const std::string& id, PauseResolution resolution);
  // Engine stop: every pause continues unchanged; the file is left holding an empty list and no
  // notification is posted. Returns how many paused messages went on.
  std::size_t dropAll();
  // From engine stop to the next start, relays still finishing their exchanges may meet another
  // breakpoint: nobody is left to answer it, so it holds nothing.
  void close();
  void reopen();

  std::vector<PendingBreakpoint> paused() const;

 private:
  struct Entry {
    Resume resume;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void timedOut(const std::string& id);
  // Writes the file from the list in memory, then posts the notification.
  void writeFile(bool notify);
  void cancelTimer(std::unique_ptr<asio::steady_timer> timer);

  mutable std::mutex lock_;
  std::map<std::string, Entry> pending_;
  std::vector<PendingBreakpoint> records_;  // in the order they paused
  std::chrono::milliseconds timeout_;
  bool closed_ = false;

  std::mutex fileLock_;

  asio::io_context timers_;
  asio::executor_work_guard<asio::io_context::executor_type> timersWork_;
  std::thread timerThread_;
};

}  // namespace wirelark
