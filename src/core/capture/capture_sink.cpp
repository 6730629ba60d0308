#include "core/capture/capture_sink.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <future>

#include "persistence/body_file.h"
#include "persistence/body_files.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& sinkLog() {
  static const Log log(Log::engineSubsystem, "CaptureSink");
  return log;
}

int64_t threadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool newerFirst(const CaptureStore::Entry& a, const CaptureStore::Entry& b) {
  return a.transaction.seq > b.transaction.seq;
}

}  // namespace

CaptureSink::CaptureSink(std::shared_ptr<CaptureStore> store, std::string sessionID)
    : CaptureSink(std::move(store), std::move(sessionID), Options{}) {}

CaptureSink::CaptureSink(std::shared_ptr<CaptureStore> store, std::string sessionID,
                         Options options)
    : sessionID_(std::move(sessionID)),
      store_(std::move(store)),
      bodiesDir_(store_->bodiesDirectory()),
      options_(options),
      reaper_(bodiesDir_, options_.maxQueuedRemovals),
      bodyFiles_(options_.bodyFiles, [this](int64_t seq) { return seq < lowestKeptSeq(); }) {
  try {
    store_->startSession(CaptureSession{sessionID_, currentTime(), std::nullopt, std::nullopt});
  } catch (const std::exception&) {
  }
  thread_ = std::thread([this] { run(); });
}

CaptureSink::~CaptureSink() { stop(); }

int64_t CaptureSink::bodyCap() const {
  std::lock_guard guard(capLock_);
  return bodyCap_;
}

void CaptureSink::setBodyCap(int64_t cap) { setBodyCap(cap, std::nullopt); }

void CaptureSink::setBodyCap(int64_t cap, std::optional<std::string> whyLowered) {
  std::lock_guard guard(capLock_);
  bodyCap_ = cap;
  bodyCapReason_ = std::move(whyLowered);
}

bool CaptureSink::sheddingLocked() {
  size_t queued = bodyFiles_.queuedBytes();
  // Hysteresis: once shedding, bodies are stored again only when the writer has caught up well,
  // so a disk on the edge does not flip every other body.
  if (queued > options_.shedBodiesAbove) {
    shedding_ = true;
  } else if (queued < options_.shedBodiesAbove / 2) {
    shedding_ = false;
  }
  return shedding_;
}

CaptureSink::BodyBudget CaptureSink::bodyBudget() {
  std::lock_guard guard(capLock_);
  if (sheddingLocked()) {
    shedBodies_.fetch_add(1, std::memory_order_relaxed);
    return {0, std::string(couldNotKeepUp)};
  }
  return {bodyCap_, bodyCapReason_};
}

int64_t CaptureSink::nextSeq() { return seqCounter_.fetch_add(1, std::memory_order_relaxed) + 1; }

int64_t CaptureSink::lowestKeptSeq() const {
  return seqCounter_.load(std::memory_order_relaxed) -
         std::max<int64_t>(options_.maxTransactions, 1) + 1;
}

void CaptureSink::submit(Transaction row) { submit(std::move(row), std::nullopt, std::nullopt); }

void CaptureSink::submit(Transaction row, std::optional<std::string> requestBodyPrefix,
                         std::optional<std::string> responseBodyPrefix) {
  submitEntry(CaptureStore::Entry{std::move(row), std::move(requestBodyPrefix),
                                  std::move(responseBodyPrefix), true, std::nullopt});
}

void CaptureSink::submit(Transaction row, std::optional<std::string> requestBodyPrefix,
                         std::optional<std::string> responseBodyPrefix,
                         std::string responseBodyHeld) {
  submitEntry(CaptureStore::Entry{std::move(row), std::move(requestBodyPrefix),
                                  std::move(responseBodyPrefix), true,
                                  std::move(responseBodyHeld)});
}

bool CaptureSink::reserveHeldBody(size_t bytes) {
  if (bytes > options_.maxHeldBodySize) return false;
  size_t before = unwrittenBytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= options_.maxUnwrittenBodyBytes) return true;
  unwrittenBytes_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void CaptureSink::forgetHeldBody(CaptureStore::Entry& entry) {
  if (!entry.responseBodyHeld) return;
  unwrittenBytes_.fetch_sub(entry.responseBodyHeld->size(), std::memory_order_relaxed);
  heldDropped_.fetch_add(1, std::memory_order_relaxed);
  // The bytes themselves are freed with the entry, outside the lock.
}

