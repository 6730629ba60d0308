#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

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

}  // namespace wirelark
