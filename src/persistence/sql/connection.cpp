#include "persistence/sql/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "persistence/sql/statement.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// SQLite creates a missing database with the process umask; ours must be private from the first
// byte. The WAL and shared-memory files copy the database file's mode.
void createPrivately(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, const Options& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) {
    flags |= SQLITE_OPEN_CREATE;
    createPrivately(path);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  try {
    sqlite3_busy_timeout(db_, options.busyTimeoutMilliseconds);
    execute("PRAGMA foreign_keys = ON");
    if (options.queryOnly) execute("PRAGMA query_only = ON");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::fail(int resultCode) const {
  throw DatabaseError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : resultCode,
                      sqlite3_errmsg(db_));
}

void Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(sqlite3_extended_errcode(db_), what);
  }
}

std::optional<std::string> Connection::queryText(std::string_view sql) {
  Statement statement(*this, sql);
  if (!statement.step() || statement.isNull(0)) return std::nullopt;
  return statement.columnText(0);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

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

}  // namespace wirelark