void CaptureSink::writeHeldBody(CaptureStore::Entry& entry) {
  if (!entry.responseBodyHeld) return;
  std::string bytes = std::move(*entry.responseBodyHeld);
  entry.responseBodyHeld.reset();
  unwrittenBytes_.fetch_sub(bytes.size(), std::memory_order_relaxed);
  heldWritten_.fetch_add(1, std::memory_order_relaxed);
  auto& ref = entry.transaction.responseBody;
  if (!ref) return;
  // What a failed write left out shows on the row as it does for the writer thread's files.
  BodyFile file(bodiesDir_, ref->fileName);
  file.write(bytes);
  file.close();
  file.settle(ref, entry.responseBodyPrefix);
}

void CaptureSink::appendFileNames(const CaptureStore::Entry& entry,
                                  std::vector<std::string>& names) {
  const Transaction& row = entry.transaction;
  if (row.requestBody) names.push_back(row.requestBody->fileName);
  // A held body has no file yet, and now never will.
  if (row.responseBody && !entry.responseBodyHeld) names.push_back(row.responseBody->fileName);
  if (row.webSocketFrames) names.push_back(row.webSocketFrames->fileName);
}

void CaptureSink::submitEntry(CaptureStore::Entry entry) {
  // Rows replaced or dropped here are freed after the lock is released: the loops wait on this
  // lock.
  std::vector<PendingMap::node_type> dropped;
  std::lock_guard guard(lock_);
  if (!accepting_) {
    forgetHeldBody(entry);
    return;
  }
  const Transaction& version = entry.transaction;
  if (version.sessionId == sessionID_ && version.seq < lowestKeptSeq()) {
    // The retention would delete it unseen: neither it nor its files are kept. Its bodies were
    // complete or skipped by the writer (a final version comes behind them, and the writer
    // skips the pieces of an exchange this old), so no file comes back after the removal; a
    // body it holds is never written.
    appendFileNames(entry, trimmedNames_);
    forgetHeldBody(entry);
    trimmedSinceFlush_ = true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (auto it = pending_.find(version.id); it != pending_.end()) {
      appendFileNames(it->second, trimmedNames_);
      forgetHeldBody(it->second);
      heldBytes_ -= heldBytesOf(it->second);
      dropped.push_back(pending_.extract(it));
    }
    return;
  }
  placeLocked(std::move(entry));
  if (pending_.size() > trimThreshold()) trimPendingLocked(dropped);
}

bool CaptureSink::placeLocked(CaptureStore::Entry entry) {
  auto [it, inserted] = pending_.try_emplace(entry.transaction.id);
  if (!inserted) {
    // A final version travels behind its body files and an active one does not: should an active
    // version ever come later, it must not undo the end of the exchange.
    if (it->second.transaction.state != Transaction::State::active &&
        entry.transaction.state == Transaction::State::active) {
      forgetHeldBody(entry);
      return false;
    }
    heldBytes_ -= heldBytesOf(it->second);
    forgetHeldBody(it->second);
  }
  // Past the budget the bytes are let go: the store then reads the body back from its file.
  if (heldBytes_ + heldBytesOf(entry) > options_.maxHeldBodyBytes) {
    entry.requestBodyPrefix.reset();
    entry.responseBodyPrefix.reset();
  }
  heldBytes_ += heldBytesOf(entry);
  std::swap(it->second, entry);
  return true;
}

size_t CaptureSink::heldBytesOf(const CaptureStore::Entry& entry) {
  return (entry.requestBodyPrefix ? entry.requestBodyPrefix->size() : 0) +
         (entry.responseBodyPrefix ? entry.responseBodyPrefix->size() : 0);
}

size_t CaptureSink::trimThreshold() const {
  auto keep = static_cast<size_t>(std::max<int64_t>(options_.maxTransactions, 1));
  return keep + keep / 4;
}

