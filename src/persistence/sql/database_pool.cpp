/*
 * Writes go through one connection: each waits its turn at the file's WriteGate, then takes
 * writerLock_ against other threads of this pool. Reads borrow query-only connections, opened on
 * demand and kept for reuse.
 */
#include "persistence/sql/database_pool.h"

#include "persistence/sql/sql_transaction.h"

namespace wirelark {

// The writer opens with create and switches to WAL before any reader exists; readers open with
// create off.
DatabasePool::DatabasePool(const std::filesystem::path& path)
    : path_(path), writer_(std::make_unique<Connection>(path, Connection::Options{})) {
  configureWAL(*writer_);
  gate_ = WriteGate::forFile(path);
}

void DatabasePool::withWriterConnection(const std::function<void(Connection&)>& body) {
  auto turn = gate_->enter(writeWait());
  std::lock_guard guard(writerLock_);
  body(*writer_);
}

void DatabasePool::writeInTransaction(const std::function<void(Connection&)>& body) {
  auto turn = gate_->enter(writeWait());
  std::lock_guard guard(writerLock_);
  SQLTransaction::run(*writer_, SQLTransaction::Kind::immediate, body);
}

void DatabasePool::readInTransaction(const std::function<void(Connection&)>& body) {
  auto reader = takeReader();
  try {
    SQLTransaction::run(*reader, SQLTransaction::Kind::deferred, body);
  } catch (...) {
    giveBack(std::move(reader));
    throw;
  }
  giveBack(std::move(reader));
}

std::unique_ptr<Connection> DatabasePool::takeReader() {
  std::unique_lock guard(readersLock_);
  // openReaders_ counts readers out on loan as well as idle ones, so this blocks once all
  // maxReaders are borrowed.
  readerAvailable_.wait(guard, [&] { return !idleReaders_.empty() || openReaders_ < maxReaders; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  // The slot is reserved before unlocking, so opening the file outside the lock cannot exceed
  // maxReaders.
  ++openReaders_;
  guard.unlock();
  try {
    Connection::Options options;
    options.create = false;
    options.queryOnly = true;
    auto reader = std::make_unique<Connection>(path_, options);
    reader->execute("PRAGMA synchronous = NORMAL");
    return reader;
  } catch (...) {
    // The reservation is undone and one waiter is woken to retry.
    std::lock_guard relock(readersLock_);
    --openReaders_;
    readerAvailable_.notify_one();
    throw;
  }
}

void DatabasePool::giveBack(std::unique_ptr<Connection> reader) {
  std::lock_guard guard(readersLock_);
  idleReaders_.push_back(std::move(reader));
  readerAvailable_.notify_one();
}

}  // namespace wirelark
