#include "persistence/sql/sql_transaction.h"

namespace wirelark {

SQLTransaction::SQLTransaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SQLTransaction::~SQLTransaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (const DatabaseError&) {
    // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
  }
}

void SQLTransaction::commit() {
  connection_.execute("COMMIT");
  open_ = false;
}

void SQLTransaction::run(Connection& connection, Kind kind,
                         const std::function<void(Connection&)>& body) {
  SQLTransaction transaction(connection, kind);
  body(connection);
  transaction.commit();
}

}  // namespace wirelark
