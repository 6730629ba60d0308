/*
 * A single connection under lock_ serves both reads and writes. Writes first wait for room in the
 * log, then for their gate turn, then for the lock, in that order.
 */
#include "persistence/sql/database_queue.h"

#include "persistence/sql/sql_transaction.h"

namespace wirelark {

DatabaseQueue::DatabaseQueue(const std::filesystem::path& path)
    : connection_(std::make_unique<Connection>(path, Connection::Options{})) {
  configureWAL(*connection_);
  // Only this writing connection gets the larger page cache.
  configureWriterCache(*connection_);
  checkpointer_ = std::make_unique<WALCheckpointer>(path);
  checkpointer_->attach(*connection_);
  gate_ = WriteGate::forFile(path);
}

void DatabaseQueue::withWriterConnection(const std::function<void(Connection&)>& body) {
  auto turn = gate_->enter(writeWait());
  std::lock_guard guard(lock_);
  body(*connection_);
}

void DatabaseQueue::readInTransaction(const std::function<void(Connection&)>& body) {
  // Reads take no gate turn; only other callers of this queue can hold the connection.
  std::lock_guard guard(lock_);
  SQLTransaction::run(*connection_, SQLTransaction::Kind::deferred, body);
}

void DatabaseQueue::writeInTransaction(const std::function<void(Connection&)>& body) {
  // Before its turn: while it waits for the log to be copied back, other writers go first.
  checkpointer_->waitIfLogIsFull();
  auto turn = gate_->enter(writeWait());
  std::lock_guard guard(lock_);
  SQLTransaction::run(*connection_, SQLTransaction::Kind::immediate, body);
}

}  // namespace wirelark
