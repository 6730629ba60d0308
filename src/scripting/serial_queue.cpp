#include "scripting/serial_queue.h"

#include <pthread.h>

namespace wirelark {

SerialQueue::SerialQueue(std::string threadName) : name_(std::move(threadName)) {
  if (name_.size() > 15) name_.resize(15);
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> task) { asyncAfter(Clock::now(), std::move(task)); }

void SerialQueue::asyncAfter(Clock::time_point due, std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    tasks_.emplace(std::make_pair(due, nextNumber_++), std::move(task));
  }
  wake_.notify_all();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::loop() {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock guard(lock_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      wake_.wait(guard);
      continue;
    }
    auto first = tasks_.begin();
    auto now = Clock::now();
    if (first->first.first > now) {
      // Delayed work that is not due yet dies with the queue.
      if (stopping_) return;
      wake_.wait_until(guard, first->first.first);
      continue;
    }
    auto task = std::move(first->second);
    tasks_.erase(first);
    guard.unlock();
    task();
    // The task's captures go before the lock is taken again: they may own things whose release
    // queues more work here.
    task = nullptr;
    guard.lock();
  }
}

}  // namespace wirelark
