#pragma once

#include <functional>

#include "persistence/sql/connection.h"

namespace wirelark {

// One SQL transaction on a connection: committed by commit(), rolled back when left without it.
class SQLTransaction {
 public:
  enum class Kind { deferred, immediate };

  SQLTransaction(Connection& connection, Kind kind);
  ~SQLTransaction();
  SQLTransaction(const SQLTransaction&) = delete;
  SQLTransaction& operator=(const SQLTransaction&) = delete;

  void commit();

  // Runs `body` inside one transaction of that kind: committed when it returns, rolled back when
  // it throws.
  static void run(Connection& connection, Kind kind, const std::function<void(Connection&)>& body);

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace wirelark
