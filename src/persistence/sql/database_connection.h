#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wirelark {

// A failure reported by SQLite, unchanged: its result code and message.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int extendedCode, const std::string& message);

  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
  int code() const { return extendedCode_ & 0xFF; }
  int extendedCode() const { return extendedCode_; }
  bool isBusy() const { return code() == SQLITE_BUSY; }

 private:
  int extendedCode_;
};

class Statement;

// One SQLite connection. Not synchronized: its owner runs one call at a time on it.
class Connection {
 public:
  struct Options {
    bool create = true;
    // Refuses every write through this connection (reader connections of a pool).
    bool queryOnly = false;
    int busyTimeoutMilliseconds = 5000;
  };

  Connection(const std::filesystem::path& path, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters; several statements may follow each other.
  void execute(std::string_view sql);
  // The first column of the first row of a query without parameters, as text.
  std::optional<std::string> queryText(std::string_view sql);

  int64_t changes() const;
  sqlite3* handle() const { return db_; }

  [[noreturn]] void fail(int resultCode) const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Values are always bound, never spliced into the SQL text.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // True while a row is available; false once the statement is done.
  bool step();
  // Runs a statement that returns no row.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // The column's index in the current result, or absent when the result has no such column.
  std::optional<int> columnIndex(std::string_view name) const;
  bool isNull(int column) const;
  int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;
  int columnType(int column) const;

 private:
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
  std::unordered_map<std::string, int> columns_;
};

}  // namespace wirelark
