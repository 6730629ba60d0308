#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace wirelark {

// Tells its owner, once the machine's network configuration has settled, that it changed: every
// link or address change (a netlink route socket) re-arms a quiet interval, and the callback runs
// once no further change arrived during it. What changed is not examined. Starting counts as one
// change, so the first callback comes one interval after the start.
//
// Changes and the callback run on the watcher's own thread, one at a time.
class NetworkChangeWatcher {
 public:
  explicit NetworkChangeWatcher(std::chrono::milliseconds debounce);
  ~NetworkChangeWatcher();
  NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
  NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

  // Only the first call after creation or after stop() has an effect; a later callback is not
  // used. The route socket lives in the network namespace of the calling thread.
  void start(std::function<void()> onChange);
  // Cancels a scheduled callback and stops watching; harmless when not started.
  void stop();

 private:
  void watchSocket(uint64_t session);
  void pathUpdated(uint64_t session);

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  const std::chrono::milliseconds debounce_;

  std::mutex lock_;
  bool started_ = false;
  // Bumped by every start and stop, so work of an earlier watch never fires in a later one.
  uint64_t session_ = 0;
  // Bumped by every change and by stop: only the newest scheduled callback may run.
  uint64_t generation_ = 0;
  std::function<void()> onChange_;
  std::unique_ptr<asio::posix::stream_descriptor> monitor_;
  asio::steady_timer pending_;

  std::thread thread_;
};

}  // namespace wirelark
