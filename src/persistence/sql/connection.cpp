#include "persistence/sql/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "persistence/sql/statement.h"
#include "shared/base/text.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

// SQLite creates a missing database with the process umask; ours must be private from the first
// byte. The WAL and shared-memory files copy the database file's mode.
//
// Only a file that does not exist yet is opened here: closing a descriptor of a file drops every
// POSIX lock this process holds on it, and an existing database may have open connections whose
// locks tell other processes they are not alone (without them another process's last close
// deletes the log under them).
void createPrivately(const std::filesystem::path& path) {
  UniqueFd created(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, const Options& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) {
    flags |= SQLITE_OPEN_CREATE;
    createPrivately(path);
  }
  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
  // SQLite hands out a handle even when opening fails; it is closed with the error read.
  db_.reset(opened);
  if (rc != SQLITE_OK) {
    throw DatabaseError(rc, db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(db_.get(), 1);
  sqlite3_busy_timeout(db_.get(), options.busyTimeoutMilliseconds);
  execute("PRAGMA foreign_keys = ON");
  if (options.queryOnly) execute("PRAGMA query_only = ON");
}

void Connection::fail(int resultCode) const {
  sqlite3* db = db_.get();
  throw DatabaseError(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : resultCode,
                      sqlite3_errmsg(db));
}

void Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* rawMessage = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &rawMessage);
  CHandle<char, sqlite3_free> message(rawMessage);
  if (rc != SQLITE_OK) {
    throw DatabaseError(sqlite3_extended_errcode(db_.get()),
                        message ? message.get() : sqlite3_errstr(rc));
  }
}

std::optional<std::string> Connection::queryText(std::string_view sql) {
  Statement statement(*this, sql);
  if (!statement.step() || statement.isNull(0)) return std::nullopt;
  return statement.columnText(0);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

void configureWAL(Connection& connection) {
  // Switching a new file to WAL needs it to itself for a moment, and SQLite reports a handle
  // opening at the same moment as busy without calling the busy handler: wait here instead, within
  // the same 5 seconds.
  std::optional<std::string> mode;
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

void configureWriterCache(Connection& connection) {
  // 32 MiB, as a negative count of KiB: held only while pages are in use, released on close.
  connection.execute("PRAGMA cache_size = -32768");
}

}  // namespace wirelark
