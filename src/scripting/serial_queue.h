#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace wirelark {

// A thread of its own that runs tasks one at a time: in the order queued, and a delayed task once
// its time has come (tasks due at the same moment keep their queueing order).
class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `threadName` is cut to the 15 bytes a Linux thread name can hold.
  explicit SerialQueue(std::string threadName);
  // Runs every task already due, drops delayed ones that are not, and joins the thread. Must not be
  // called from a task of this queue.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  void asyncAfter(Clock::time_point due, std::function<void()> task);
  // Whether the calling thread is this queue's thread.
  bool isCurrent() const;

 private:
  void loop();

  std::mutex lock_;
  std::condition_variable wake_;
  // Keyed by due time, then by a running number so equal times keep their order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t nextNumber_ = 0;
  bool stopping_ = false;
  std::string name_;
  std::thread thread_;
};

}  // namespace wirelark
