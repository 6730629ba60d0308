/*
 * Deletes body files on a background thread: remove queues names under the lock and wakes run,
 * which swaps the queue out and deletes outside the lock; drain waits until the queue is empty and
 * no batch is in progress.
 */
#include "core/capture/body_file_reaper.h"

#include <pthread.h>

#include "persistence/body_files.h"

namespace wirelark {

BodyFileReaper::BodyFileReaper(std::filesystem::path directory, std::size_t maxQueued)
    : directory_(std::move(directory)), maxQueued_(maxQueued) {
  thread_ = std::thread([this] { run(); });
}

BodyFileReaper::~BodyFileReaper() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BodyFileReaper::remove(std::vector<std::string> names) {
  if (names.empty()) return;
  {
    std::lock_guard guard(lock_);
    // With maxQueued 100000, 99990 queued and 20 names arriving, the bound is passed, so those 20
    // are deleted on the caller's thread after the lock is released.
    if (queued_.size() + names.size() <= maxQueued_) {
      if (queued_.empty()) {
        queued_ = std::move(names);
      } else {
        queued_.insert(queued_.end(), std::make_move_iterator(names.begin()),
                       std::make_move_iterator(names.end()));
      }
      wake_.notify_one();
      return;
    }
  }
  BodyFiles::remove(names, directory_);
}

void BodyFileReaper::drain() {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [&] { return queued_.empty() && !working_; });
}

void BodyFileReaper::run() {
  ::pthread_setname_np(::pthread_self(), "capture.reaper");
  std::unique_lock lock(lock_);
  while (true) {
    wake_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    // The thread exits only once the queue is empty, so destruction deletes everything still
    // queued first.
    if (queued_.empty()) return;  // stopping with nothing left
    std::vector<std::string> names;
    names.swap(queued_);
    // Keeps drain waiting while this batch is deleted with the lock released.
    working_ = true;
    lock.unlock();
    BodyFiles::remove(names, directory_);
    lock.lock();
    working_ = false;
    if (queued_.empty()) idle_.notify_all();
  }
}

}  // namespace wirelark
