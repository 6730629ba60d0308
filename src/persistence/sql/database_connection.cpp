/*
 * Wraps SQLite's C interface. Connection owns the raw handle and closes it on destruction, and
 * also by hand wherever its constructor fails after opening. Statement prepares against a
 * Connection it only borrows, so that Connection must outlive it. Every failing SQLite call ends
 * in Connection::fail, which throws DatabaseError with the handle's extended code and message.
 */
#include "persistence/sql/database_connection.h"

#include <fcntl.h>
#include <unistd.h>

namespace wirelark {

DatabaseError::DatabaseError(int extendedCode, const std::string& message)
    : std::runtime_error(message), extendedCode_(extendedCode) {}

namespace {

// SQLite creates a missing database with the process umask; ours must be private from the first
// byte. The WAL and shared-memory files copy the database file's mode.
void createPrivately(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The file is made before SQLite opens it, so SQLite finds it already existing with mode 0600
// instead of creating it itself.
Connection::Connection(const std::filesystem::path& path, const Options& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) {
    flags |= SQLITE_OPEN_CREATE;
    createPrivately(path);
  }
  // SQLite may return a handle even on failure. Its message is read before the handle is closed,
  // because the message belongs to the handle.
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A throwing constructor never runs the destructor, so from here on the handle is closed by hand
  // before rethrowing.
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

// Prefers the handle's extended code and falls back to resultCode when the handle reports 0. For
// example, SQLITE_BUSY_SNAPSHOT is thrown as 517, whose code() is 517 & 0xFF = 5, SQLITE_BUSY.
void Connection::fail(int resultCode) const {
  throw DatabaseError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : resultCode,
                      sqlite3_errmsg(db_));
}

// The SQL is copied because sqlite3_exec needs NUL-terminated text. SQLite's own message is copied
// out before it is freed.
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

// The explicit length lets an unterminated view be prepared. Only its first statement is prepared,
// and any text after it is not run.
Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                              nullptr);
  if (rc != SQLITE_OK) connection.fail(rc);
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    // The first column of a name wins, as in a row read by name.
    columns_.emplace(sqlite3_column_name(stmt_, i), i);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
Statement& Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

// Without clearing, the previous values would stay bound for any parameter the next run leaves
// unbound.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::optional<int> Statement::columnIndex(std::string_view name) const {
  auto found = columns_.find(std::string(name));
  if (found == columns_.end()) return std::nullopt;
  return found->second;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

// The text is fetched before its byte count, and the count keeps embedded NUL bytes. A NULL column
// gives an empty string, so only isNull tells the two apart.
std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

int Statement::columnType(int column) const { return sqlite3_column_type(stmt_, column); }

}  // namespace wirelark
