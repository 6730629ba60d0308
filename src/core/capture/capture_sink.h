// Room capture/: recording flows. The sink that writes exchanges into the capture store, a
// flow's capture row, and the reaper of body files no row names.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/capture/body_file_reaper.h"
#include "core/memory/memory_guard.h"
#include "persistence/body_file_writer.h"
#include "persistence/capture_store.h"
#include "persistence/transaction.h"

namespace wirelark {

// Owns one engine run's capture session in the capture database. Flow captures and the router
// submit whole rows as often as an exchange changes; the sink's own thread, the only one that
// writes the database, saves the latest version of each row every 250 ms, prunes to the newest
// 5000 and announces the change.
//
// The relays never wait for the store: `submit` only replaces the row's pending version and
// `nextSeq` is an atomic counter. When rows come faster than the store writes them, what the
// user would never see goes first: versions of a row collapse into one; exchanges that the
// retention will delete anyway (`maxTransactions` newer ones are numbered) are dropped before
// they are written, and the body-file writer skips their bodies; past
// `Options::maxIndexedRowsPerFlush` the rest of a batch is saved without body text in the search
// index. Only when bodies still pile up for the writer past `Options::shedBodiesAbove` are the
// bodies of new exchanges not stored, and their rows say why. Flow captures hand over the first
// bytes of text bodies with a row's final version, so the index rarely reads a body file back;
// what waits in memory that way has a budget of its own.
//
// A batch the store refuses (a full disk) is kept and tried again, each wait twice the last up
// to `Options::maxRetryInterval`, within the same bound: rows the retention would delete are
// given up with their body files. The first failure is said once, in the diagnostics log and
// through saveProblem() (the window's banner), and so is the first save that works again.
class CaptureSink {
 public:
  struct Options {
    std::chrono::milliseconds flushInterval{250};
    // The longest interval between flushes while the rows come in a flood: a flush whose batch
    // held at least `floodBatchShare` of `maxTransactions` rows means the retention turns over
    // within a few seconds, so nearly every row written is deleted again by a later flush before
    // anyone could look at it, and the store's writing and pruning (a row's search index above
    // all) take the processor the relays need. Each such flush doubles the next interval up to
    // this, so a flood writes at most `maxTransactions` rows per interval; the first smaller
    // batch brings it back to `flushInterval`.
    std::chrono::milliseconds floodFlushInterval{4000};
    // One batch in this many of `maxTransactions` counts as a flood (at the usual interval and
    // retention, about 1,250 exchanges a second).
    int64_t floodBatchShare = 16;
    // Transactions the database keeps.
    int64_t maxTransactions = 5000;
    // Rows of one flush whose body text is indexed; the older rest is saved without it. A store
    // that falls behind then spends its time on rows rather than on reading bodies back.
    size_t maxIndexedRowsPerFlush = 2000;
    // Flushes without backlog before the reported level steps down again.
    int calmFlushesToRecover = 8;
    // Bytes of each textual body a flow capture keeps in memory, so the index takes the body text
    // from them instead of reading the file back. Small bodies, the common case, are covered
    // whole; larger ones are read from their files. Bounds what every open exchange holds.
    size_t keptBodyPrefix = 16384;
    // Kept body bytes waiting in pending rows, all together: a flood of bodies cannot grow the
    // backlog's memory past this; beyond it rows go without and their files are read.
    size_t maxHeldBodyBytes = 32 * 1024 * 1024;
    // A finished exchange's response body up to this size is handed over in memory with the
    // row's final version instead of going to the body-file writer; the sink writes its file just
    // before it saves the row, and never for a row the retention drops unwritten. In a flood most
    // exchanges are such rows: their bodies then cost neither a file nor its deletion.
    size_t maxHeldBodySize = 64 * 1024;
    // Bytes of such bodies waiting for a flush, all together: a flood cannot grow memory past
    // this (at most `maxTransactions` and a quarter of rows wait, so 1 KiB bodies need about
    // 6 MiB); past it bodies go to the body-file writer as before.
    size_t maxUnwrittenBodyBytes = 32 * 1024 * 1024;
    // Names of pruned or dropped rows' body files waiting for the reaper thread: a disk that
    // deletes slower than the store prunes cannot grow the list past this; beyond it the sink
    // deletes them itself.
    size_t maxQueuedRemovals = 100000;
    // The body-file writer thread's block size and bounds.
    BodyFileWriter::Options bodyFiles;
    // Body bytes waiting for the body-file writer above which new exchanges store no body (the
    // last resort when the disk falls behind): what a relay would otherwise wait for once the
    // writer's own bound is reached. Below the writer's `maxQueuedBytes`, so bodies already under
    // way still fit. Bodies are stored again once the queue is back under half of this.
    size_t shedBodiesAbove = 48 * 1024 * 1024;
    // The longest wait before a refused batch is tried again (the first wait is one flush
    // interval, each next one twice the last): a full disk is not hammered, and space that
    // comes back is used within this.
    std::chrono::milliseconds maxRetryInterval{8000};
  };

