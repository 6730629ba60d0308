#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persistence/body_file.h"

namespace wirelark {

// Writes body files on a thread of its own, so the threads that relay traffic never wait for the
// disk: a buffered write that meets the kernel's dirty-page throttling stalls for as long as it
// takes to write back, and on a relay loop that stalls every connection of the loop. Bodies hand
// it whole blocks (BodyWriter collects them), so relaying costs one lock per block, never one per
// chunk. Jobs run in the order they were queued, so the pieces of one file land in order, and a
// task queued after a file's close runs only once the file is complete.
//
// Bounded: past `Options::maxQueuedBytes` the queuing thread waits for room, which makes a relay
// go at the disk's pace; nothing queued is ever dropped, except what is still queued when a stop
// has waited `Options::stopGrace` in vain. After stop() jobs run at once on the caller's thread.
class BodyFileWriter {
 public:
  struct Options {
    // Bytes a body collects before they are handed over: one lock per block, and what each body
    // being written holds in memory at most.
    size_t blockBytes = 256 * 1024;
    // Bytes handed over and not yet written, all bodies together: a peer that sends faster than
    // the disk writes would otherwise grow memory without bound. Past it the queuing thread waits
    // for room (writing at the disk's pace, as if it wrote itself); no byte is dropped. Large
    // enough to ride out a write-back stall of the disk at full relay speed.
    size_t maxQueuedBytes = 64 * 1024 * 1024;
    // What stop() gives the queued writes: a disk that stopped answering must not hold the engine
    // forever (five seconds write a full queue at 13 MB/s, far below any working disk). Writes
    // still queued after it are skipped (their bodies show as truncated); tasks still run.
    std::chrono::milliseconds stopGrace{5000};
    // Pieces handed over in kernel pipes (writePages) and not yet written: each holds a
    // descriptor and counts against the user's pipe quota, so a disk that lags must not run the
    // engine out of either. Past it the pieces are copied into blocks instead.
    size_t maxQueuedPipes = 128;
  };

  // What a body's last piece does to its file.
  enum class End { keepOpen, close, remove };

  // Tells whether bodies of this rank are no longer wanted (their rows will be deleted unseen):
  // their pieces are skipped and their files removed. Called on the writer thread.
  using Obsolete = std::function<bool(int64_t rank)>;

  BodyFileWriter();
  explicit BodyFileWriter(Options options, Obsolete obsolete = {});
  ~BodyFileWriter();
  BodyFileWriter(const BodyFileWriter&) = delete;
  BodyFileWriter& operator=(const BodyFileWriter&) = delete;

  const Options& options() const { return options_; }

  // Queues `bytes` for the end of `file` and then `end`. Waits while the queue is full. Returns an
  // empty buffer for the body's next block: one written before, when there is one, so the next
  // block reuses memory that is already mapped rather than faulting in fresh pages.
  std::string write(std::shared_ptr<BodyFile> file, std::string bytes, End end);
  // Queues the `count` bytes the pipe `pages` holds for the end of `file` (the file stays open).
  // False, with `pages` untouched, when `Options::maxQueuedPipes` are already queued: the caller
  // then reads them and writes them as bytes.
  bool writePages(std::shared_ptr<BodyFile> file, UniqueFd& pages, size_t count);
  // An empty buffer for a body's first block: one written before, when there is one, else none.
  std::string spareBuffer();
  // Runs `task` on the writer thread once every job queued before it is done. `heldBytes`: what
  // the task holds in memory, counted against the bound. The task must not wait on a thread that
  // may be queuing here.
  void then(std::function<void()> task, size_t heldBytes = 0);

  // Returns once every job queued before the call is done. Never on the writer thread.
  void drain();
  // Drains (for at most `stopGrace`, then skipping the writes left) and ends the thread. Jobs
  // queued afterwards run at once on the queuing thread. Idempotent.
  void stop();

  bool onWriterThread() const { return std::this_thread::get_id() == threadID_.load(); }
  // Times a queuing thread had to wait for room (overload).
  uint64_t roomWaits() const { return roomWaits_.load(std::memory_order_relaxed); }
  // A stop ran out of time: the writes still queued are skipped.
  bool skippingWrites() const { return skipWrites_.load(); }
  // Writes skipped because a stop ran out of time.
  uint64_t skippedWrites() const { return skippedWrites_.load(std::memory_order_relaxed); }
  // Pieces skipped because their body was obsolete.
  uint64_t obsoleteWrites() const { return obsoleteWrites_.load(std::memory_order_relaxed); }
  // Bytes queued and not yet written (any thread; a snapshot).
  size_t queuedBytes() const { return queuedBytesNow_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    std::shared_ptr<BodyFile> file;
    std::string bytes;
    // Or bytes still in a pipe.
    UniqueFd pages;
    size_t pageBytes = 0;
    End end = End::keepOpen;
    std::function<void()> task;
    size_t cost = 0;
  };

  // Queues the job (or runs it, once the thread has ended) and, when `wantSpare`, returns a
  // written block's buffer if one is kept.
  std::string queue(Job job, bool wantSpare);
  void run();
  void perform(Job& job);

  const Options options_;
  const Obsolete obsolete_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  // The writer thread waits for jobs: only then does queuing one wake it. Under load it finds
  // the next jobs queued when it finishes a batch, and the relays make no wake-up call at all.
  bool writerWaiting_ = false;
  // Buffers of written blocks, kept for the next blocks: at most one per body of 32 that are
  // written at once, which at the default block size holds 10 MiB.
  std::vector<std::string> spare_;
  static constexpr size_t maxSpareBuffers = 32;
  size_t queuedBytes_ = 0;   // cost of queued and running jobs
  uint64_t queuedJobs_ = 0;  // jobs ever queued, and ever done: drain() waits for its mark
  uint64_t doneJobs_ = 0;
  bool stopping_ = false;
  bool threadDone_ = false;
  std::atomic<bool> skipWrites_{false};
  std::atomic<uint64_t> roomWaits_{0};
  std::atomic<size_t> queuedPipes_{0};
  std::atomic<uint64_t> skippedWrites_{0};
  std::atomic<uint64_t> obsoleteWrites_{0};
  std::atomic<size_t> queuedBytesNow_{0};

  std::mutex stopLock_;
  std::atomic<std::thread::id> threadID_;
  std::thread thread_;
};

}  // namespace wirelark