void CaptureSink::trimPendingLocked(std::vector<PendingMap::node_type>& dropped) {
  // Every row of this session ranks by its sequence number: one numbered below the newest
  // `maxTransactions` numbers would be written only to be deleted. Drop it now, files included,
  // so the backlog stays bounded (at most that many of this session's rows remain).
  int64_t lowestKept = lowestKeptSeq();
  uint64_t droppedNow = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Transaction& row = it->second.transaction;
    if (row.sessionId == sessionID_ && row.seq < lowestKept) {
      appendFileNames(it->second, trimmedNames_);
      forgetHeldBody(it->second);
      heldBytes_ -= heldBytesOf(it->second);
      auto next = std::next(it);
      dropped.push_back(pending_.extract(it));
      it = next;
      ++droppedNow;
    } else {
      ++it;
    }
  }
  dropped_.fetch_add(droppedNow, std::memory_order_relaxed);
  if (droppedNow > 0) trimmedSinceFlush_ = true;
}

void CaptureSink::run() {
  sinkThread_.store(std::this_thread::get_id());
  // Thread names hold 15 bytes: the tail of the capture queue's label.
  ::pthread_setname_np(::pthread_self(), "proxy.capture");
  interval_ = options_.flushInterval;
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(lock_);
  while (true) {
    wake_.wait_until(lock, next, [&] { return !tasks_.empty() || finished_; });
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (finished_) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    lock.unlock();
    bool saved = flushLocked();
    lock.lock();
    if (saved) {
      // A flush that overran its interval is followed at once by the next: the backlog is
      // written back to back rather than left to grow.
      next = std::max(next + nextInterval(), std::chrono::steady_clock::now());
    } else {
      // The store refused the batch: wait twice as long as the last time before trying again.
      auto wait = options_.flushInterval;
      for (int i = 1; i < failedInARow_ && wait < options_.maxRetryInterval; ++i) wait *= 2;
      next = std::chrono::steady_clock::now() + std::min(wait, options_.maxRetryInterval);
    }
  }
}

std::chrono::milliseconds CaptureSink::nextInterval() {
  auto flood = std::max(options_.flushInterval, options_.floodFlushInterval);
  auto keep = std::max<int64_t>(options_.maxTransactions, 1);
  auto flooded = static_cast<size_t>(
      std::max<int64_t>(keep / std::max<int64_t>(options_.floodBatchShare, 1), 1));
  bool flooding = lastBatchRows_ >= flooded;
  if (flooding) {
    interval_ = std::min(interval_ * 2, flood);
  } else {
    interval_ = options_.flushInterval;
  }
  if (flooding != flooding_.load(std::memory_order_relaxed)) {
    flooding_.store(flooding, std::memory_order_relaxed);
    DiagLog::log("eng", flooding ? "capture flood: the lines of each exchange are left out"
                                 : "capture flood over: the lines of each exchange are back");
  }
  return interval_;
}

void CaptureSink::runSync(Task task) {
  assert(sinkThread_.load() != std::this_thread::get_id() && "would wait on itself");
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    tasks_.push_back([&] {
      task();
      done.set_value();
    });
  }
  wake_.notify_one();
  finished.wait();
}

void CaptureSink::flushNow() {
  bodyFiles_.drain();
  runSync([this] { flushLocked(); });
  // The names to delete reach the reaper through the body-file writer's queue.
  bodyFiles_.drain();
  reaper_.drain();
}

void CaptureSink::stop() {
  std::lock_guard stopGuard(stopLock_);
  if (!thread_.joinable()) return;
  // Rows that ended before the stop wait behind their body files: they reach the last flush.
  bodyFiles_.stop();
  runSync([this] {
    {
      std::lock_guard guard(lock_);
      accepting_ = false;
    }
    if (flushLocked()) {
      failRowsStillActive();
    } else {
      // The store still refuses: what waits is given up, and no file of it stays behind. The
      // next open as writer ends the session and fails what the store holds as active.
      giveUpPending();
    }
  });
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  wake_.notify_one();
  thread_.join();
  reaper_.drain();
  try {
    store_->endSession(sessionID_, currentTime());
  } catch (const std::exception&) {
  }
}

