#include "persistence/sql/wal_checkpointer.h"

#include <cassert>
#include <memory>

namespace wirelark {

WALCheckpointer::WALCheckpointer(std::filesystem::path databasePath, Options options)
    : databasePath_(std::move(databasePath)), options_(options) {
  thread_ = std::thread([this] { run(); });
}

WALCheckpointer::~WALCheckpointer() {
  if (writer_) sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  checkpointDone_.notify_all();
  thread_.join();
}

void WALCheckpointer::attach(Connection& writer) {
  assert(!writer_ && "one writer per checkpointer");
  writer_ = &writer;
  // Replaces SQLite's automatic checkpoint, which is itself a commit hook of this kind.
  sqlite3_wal_hook(writer.handle(), &WALCheckpointer::onCommit, this);
}

uint64_t WALCheckpointer::checkpointsRun() const {
  std::lock_guard guard(lock_);
  return checkpointsRun_;
}

int WALCheckpointer::onCommit(void* self, sqlite3*, const char*, int logPages) noexcept {
  auto* checkpointer = static_cast<WALCheckpointer*>(self);
  {
    std::lock_guard guard(checkpointer->lock_);
    checkpointer->logPages_ = logPages;
    if (logPages < checkpointer->options_.thresholdPages) return SQLITE_OK;
    ++checkpointer->requested_;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WALCheckpointer::waitIfLogIsFull() {
  std::unique_lock guard(lock_);
  if (logPages_ < options_.maxLogPages) return;
  uint64_t request = ++requested_;
  wake_.notify_one();
  checkpointDone_.wait_for(guard, options_.maxWait,
                           [&] { return answered_ >= request || stopping_; });
}

void WALCheckpointer::run() {
  std::unique_ptr<Connection> connection;
  std::unique_lock guard(lock_);
  while (true) {
    wake_.wait(guard, [&] { return requested_ > answered_ || stopping_; });
    if (stopping_) return;
    uint64_t answering = requested_;
    guard.unlock();
    bool complete = false;
    try {
      if (!connection) {
        Connection::Options options;
        options.create = false;
        connection = std::make_unique<Connection>(databasePath_, options);
        // A connection learns that the file is in WAL mode only when it first reads it; until
        // then a checkpoint is a no-op.
        connection->queryText("PRAGMA journal_mode");
      }
      // PASSIVE copies what no reader still needs and returns; busy is no failure here, the next
      // commit past the threshold asks again.
      int logFrames = -1, copiedFrames = -1;
      int rc = sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                         &logFrames, &copiedFrames);
      complete = rc == SQLITE_OK && logFrames == copiedFrames;
    } catch (const DatabaseError&) {
      // Not openable from here just now: the log waits for the next request, or for the writer's
      // close, which checkpoints it; nothing is lost.
      connection.reset();
    }
    guard.lock();
    ++checkpointsRun_;
    answered_ = answering;
    // The writer's next write starts the log again from its beginning.
    if (complete) logPages_ = 0;
    checkpointDone_.notify_all();
  }
}

}  // namespace wirelark
