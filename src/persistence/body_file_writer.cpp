#include "persistence/body_file_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cassert>

#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& writerLog() {
  static const Log log(Log::engineSubsystem, "BodyFileWriter");
  return log;
}

}  // namespace

BodyFileWriter::BodyFileWriter() : BodyFileWriter(Options{}) {}

BodyFileWriter::BodyFileWriter(Options options, Obsolete obsolete)
    : options_(options), obsolete_(std::move(obsolete)) {
  thread_ = std::thread([this] { run(); });
}

BodyFileWriter::~BodyFileWriter() { stop(); }

std::string BodyFileWriter::write(std::shared_ptr<BodyFile> file, std::string bytes, End end) {
  Job job;
  job.cost = sizeof(Job) + bytes.size();
  job.file = std::move(file);
  job.bytes = std::move(bytes);
  job.end = end;
  return queue(std::move(job), end == End::keepOpen);
}

bool BodyFileWriter::writePages(std::shared_ptr<BodyFile> file, UniqueFd& pages, size_t count) {
  if (queuedPipes_.fetch_add(1, std::memory_order_relaxed) >= options_.maxQueuedPipes) {
    queuedPipes_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Job job;
  job.cost = sizeof(Job) + count;
  job.file = std::move(file);
  job.pages = std::move(pages);
  job.pageBytes = count;
  queue(std::move(job), false);
  return true;
}

std::string BodyFileWriter::spareBuffer() {
  std::lock_guard guard(lock_);
  if (spare_.empty()) return {};
  std::string spare = std::move(spare_.back());
  spare_.pop_back();
  return spare;
}

void BodyFileWriter::then(std::function<void()> task, size_t heldBytes) {
  Job job;
  job.cost = sizeof(Job) + heldBytes;
  job.task = std::move(task);
  queue(std::move(job), false);
}

std::string BodyFileWriter::queue(Job job, bool wantSpare) {
  std::unique_lock lock(lock_);
  auto roomFor = [&] {
    return threadDone_ || queuedBytes_ == 0 || queuedBytes_ + job.cost <= options_.maxQueuedBytes;
  };
  // The writer thread itself never waits: only it makes room.
  if (!roomFor() && !onWriterThread()) {
    roomWaits_.fetch_add(1, std::memory_order_relaxed);
    room_.wait(lock, roomFor);
  }
  if (threadDone_) {
    lock.unlock();
    perform(job);
    if (!wantSpare) return {};
    job.bytes.clear();
    return std::move(job.bytes);
  }
  queuedBytes_ += job.cost;
  queuedBytesNow_.store(queuedBytes_, std::memory_order_relaxed);
  ++queuedJobs_;
  jobs_.push_back(std::move(job));
  std::string spare;
  if (wantSpare && !spare_.empty()) {
    spare = std::move(spare_.back());
    spare_.pop_back();
  }
  bool wake = writerWaiting_;
  writerWaiting_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
  return spare;
}

void BodyFileWriter::perform(Job& job) {
  if (job.file) {
    bool piece = !job.bytes.empty() || job.pages.valid();
    if (job.file->rank() > 0 && obsolete_ && obsolete_(job.file->rank())) {
      // Its row will be deleted unseen: nothing more is written, and what was is removed. The
      // file cannot come back, as every later piece is skipped too.
      if (piece) obsoleteWrites_.fetch_add(1, std::memory_order_relaxed);
      job.file->skip();
      job.file->remove();
    } else if (piece && skipWrites_.load(std::memory_order_relaxed)) {
      job.file->skip();
      skippedWrites_.fetch_add(1, std::memory_order_relaxed);
    } else if (job.pages.valid()) {
      job.file->writeFrom(job.pages.get(), job.pageBytes);
    } else if (!job.bytes.empty()) {
      job.file->write(job.bytes);
    }
    if (job.pages.valid()) {
      job.pages.reset();
      queuedPipes_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (job.end == End::close) job.file->close();
    if (job.end == End::remove) job.file->remove();
  }
  if (job.task) {
    try {
      job.task();
    } catch (const std::exception& error) {
      writerLog().error(std::string("task failed: ") + error.what());
    }
  }
}

void BodyFileWriter::run() {
  threadID_.store(std::this_thread::get_id());
  // Thread names hold 15 bytes.
  ::pthread_setname_np(::pthread_self(), "capture.bodies");
  // At the relay loops' own priority: on a busy machine a lowered one starved this thread, the
  // queue filled and the newest exchanges lost their bodies, while the loops gained nothing (a
  // full queue makes them wait all the same). Bursts are still absorbed by the queue.
  std::deque<Job> batch;
  std::vector<std::string> buffers;  // written blocks' buffers, kept for the next blocks
  std::unique_lock lock(lock_);
  while (true) {
    writerWaiting_ = true;
    wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    writerWaiting_ = false;
    if (jobs_.empty()) break;  // stopping with nothing left
    // Everything queued so far, in one go: one lock and no wake-up per job for the queuing
    // threads (small bodies are one job each, and a row's final version another).
    batch.swap(jobs_);
    lock.unlock();
    // Room goes back as the batch is written, a few blocks' worth at a time, so a relay waiting
    // for it does not wait for a whole queue of large bodies.
    size_t cost = 0;
    size_t done = 0;
    auto giveBack = [&] {
      lock.lock();
      for (auto& buffer : buffers) {
        if (spare_.size() >= maxSpareBuffers) break;
        spare_.push_back(std::move(buffer));
      }
      buffers.clear();
      queuedBytes_ -= cost;
      queuedBytesNow_.store(queuedBytes_, std::memory_order_relaxed);
      doneJobs_ += done;
      cost = 0;
      done = 0;
      room_.notify_all();
      idle_.notify_all();
    };
    while (!batch.empty()) {
      Job job = std::move(batch.front());
      batch.pop_front();
      perform(job);
      cost += job.cost;
      ++done;
      if (job.bytes.capacity() >= options_.blockBytes) {
        job.bytes.clear();
        buffers.push_back(std::move(job.bytes));
      }
      job = Job{};  // the file and the task go before the room is given back
      if (cost >= 4 * options_.blockBytes && !batch.empty()) {
        giveBack();
        lock.unlock();
      }
    }
    giveBack();
  }
  threadDone_ = true;
  room_.notify_all();
  idle_.notify_all();
}

void BodyFileWriter::drain() {
  assert(!onWriterThread() && "would wait on itself");
  std::unique_lock lock(lock_);
  uint64_t target = queuedJobs_;
  idle_.wait(lock, [&] { return threadDone_ || doneJobs_ >= target; });
}

void BodyFileWriter::stop() {
  assert(!onWriterThread() && "would wait on itself");
  std::lock_guard stopGuard(stopLock_);
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(lock_);
    stopping_ = true;
    wake_.notify_one();
    if (!idle_.wait_for(lock, options_.stopGrace, [&] { return threadDone_; })) {
      skipWrites_.store(true);
      writerLog().error(std::to_string(jobs_.size()) +
                        " body writes still queued at stop: skipped, their bodies are truncated");
    }
  }
  thread_.join();
}

}  // namespace wirelark