void CaptureSink::failRowsStillActive() {
  // A relay that did not end within the engine's stop, or ended only after it, never finalizes
  // its row: left alone it would show as running forever.
  try {
    auto rows = store_->fetchAll(sessionID_, options_.maxTransactions);
    std::vector<Transaction> ended;
    TimePoint now = currentTime();
    for (auto& row : rows) {
      if (row.state != Transaction::State::active) continue;
      row.state = Transaction::State::failed;
      row.stateDetail = std::string(stoppedWhileActive);
      row.endedAt = now;
      ended.push_back(std::move(row));
    }
    if (!ended.empty()) store_->save(ended, bodyCap() > 0);
  } catch (const std::exception& error) {
    sinkLog().error(std::string("flush failed: ") + error.what());
  }
}

void CaptureSink::clear() {
  // What ended before the clear goes with it, rather than coming back from the writer's queue.
  bodyFiles_.drain();
  runSync([this] {
    std::vector<std::string> names;
    {
      std::lock_guard guard(lock_);
      for (auto& [id, entry] : pending_) forgetHeldBody(entry);
      pending_.clear();
      heldBytes_ = 0;
      names = std::move(trimmedNames_);
      trimmedNames_.clear();
    }
    try {
      auto deleted = store_->clearAll();
      names.insert(names.end(), deleted.begin(), deleted.end());
    } catch (const std::exception&) {
    }
    BodyFiles::remove(names, bodiesDir_);
  });
  try {
    store_->startSession(CaptureSession{sessionID_, currentTime(), std::nullopt, std::nullopt});
  } catch (const std::exception&) {
  }
  DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
}

void CaptureSink::setBacklogHandler(BacklogHandler handler) {
  std::lock_guard guard(lock_);
  onBacklog_ = std::move(handler);
}

std::optional<std::string> CaptureSink::saveProblem() const {
  std::lock_guard guard(problemLock_);
  return saveProblem_;
}

void CaptureSink::giveUpPending() {
  std::vector<std::string> names;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, entry] : pending_) {
      appendFileNames(entry, names);
      forgetHeldBody(entry);
    }
    dropped_.fetch_add(pending_.size(), std::memory_order_relaxed);
    pending_.clear();
    heldBytes_ = 0;
    names.insert(names.end(), trimmedNames_.begin(), trimmedNames_.end());
    trimmedNames_.clear();
  }
  reaper_.remove(std::move(names));
}

void CaptureSink::noteSaveFailure(const std::string& why) {
  failedFlushes_.fetch_add(1, std::memory_order_relaxed);
  ++failedInARow_;
  {
    std::lock_guard guard(problemLock_);
    if (saveProblem_) return;  // said once, until a save works again
    saveProblem_ = why;
  }
  std::string line = "capture is not being saved: " + why +
                     "; the newest exchanges wait in memory and are saved once writing works";
  sinkLog().error(line);
  DiagLog::log("eng", line);
}

void CaptureSink::noteSaveSuccess() {
  failedInARow_ = 0;
  {
    std::lock_guard guard(problemLock_);
    if (!saveProblem_) return;
    saveProblem_.reset();
  }
  sinkLog().notice("capture is being saved again");
  DiagLog::log("eng", "capture is being saved again");
}

size_t CaptureSink::pendingCount() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

void CaptureSink::removeFiles(std::vector<std::string> names) {
  if (names.empty()) return;
  // Through the body-file writer's queue: a piece queued before now that would still create one
  // of these files is written (or skipped as obsolete) before the name is deleted, never after.
  bodyFiles_.then([this, names = std::move(names)]() mutable { reaper_.remove(std::move(names)); });
}

