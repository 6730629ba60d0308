/*
 * Provides the transaction guard, WAL setup and two DatabaseWriter forms. DatabaseQueue runs
 * everything on one connection under lock_, while DatabasePool keeps one locked writer and lends
 * query-only readers. Each read or write runs its body through runInTransaction, which commits on
 * return and rolls back when the body throws.
 */
#include "persistence/sql/database_writer.h"

#include <chrono>
#include <thread>

#include "shared/base/text.h"

namespace wirelark {

// BEGIN runs in the constructor; if it throws, no object exists and the destructor's rollback
// never runs.
SQLTransaction::SQLTransaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SQLTransaction::~SQLTransaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (const DatabaseError&) {
    // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
  }
}

// open_ is cleared only after COMMIT succeeds, so a failed commit is still rolled back by the
// destructor.
void SQLTransaction::commit() {
  connection_.execute("COMMIT");
  open_ = false;
}

void configureWAL(Connection& connection) {
  // Switching a new file to WAL needs it to itself for a moment, and SQLite reports a handle
  // opening at the same moment as busy without calling the busy handler: wait here instead, within
  // the same 5 seconds.
  std::optional<std::string> mode;
  // With 5 ms pauses, the 5 second deadline allows roughly a thousand attempts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    try {
      mode = connection.queryText("PRAGMA journal_mode = WAL");
      break;
    } catch (const DatabaseError& error) {
      if (!error.isBusy() || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!mode || text::asciiLowercased(*mode) != "wal") {
    throw DatabaseError(SQLITE_ERROR, "could not switch the database to WAL mode");
  }
  connection.execute("PRAGMA synchronous = NORMAL");
}

namespace {

// When body throws, commit is skipped and the transaction's destructor rolls back.
void runInTransaction(Connection& connection, SQLTransaction::Kind kind,
                      const std::function<void(Connection&)>& body) {
  SQLTransaction transaction(connection, kind);
  body(connection);
  transaction.commit();
}

}  // namespace

DatabaseQueue::DatabaseQueue(const std::filesystem::path& path)
    : connection_(std::make_unique<Connection>(path, Connection::Options{})) {
  configureWAL(*connection_);
}

void DatabaseQueue::withWriterConnection(const std::function<void(Connection&)>& body) {
  // Holds lock_ for the whole body, so no read or write of this queue runs in the meantime.
  std::lock_guard guard(lock_);
  body(*connection_);
}

void DatabaseQueue::readInTransaction(const std::function<void(Connection&)>& body) {
  std::lock_guard guard(lock_);
  runInTransaction(*connection_, SQLTransaction::Kind::deferred, body);
}

void DatabaseQueue::writeInTransaction(const std::function<void(Connection&)>& body) {
  std::lock_guard guard(lock_);
  runInTransaction(*connection_, SQLTransaction::Kind::immediate, body);
}

DatabasePool::DatabasePool(const std::filesystem::path& path)
    : path_(path), writer_(std::make_unique<Connection>(path, Connection::Options{})) {
  configureWAL(*writer_);
}

void DatabasePool::withWriterConnection(const std::function<void(Connection&)>& body) {
  std::lock_guard guard(writerLock_);
  body(*writer_);
}

void DatabasePool::writeInTransaction(const std::function<void(Connection&)>& body) {
  std::lock_guard guard(writerLock_);
  runInTransaction(*writer_, SQLTransaction::Kind::immediate, body);
}

void DatabasePool::readInTransaction(const std::function<void(Connection&)>& body) {
  // The reader goes back to the pool whether the body returns or throws.
  auto reader = takeReader();
  try {
    runInTransaction(*reader, SQLTransaction::Kind::deferred, body);
  } catch (...) {
    giveBack(std::move(reader));
    throw;
  }
  giveBack(std::move(reader));
}

std::unique_ptr<Connection> DatabasePool::takeReader() {
  std::unique_lock guard(readersLock_);
  readerAvailable_.wait(guard, [&] { return !idleReaders_.empty() || openReaders_ < maxReaders; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  // The count rises under the lock, before the slow open, so concurrent callers cannot open more
  // than maxReaders.
  ++openReaders_;
  guard.unlock();
  try {
    Connection::Options options;
    options.create = false;
    options.queryOnly = true;
    auto reader = std::make_unique<Connection>(path_, options);
    // Readers set synchronous themselves; the writer gets it through configureWAL.
    reader->execute("PRAGMA synchronous = NORMAL");
    return reader;
  } catch (...) {
    // Frees the reserved slot and wakes one waiter, which may now open a reader itself.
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
