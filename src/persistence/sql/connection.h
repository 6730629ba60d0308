#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sql/database_error.h"
#include "shared/base/c_handle.h"

namespace wirelark {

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
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters; several statements may follow each other.
  void execute(std::string_view sql);
  // The first column of the first row of a query without parameters, as text.
  std::optional<std::string> queryText(std::string_view sql);

  int64_t changes() const;
  sqlite3* handle() const { return db_.get(); }

  [[noreturn]] void fail(int resultCode) const;

 private:
  CHandle<sqlite3, sqlite3_close_v2> db_;
};

// Connection settings every capture connection shares: WAL with synchronous NORMAL.
void configureWAL(Connection& connection);

// The page cache of the engine's writing connection. A flush rewrites index pages all over the
// full-text tables; with SQLite's default 2 MiB cache the dirty pages of one flush no longer fit
// and spill into the log half-way through, to be read back and written again.
void configureWriterCache(Connection& connection);

}  // namespace wirelark
