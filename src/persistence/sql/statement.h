#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "persistence/sql/connection.h"
#include "shared/base/c_handle.h"

namespace wirelark {

// A prepared statement. Values are always bound, never spliced into the SQL text.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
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
  CHandle<sqlite3_stmt, sqlite3_finalize> stmt_;
  std::unordered_map<std::string, int> columns_;
};

}  // namespace wirelark