  // How much of each new body flow captures store, and why it is less than usual.
  struct BodyBudget {
    int64_t cap = 0;
    // Set when the cap is lowered (memory, or capture that cannot keep up): a row none of whose
    // body was stored says "body not saved: " and this.
    std::optional<std::string> whyLowered;
  };
  static constexpr std::string_view couldNotKeepUp = "capture could not keep up";
  static constexpr std::string_view memoryIsShort = "memory is short";

  // Runs on the sink's thread when the backlog level changes; it must not wait on the sink.
  using BacklogHandler = std::function<void(MemoryGuard::Level)>;

  // Starts the session row and the flush thread. The store must be opened as writer; from now on
  // only the sink's thread writes through it.
  CaptureSink(std::shared_ptr<CaptureStore> store, std::string sessionID);
  CaptureSink(std::shared_ptr<CaptureStore> store, std::string sessionID, Options options);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  const std::string& sessionID() const { return sessionID_; }
  const std::filesystem::path& bodiesDir() const { return bodiesDir_; }

  int64_t bodyCap() const;
  void setBodyCap(int64_t cap);
  // `whyLowered`: what a row whose body the cap kept out says (absent at the usual cap).
  void setBodyCap(int64_t cap, std::optional<std::string> whyLowered);
  // The cap and its reason for a body opened now: the cap set, or none while the body-file
  // writer is over `Options::shedBodiesAbove`.
  BodyBudget bodyBudget();

  // The next sequence number of this session, from 1. Any thread, never waits.
  int64_t nextSeq();
  // Sequence numbers handed out so far: the exchanges this session has numbered.
  int64_t numberedCount() const { return seqCounter_.load(std::memory_order_relaxed); }

  // Replaces the pending version of the row. Any thread; returns at once. Ignored after stop().
  void submit(Transaction row);
  // The same with the first bytes of the stored bodies as the flow capture kept them
  // (BodyWriter::takePrefix), for the search index.
  void submit(Transaction row, std::optional<std::string> requestBodyPrefix,
              std::optional<std::string> responseBodyPrefix);

  // The final version with the whole response body when its file is not written yet
  // (BodyWriter::finishHeld): the sink writes the file before it saves the row, or drops both.
  // Room for the body must have been reserved (reserveHeldBody).
  void submit(Transaction row, std::optional<std::string> requestBodyPrefix,
              std::optional<std::string> responseBodyPrefix, std::string responseBodyHeld);
  // Takes room for a finished body of `bytes` to wait for the next flush in memory; false when
  // it is larger than `Options::maxHeldBodySize` or `Options::maxUnwrittenBodyBytes` is reached.
  // Any thread.
  bool reserveHeldBody(size_t bytes);
  // Held bodies' bytes waiting now; held bodies written, and dropped unwritten with their rows.
  size_t unwrittenBodyBytes() const { return unwrittenBytes_.load(std::memory_order_relaxed); }
  uint64_t heldBodiesWritten() const { return heldWritten_.load(std::memory_order_relaxed); }
  uint64_t heldBodiesDropped() const { return heldDropped_.load(std::memory_order_relaxed); }
  // Rows come in a flood (the flush interval is stretched): per-exchange diagnostics are left
  // out, as no one could read them at that pace and writing them takes the relays' time.
  bool flooding() const { return flooding_.load(std::memory_order_relaxed); }

  const Options& options() const { return options_; }

  // Writes the engine's body files off the relay loops. Flow captures queue a row's final version
  // behind its files' last blocks (BodyFileWriter::then), so no final row reaches the sink before
  // its bodies are complete on disk.
  BodyFileWriter& bodyFiles() { return bodyFiles_; }

  // Writes the pending rows now, with every final row still queued behind its body files, and
  // returns when they are written and the files of the rows it pruned are deleted. Never on the
  // sink's thread or the body-file writer's.
  void flushNow();
  // Lets the body-file writer finish, stops the flush thread after writing the pending rows, then
  // ends the session. Rows of the session still active then are recorded as failed with
  // `stoppedWhileActive`. Idempotent.
  void stop();

  static constexpr std::string_view stoppedWhileActive =
      "capture stopped before the exchange ended";
  // Deletes every transaction and session and starts the same session again.
  void clear();

  // Set before rows flow; see BacklogHandler.
  void setBacklogHandler(BacklogHandler handler);
  MemoryGuard::Level backlogLevel() const { return backlogLevel_.load(); }

