/*
 * Defines the capture database schema as SQL migration steps and registers the first `count` of
 * them with a Migrator, in a fixed order and under fixed identifiers. Each step runs its SQL
 * through Connection::execute on the connection the migrator passes in. The order matters because
 * later steps alter or add to the tables that v1 creates.
 */
#include "persistence/capture_schema.h"

#include <utility>

namespace wirelark {

namespace {

// No IF NOT EXISTS anywhere: the migrations table alone decides what runs.
constexpr const char* v1 = R"sql(CREATE TABLE session (
    id TEXT PRIMARY KEY,
    startedAt DATETIME NOT NULL,
    endedAt DATETIME
);
CREATE TABLE txn (
    id TEXT PRIMARY KEY,
    sessionId TEXT NOT NULL,
    seq INTEGER NOT NULL,
    startedAt DATETIME NOT NULL,
    firstByteAt DATETIME,
    endedAt DATETIME,
    scheme TEXT NOT NULL,
    httpVersion TEXT NOT NULL,
    method TEXT NOT NULL,
    host TEXT NOT NULL,
    authority TEXT NOT NULL,
    path TEXT NOT NULL,
    statusCode INTEGER,
    reasonPhrase TEXT,
    requestHeaders TEXT NOT NULL,
    responseHeaders TEXT NOT NULL,
    requestBodySize INTEGER NOT NULL DEFAULT 0,
    responseBodySize INTEGER NOT NULL DEFAULT 0,
    requestBody TEXT,
    responseBody TEXT,
    clientAddress TEXT NOT NULL,
    serverAddress TEXT,
    state TEXT NOT NULL,
    stateDetail TEXT,
    note TEXT
);
CREATE INDEX txn_on_sessionId ON txn(sessionId);
CREATE INDEX txn_session_seq ON txn(sessionId, seq);)sql";

// Rows saved before this step read the new column as NULL, since ADD COLUMN gives it no default.
constexpr const char* v2 = "ALTER TABLE txn ADD COLUMN webSocketFrames TEXT";

// The id column is stored so that hits can be returned, but it is never matched by a search.
constexpr const char* v3 =
    "CREATE VIRTUAL TABLE txn_fts USING fts5(\n"
    "    id UNINDEXED, url, headers, body,\n"
    "    tokenize = 'unicode61'\n"
    ")";

constexpr const char* v4 = "ALTER TABLE session ADD COLUMN name TEXT";

// Two ALTER statements share this one migration step.
constexpr const char* v5 =
    "ALTER TABLE txn ADD COLUMN clientApp TEXT;\n"
    "ALTER TABLE txn ADD COLUMN clientAppID TEXT;";

// The lambda captures only the pointer, which stays valid because every SQL text is a string
// literal with static storage.
void add(Migrator& migrator, const char* identifier, const char* sql) {
  migrator.registerMigration(identifier,
                             [sql](Connection& connection) { connection.execute(sql); });
}

}  // namespace

Migrator CaptureSchema::migrator(size_t count) {
  // The array is sized by migrationCount: a sixth entry fails to compile until the count is
  // raised.
  const std::pair<const char*, const char*> migrations[migrationCount] = {
      {"v1", v1},
      {"v2-websocket", v2},
      {"v3-search", v3},
      {"v4-session-name", v4},
      {"v5-client-app", v5},
  };
  Migrator migrator;
  // A count above migrationCount is clamped, and zero gives an empty migrator; a count of 3
  // registers "v1", "v2-websocket" and "v3-search".
  for (size_t i = 0; i < count && i < migrationCount; ++i) {
    add(migrator, migrations[i].first, migrations[i].second);
  }
  return migrator;
}

}  // namespace wirelark