bool CaptureSink::flushLocked() {
  assert(sinkThread_.load() == std::this_thread::get_id());
  std::vector<std::string> trimmedNames;
  bool trimmed = false;
  {
    std::lock_guard guard(lock_);
    // The batch's emptied map becomes the next pending map: its buckets are reused.
    std::swap(batch_, pending_);
    heldBytes_ = 0;
    trimmedNames.swap(trimmedNames_);
    trimmed = trimmedSinceFlush_;
    trimmedSinceFlush_ = false;
  }
  std::vector<CaptureStore::Entry> entries;
  entries.reserve(batch_.size());
  // Rows that became too old to keep while they waited go now, unwritten.
  int64_t lowestKept = lowestKeptSeq();
  for (auto& [id, entry] : batch_) {
    const Transaction& row = entry.transaction;
    if (row.sessionId == sessionID_ && row.seq < lowestKept) {
      appendFileNames(entry, trimmedNames);
      forgetHeldBody(entry);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      trimmed = true;
      continue;
    }
    entries.push_back(std::move(entry));
  }
  lastBatchRows_ = batch_.size();
  batch_.clear();
  removeFiles(std::move(trimmedNames));
  if (entries.empty()) {
    noteBacklog(trimmed, false);
    return true;
  }

  int64_t cap = bodyCap();
  bool overflow = cap > 0 && entries.size() > options_.maxIndexedRowsPerFlush;
  auto unindexed = entries.begin();
  if (cap <= 0) {
    unindexed = entries.begin();
  } else if (overflow) {
    // The newest rows keep their body text in the index; the older rest of an oversized batch is
    // saved as if no body were stored, which the store writes several times faster.
    unindexed = entries.begin() + static_cast<std::ptrdiff_t>(options_.maxIndexedRowsPerFlush);
    std::nth_element(entries.begin(), unindexed, entries.end(), newerFirst);
    unindexed_.fetch_add(static_cast<uint64_t>(entries.end() - unindexed),
                         std::memory_order_relaxed);
  } else {
    unindexed = entries.end();
  }
  for (auto it = unindexed; it != entries.end(); ++it) {
    it->indexBodies = false;
    it->requestBodyPrefix.reset();
    it->responseBodyPrefix.reset();
  }
  auto began = std::chrono::steady_clock::now();
  int64_t cpuBegan = threadCpuMicros();
  // The held bodies of the rows kept are on disk before any row names them.
  for (auto& entry : entries) writeHeldBody(entry);
  bool saved = false;
  try {
    store_->save(entries);
    saved = true;
    written_.fetch_add(entries.size(), std::memory_order_relaxed);
    removeFiles(store_->retain(options_.maxTransactions));
    noteSaveSuccess();
  } catch (const std::exception& error) {
    sinkLog().error(std::string("flush failed: ") + error.what());
    noteSaveFailure(error.what());
  }
  if (!saved) {
    // Kept for the next try, behind any newer version submitted meanwhile; what the retention
    // would delete is given up with its files, so the wait stays within the usual bound.
    std::vector<PendingMap::node_type> dropped;
    std::lock_guard guard(lock_);
    for (auto& entry : entries) {
      entry.indexBodies = true;
      auto waiting = pending_.find(entry.transaction.id);
      // A version submitted since is newer and stays, unless it is an active one that came
      // after this final one.
      if (waiting != pending_.end() &&
          !(waiting->second.transaction.state == Transaction::State::active &&
            entry.transaction.state != Transaction::State::active)) {
        continue;
      }
      placeLocked(std::move(entry));
    }
    if (pending_.size() > trimThreshold()) trimPendingLocked(dropped);
  }
  busyMicros_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count(),
                        std::memory_order_relaxed);
  busyCpuMicros_.fetch_add(threadCpuMicros() - cpuBegan, std::memory_order_relaxed);
  DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
  noteBacklog(trimmed, overflow);
  return saved;
}

void CaptureSink::noteBacklog(bool trimmed, bool overflow) {
  using Level = MemoryGuard::Level;
  // Dropping rows the retention deletes anyway, or indexing fewer bodies, costs the user
  // nothing they would see: only bodies not stored are critical.
  bool shedding = false;
  {
    std::lock_guard guard(capLock_);
    shedding = sheddingLocked();
  }
  Level level = shedding ? Level::critical : (trimmed || overflow) ? Level::warning : Level::normal;
  // Raise at once, step down only after a run of calm flushes, so a store on the edge of keeping
  // up does not flip the body cap every interval.
  Level current = backlogLevel_.load();
  if (level >= current) {
    calmFlushes_ = 0;
  } else if (++calmFlushes_ < options_.calmFlushesToRecover) {
    return;
  } else {
    calmFlushes_ = 0;
  }
  if (level == current) return;
  backlogLevel_.store(level);
  BacklogHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = onBacklog_;
  }
  if (handler) handler(level);
}

}  // namespace wirelark
