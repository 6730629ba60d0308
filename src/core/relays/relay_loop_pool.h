#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wirelark {

// The engine's event-loop threads: one asio::io_context each. Every connection is placed on one
// loop, round robin, and everything of that flow (handshake, client socket, relay, tap, origin
// socket) lives on it, so the data path takes no lock. Loops run until the pool is destroyed.
//
// Beside the loops, as many worker threads take the heavy work a loop hands off (a TLS
// handshake's signatures, a new host's leaf) and post the result back, so neither the flow that
// waits nor the other flows of that loop wait behind it. Workers stop before the loops, so a
// result is always posted to a loop that still runs.
class RelayLoopPool {
 public:
  // min(max(processors, 2), 4): 1 or 2 processors give 2, 3 give 3, 4 or more give 4.
  static std::size_t threadCountFor(unsigned processors);

  // `threads` 0 means threadCountFor(the machine's processors).
  explicit RelayLoopPool(std::size_t threads = 0, std::string namePrefix = "wl-loop");
  ~RelayLoopPool();
  RelayLoopPool(const RelayLoopPool&) = delete;
  RelayLoopPool& operator=(const RelayLoopPool&) = delete;

  // The next loop in turn; safe from any thread.
  asio::io_context& next();
  // The next worker in turn; safe from any thread.
  asio::io_context& worker();
  asio::io_context& loop(std::size_t index) { return *loops_.at(index)->context; }
  std::size_t size() const { return loops_.size(); }

  // Whether the calling thread is one of this pool's loops (for assertions).
  bool runsOnLoopThread() const;

 private:
  struct Loop {
    std::unique_ptr<asio::io_context> context;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };

  static std::unique_ptr<Loop> startLoop(const std::string& name);
  static void stop(std::vector<std::unique_ptr<Loop>>& loops);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<Loop>> workers_;
  std::atomic<std::size_t> nextIndex_{0};
  std::atomic<std::size_t> nextWorker_{0};
};

// Runs an io_context until it is stopped, surviving exceptions that escape a handler: one bad
// handler must not end a thread that every flow on it depends on.
void runLoop(asio::io_context& context, const std::string& name);

}  // namespace wirelark
