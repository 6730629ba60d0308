#include "persistence/sql/migrator.h"

#include "persistence/sql/sql_transaction.h"
#include "persistence/sql/statement.h"

namespace wirelark {

void Migrator::registerMigration(std::string identifier, std::function<void(Connection&)> migrate) {
  migrations_.push_back({std::move(identifier), std::move(migrate)});
}

namespace {

bool isApplied(Connection& connection, const std::string& identifier) {
  Statement query(connection,
                  std::string("SELECT 1 FROM ") + Migrator::tableName + " WHERE identifier = ?");
  query.bind(1, identifier);
  return query.step();
}

}  // namespace

void Migrator::migrate(Connection& connection) const {
  {
    // Inside a write transaction from the start: a statement that begins reading and then needs to
    // write fails at once (no busy wait) when another handle committed in between.
    SQLTransaction transaction(connection, SQLTransaction::Kind::immediate);
    connection.execute(std::string("CREATE TABLE IF NOT EXISTS ") + tableName +
                       " (identifier TEXT NOT NULL PRIMARY KEY)");
    transaction.commit();
  }
  for (const auto& migration : migrations_) {
    // Asked again inside the write transaction: another handle opening the same file at the same
    // moment may have applied it while this one waited for the lock.
    SQLTransaction transaction(connection, SQLTransaction::Kind::immediate);
    if (isApplied(connection, migration.identifier)) continue;
    migration.migrate(connection);
    Statement record(connection,
                     std::string("INSERT INTO ") + tableName + " (identifier) VALUES (?)");
    record.bind(1, migration.identifier).run();
    transaction.commit();
  }
}

std::vector<std::string> Migrator::appliedIdentifiers(Connection& connection) {
  std::vector<std::string> identifiers;
  Statement query(connection, std::string("SELECT identifier FROM ") + tableName);
  while (query.step()) identifiers.push_back(query.columnText(0));
  return identifiers;
}

}  // namespace wirelark
