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
  thread_.join();
}

void WALCheckpointer::attach(Connection& writer) {
  assert(!writer_ && "one writer per checkpointer");
  writer_ = &writer;
  // Replaces SQLite's automatic checkpoint, which is itself a commit hook of this kind.
  sqlite3_wal_hook(writer.handle(), &WALCheckpointer::onCommit, this);
}

int WALCheckpointer::checkpointsRun() const {
  std::lock_guard guard(lock_);
  return checkpointsRun_;
}

int WALCheckpointer::onCommit(void* self, sqlite3*, const char*, int logPages) noexcept {
  auto* checkpointer = static_cast<WALCheckpointer*>(self);
  if (logPages < checkpointer->options_.thresholdPages) return SQLITE_OK;
  {
    std::lock_guard guard(checkpointer->lock_);
    checkpointer->wanted_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WALCheckpointer::run() {
  std::unique_ptr<Connection> connection;
  std::unique_lock guard(lock_);
  while (true) {
    wake_.wait(guard, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    guard.unlock();
    try {
      if (!connection) {
        Connection::Options options;
        options.create = false;
        connection = std::make_unique<Connection>(databasePath_, options);
      }
      // PASSIVE copies what no reader still needs and returns; busy is no failure here, the next
      // commit past the threshold asks again.
      sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    } catch (const DatabaseError&) {
      // The database cannot be opened from here: the log keeps growing until the writer closes,
      // which checkpoints it; nothing is lost.
      connection.reset();
    }
    guard.lock();
    ++checkpointsRun_;
  }
}

}  // namespace wirelark