  // Rows waiting for the next flush (for status and tests).
  size_t pendingCount() const;
  // Rows dropped before writing because newer rows already fill the retention.
  uint64_t droppedCount() const { return dropped_.load(); }
  // Rows saved without their body text in the search index because the batch was over the bound.
  uint64_t unindexedCount() const { return unindexed_.load(); }
  // Row versions written to the store (a row saved while active and again when final counts twice).
  uint64_t writtenCount() const { return written_.load(); }
  // Flushes whose save or prune failed; their rows wait for the next try.
  uint64_t failedFlushCount() const { return failedFlushes_.load(); }
  // Why capture is not being saved, from the first refused batch until one is saved again.
  std::optional<std::string> saveProblem() const;
  // Bodies opened without room (none of them stored) because the body-file writer was too far
  // behind.
  uint64_t shedBodyCount() const { return shedBodies_.load(); }
  // Time the sink's thread spent writing (save and prune; the reaper deletes the pruned files), so
  // what it writes per busy second compares with the store's own ceiling.
  std::chrono::microseconds busyTime() const {
    return std::chrono::microseconds(busyMicros_.load());
  }
  // The processor time of that writing: unlike busyTime it leaves out the time the thread waited
  // for a processor, which on a loaded machine the relays and other programs take.
  std::chrono::microseconds busyCpuTime() const {
    return std::chrono::microseconds(busyCpuMicros_.load());
  }

 private:
  using Task = std::function<void()>;

  void run();
  void runSync(Task task);
  // False when the store refused the batch: it is back in `pending_` for the next try.
  bool flushLocked();
  // The interval before the next flush, from the size of the batch just written.
  std::chrono::milliseconds nextInterval();
  void noteSaveFailure(const std::string& why);
  void noteSaveSuccess();
  void giveUpPending();
  // Hands the names to the reaper behind the body-file writer's queued pieces.
  void removeFiles(std::vector<std::string> names);
  void failRowsStillActive();
  size_t trimThreshold() const;
  static size_t heldBytesOf(const CaptureStore::Entry& entry);
  // Lets go of the entry's held body unwritten (its row is dropped or replaced).
  void forgetHeldBody(CaptureStore::Entry& entry);
  // Writes the entry's held body to its file (on the sink's thread, before the row is saved).
  void writeHeldBody(CaptureStore::Entry& entry);
  // The body files the entry names that are on disk (or on their way there).
  static void appendFileNames(const CaptureStore::Entry& entry, std::vector<std::string>& names);
  void submitEntry(CaptureStore::Entry entry);
  using PendingMap = std::unordered_map<std::string, CaptureStore::Entry>;
  // Puts a version into `pending_` unless a later one is there; false when it was not taken.
  bool placeLocked(CaptureStore::Entry entry);
  // This session's rows numbered below it are beyond the retention: `maxTransactions` newer
  // ones exist.
  int64_t lowestKeptSeq() const;
  void trimPendingLocked(std::vector<PendingMap::node_type>& dropped);
  void noteBacklog(bool trimmed, bool overflow);
  // Whether new bodies are shed now (under capLock_).
  bool sheddingLocked();

  const std::string sessionID_;
  const std::shared_ptr<CaptureStore> store_;
  const std::filesystem::path bodiesDir_;
  const Options options_;
  // Deletes the body files of pruned and dropped rows off the sink's thread.
  BodyFileReaper reaper_;
  // Declared after everything its tasks use (they submit to this sink), so it stops first.
  BodyFileWriter bodyFiles_;

  std::atomic<int64_t> seqCounter_{0};

  mutable std::mutex capLock_;
  int64_t bodyCap_ = 5242880;
  std::optional<std::string> bodyCapReason_;
  bool shedding_ = false;  // under capLock_

  // Guards pending_, trimmedNames_, trimmedSinceFlush_, tasks_, accepting_, finished_ and
  // onBacklog_.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  PendingMap pending_;
  size_t heldBytes_ = 0;                   // kept body bytes in pending_
  std::vector<std::string> trimmedNames_;  // body files of rows dropped from pending_
  bool trimmedSinceFlush_ = false;
  std::deque<Task> tasks_;
  bool accepting_ = true;
  bool finished_ = false;

  PendingMap batch_;  // sink thread only; reused
  BacklogHandler onBacklog_;
  std::atomic<MemoryGuard::Level> backlogLevel_{MemoryGuard::Level::normal};
  int calmFlushes_ = 0;                    // sink thread only
  size_t lastBatchRows_ = 0;               // sink thread only: rows of the last flush
  std::chrono::milliseconds interval_{0};  // sink thread only: the current interval
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unindexed_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> failedFlushes_{0};
  std::atomic<uint64_t> shedBodies_{0};
  std::atomic<size_t> unwrittenBytes_{0};
  std::atomic<uint64_t> heldWritten_{0};
  std::atomic<uint64_t> heldDropped_{0};
  std::atomic<bool> flooding_{false};
  int failedInARow_ = 0;  // sink thread only
  mutable std::mutex problemLock_;
  std::optional<std::string> saveProblem_;  // under problemLock_
  std::atomic<int64_t> busyMicros_{0};
  std::atomic<int64_t> busyCpuMicros_{0};

  std::mutex stopLock_;
  std::atomic<std::thread::id> sinkThread_;
  std::thread thread_;
};

}  // namespace wirelark
