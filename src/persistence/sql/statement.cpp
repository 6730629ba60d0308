/*
 * Wraps one SQLite prepared statement. The constructor prepares the SQL and records each result
 * column's index by name. The bind calls fill parameters numbered from 1, and step advances one
 * row at a time while the column readers read the current row. Error codes from preparing, binding
 * and stepping are passed to the connection's fail. reset and new bindings let the same statement
 * run again.
 */
#include "persistence/sql/statement.h"

namespace wirelark {

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                              &prepared, nullptr);
  // stmt_ takes the handle before the error check, so whatever was prepared is owned by it even
  // when preparation failed.
  stmt_.reset(prepared);
  if (rc != SQLITE_OK) connection.fail(rc);
  int count = sqlite3_column_count(stmt_.get());
  for (int i = 0; i < count; ++i) {
    // The first column of a name wins, as in a row read by name.
    columns_.emplace(sqlite3_column_name(stmt_.get(), i), i);
  }
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view need not
  // outlive it.
  int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) connection_.fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // Reset alone keeps the old bindings; clearing them sets every parameter to NULL, so a value
  // from the previous run is never reused.
  sqlite3_clear_bindings(stmt_.get());
}

std::optional<int> Statement::columnIndex(std::string_view name) const {
  auto found = columns_.find(std::string(name));
  if (found == columns_.end()) return std::nullopt;
  return found->second;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double Statement::columnDouble(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  // Read after sqlite3_column_text, so the byte count is that of the UTF-8 form just fetched.
  int size = sqlite3_column_bytes(stmt_.get(), column);
  // A NULL column gives no text pointer and reads as an empty string.
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

int Statement::columnType(int column) const { return sqlite3_column_type(stmt_.get(), column); }

}  // namespace wirelark
