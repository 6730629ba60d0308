#pragma once

#include <functional>
#include <string>
#include <vector>

#include "persistence/sql/connection.h"

namespace wirelark {

// Applies registered schema migrations once each, in registration order, and records them.
class Migrator {
 public:
  // The table of applied migrations: one identifier per applied migration.
  static constexpr const char* tableName = "schema_migrations";

  void registerMigration(std::string identifier, std::function<void(Connection&)> migrate);

  // Runs every registered migration not yet recorded, each with its record in one transaction.
  // A failing migration rolls back and stops the run; its error is thrown. Identifiers recorded
  // in the file that are not registered here are ignored.
  void migrate(Connection& connection) const;

  // The recorded identifiers, in no particular order.
  static std::vector<std::string> appliedIdentifiers(Connection& connection);

 private:
  struct Migration {
    std::string identifier;
    std::function<void(Connection&)> migrate;
  };
  std::vector<Migration> migrations_;
};

}  // namespace wirelark
