#include "persistence/capture_schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "persistence/record_coding.h"
#include "persistence/shared_container.h"
#include "persistence_support.h"
#include "support/sanitizers.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using testing::runTool;

// What `sqlite3 capture.sqlite .schema` prints once all five migrations ran.
constexpr const char* expectedSchema =
    R"(CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);
CREATE TABLE session (
    id TEXT PRIMARY KEY,
    startedAt DATETIME NOT NULL,
    endedAt DATETIME
, name TEXT);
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
, webSocketFrames TEXT, clientApp TEXT, clientAppID TEXT);
CREATE INDEX txn_on_sessionId ON txn(sessionId);
CREATE INDEX txn_session_seq ON txn(sessionId, seq);
CREATE VIRTUAL TABLE txn_fts USING fts5(
    id UNINDEXED, url, headers, body,
    tokenize = 'unicode61'
)
/* txn_fts(id,url,headers,body) */;
CREATE TABLE IF NOT EXISTS 'txn_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'txn_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'txn_fts_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3);
CREATE TABLE IF NOT EXISTS 'txn_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'txn_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
)";

struct ColumnInfo {
  std::string name;
  std::string type;
  bool notNull;
  // Default as SQL text, "0" for the two body-size columns, empty optional when the column
  // declares none.
  std::optional<std::string> defaultValue;
  // Set when pk is nonzero; pk holds the column's position in the primary key, so any nonzero
  // value counts.
  bool primaryKey;
  bool operator==(const ColumnInfo&) const = default;
};

std::vector<ColumnInfo> tableInfo(Connection& db, const std::string& table) {
  Statement query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  query.bind(1, table);
  std::vector<ColumnInfo> columns;
  while (query.step()) {
    columns.push_back({query.columnText(0), query.columnText(1), query.columnInt64(2) != 0,
                       query.isNull(3) ? std::nullopt : std::optional(query.columnText(3)),
                       query.columnInt64(4) != 0});
  }
  return columns;
}

// Lists only indexes declared with CREATE INDEX on txn; the sql IS NOT NULL filter leaves out the
// automatic index SQLite builds for the primary key, and ORDER BY name makes the result stable to
// compare.
std::vector<std::string> indexNames(Connection& db) {
  Statement query(db,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'txn' "
                  "AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> names;
  while (query.step()) names.push_back(query.columnText(0));
  return names;
}

class CaptureSchemaTest : public testing::CaptureRootTest {};

// A writer-role open creates and migrates the file. A runTool status of -1 means the tool could
// not be run, so the test skips instead of failing. Any other nonzero status fails. The output
// must match expectedSchema byte for byte, including the columns that later migrations appended
// after the original column lists.
TEST_F(CaptureSchemaTest, SqliteCLIShowsTheFullSchema) {
  CaptureStore::open(CaptureStore::Role::writer);
  auto result = runTool({"sqlite3", database().string(), ".schema"});
  if (result.status == -1) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.output, expectedSchema);
}

// A reader-role open is enough to leave a migrated file, which a plain Connection with no settings
// then inspects.
TEST_F(CaptureSchemaTest, TablesHaveTheColumnsInOrderWithTheirConstraints) {
  CaptureStore::open(CaptureStore::Role::reader);
  Connection db(database(), {});
  const std::vector<ColumnInfo> session = {{"id", "TEXT", false, {}, true},
                                           {"startedAt", "DATETIME", true, {}, false},
                                           {"endedAt", "DATETIME", false, {}, false},
                                           {"name", "TEXT", false, {}, false}};
  EXPECT_EQ(tableInfo(db, "session"), session);
  const std::vector<ColumnInfo> txn = {
      {"id", "TEXT", false, {}, true},
      {"sessionId", "TEXT", true, {}, false},
      {"seq", "INTEGER", true, {}, false},
      {"startedAt", "DATETIME", true, {}, false},
      {"firstByteAt", "DATETIME", false, {}, false},
      {"endedAt", "DATETIME", false, {}, false},
      {"scheme", "TEXT", true, {}, false},
      {"httpVersion", "TEXT", true, {}, false},
      {"method", "TEXT", true, {}, false},
      {"host", "TEXT", true, {}, false},
      {"authority", "TEXT", true, {}, false},
      {"path", "TEXT", true, {}, false},
      {"statusCode", "INTEGER", false, {}, false},
      {"reasonPhrase", "TEXT", false, {}, false},
      {"requestHeaders", "TEXT", true, {}, false},
      {"responseHeaders", "TEXT", true, {}, false},
      {"requestBodySize", "INTEGER", true, "0", false},
      {"responseBodySize", "INTEGER", true, "0", false},
      {"requestBody", "TEXT", false, {}, false},
      {"responseBody", "TEXT", false, {}, false},
      {"clientAddress", "TEXT", true, {}, false},
      {"serverAddress", "TEXT", false, {}, false},
      {"state", "TEXT", true, {}, false},
      {"stateDetail", "TEXT", false, {}, false},
      {"note", "TEXT", false, {}, false},
      {"webSocketFrames", "TEXT", false, {}, false},
      {"clientApp", "TEXT", false, {}, false},
      {"clientAppID", "TEXT", false, {}, false},
  };
  EXPECT_EQ(tableInfo(db, "txn"), txn);
  EXPECT_EQ(indexNames(db), (std::vector<std::string>{"txn_on_sessionId", "txn_session_seq"}));
  auto migrations = Migrator::appliedIdentifiers(db);
  // Sorted first so the check does not depend on the order appliedIdentifiers returns.
  std::sort(migrations.begin(), migrations.end());
  EXPECT_EQ(migrations, (std::vector<std::string>{"v1", "v2-websocket", "v3-search",
                                                  "v4-session-name", "v5-client-app"}));
  // WAL is recorded in the database file itself, so even this bare connection reports it.
  EXPECT_EQ(db.queryText("PRAGMA journal_mode"), "wal");
}

// These settings belong to each connection, so both roles are checked: foreign keys on and a 5000
// ms busy time-out for both, and synchronous NORMAL for the writer.
TEST_F(CaptureSchemaTest, ConnectionsRunWithTheirSettings) {
  auto store = CaptureStore::open(CaptureStore::Role::writer);
  store->dbWriter().read([](Connection& db) {
    EXPECT_EQ(db.queryText("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(db.queryText("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(db.queryText("PRAGMA busy_timeout"), "5000");
  });
  auto reader = CaptureStore::open(CaptureStore::Role::reader);
  reader->dbWriter().read([](Connection& db) {
    EXPECT_EQ(db.queryText("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(db.queryText("PRAGMA busy_timeout"), "5000");
  });
}

// A save is needed so that the -wal and -shm companion files exist; each of the three files must
// be readable and writable by its owner only.
TEST_F(CaptureSchemaTest, DatabaseAndCompanionFilesArePrivate) {
  auto store = CaptureStore::open(CaptureStore::Role::writer);
  store->save({testing::makeTransaction("A", "S", 1)}, false);
  for (const char* name : {"capture.sqlite", "capture.sqlite-wal", "capture.sqlite-shm"}) {
    struct stat info {};
    ASSERT_EQ(stat((root() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// Builds a file by hand with only the first two migrations: one session and two rows, one with a
// null webSocketFrames and one with a JSON reference, and no search table yet. The writer open
// then applies the remaining three in place. The old rows must decode their header JSON and dates,
// and the columns added later stay empty.
TEST_F(CaptureSchemaTest, FileWithFirstTwoMigrationsIsMigratedInPlaceKeepingRows) {
  SharedContainer container;
  {
    Connection db(database(), {});
    CaptureSchema::migrator(2).migrate(db);
    db.execute(
        "INSERT INTO session (id, startedAt, endedAt) VALUES "
        "('S1', '2024-05-01 10:00:00.000', '2024-05-01 11:00:00.000')");
    Statement insert(db,
                     "INSERT INTO txn (id, sessionId, seq, startedAt, scheme, httpVersion, method,"
                     " host, authority, path, requestHeaders, responseHeaders, clientAddress,"
                     " state, webSocketFrames) VALUES (?, 'S1', ?, '2024-05-01 10:00:01.250',"
                     " 'https', '1.1', 'GET', 'old.example', 'old.example', '/old', "
                     "'[{\"name\":\"Host\",\"value\":\"old.example\"}]', '[]', '127.0.0.1',"
                     " 'completed', ?)");
    // reset before rebinding clears the statement's previous run so the same prepared insert can
    // be used for the second row.
    insert.bind(1, "OLD1").bind(2, int64_t{1}).bind(3, nullptr).run();
    insert.reset();
    insert.bind(1, "OLD2")
        .bind(2, int64_t{2})
        .bind(3, R"({"fileName":"OLD2.ws","storedSize":5,"truncated":false})")
        .run();
    EXPECT_FALSE(db.queryText("SELECT name FROM sqlite_master WHERE name = 'txn_fts'"));
  }

  auto store = CaptureStore::open(CaptureStore::Role::writer);
  auto rows = store->fetchAll(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "OLD1");
  EXPECT_EQ(rows[0].requestHeaders, (std::vector<HeaderPair>{{"Host", "old.example"}}));
  EXPECT_EQ(rows[0].startedAt, *RecordCoding::decodeDate("2024-05-01 10:00:01.250"));
  EXPECT_FALSE(rows[0].clientApp);
  EXPECT_FALSE(rows[0].clientAppID);
  ASSERT_TRUE(rows[1].webSocketFrames);
  EXPECT_EQ(rows[1].webSocketFrames->fileName, "OLD2.ws");
  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].name);
  // Rows from before the index existed are not found; new saves are.
  EXPECT_TRUE(store->search("old").empty());
  // A row saved after the upgrade is indexed, while the older rows stay unsearchable; "items" is a
  // term that makeTransaction's rows contain.
  store->save({testing::makeTransaction("NEW", "S1", 3)}, false);
  EXPECT_EQ(store->search("items").count("NEW"), 1u);

  Connection db(database(), {});
  auto migrations = Migrator::appliedIdentifiers(db);
  std::sort(migrations.begin(), migrations.end());
  EXPECT_EQ(migrations, (std::vector<std::string>{"v1", "v2-websocket", "v3-search",
                                                  "v4-session-name", "v5-client-app"}));
  // The later migrations add their columns at the end, so clientAppID, from the last one, is the
  // final column.
  EXPECT_EQ(tableInfo(db, "txn").back().name, "clientAppID");
}

// Adds a migration identifier that no registered migration has. Both roles must then open without
// error and without altering the schema; that check runs only if the sqlite3 tool ran the first
// time. The reader sees the writer's committed save on its next fetch.
TEST_F(CaptureSchemaTest, ReopeningRunsNoMigrationAndUnknownIdentifiersAreIgnored) {
  CaptureStore::open(CaptureStore::Role::writer)
      ->save({testing::makeTransaction("A", "S", 1)}, true);
  {
    Connection db(database(), {});
    db.execute(std::string("INSERT INTO ") + Migrator::tableName +
               " (identifier) VALUES ('v6-from-the-future')");
  }
  auto schemaBefore = runTool({"sqlite3", database().string(), ".schema"});
  auto reader = CaptureStore::open(CaptureStore::Role::reader);
  auto writer = CaptureStore::open(CaptureStore::Role::writer);
  EXPECT_EQ(reader->fetchAll(10).size(), 1u);
  writer->save({testing::makeTransaction("B", "S", 2)}, true);
  EXPECT_EQ(reader->fetchAll(10).size(), 2u);
  if (schemaBefore.status == 0) {
    EXPECT_EQ(runTool({"sqlite3", database().string(), ".schema"}).output, schemaBefore.output);
  }
}

// Migrations run in registration order, each in its own transaction. "a" commits. "b" throws
// DatabaseError on its invalid statement, and its CREATE TABLE b rolls back with it. "c" never
// runs, so only "a" is recorded.
TEST_F(CaptureSchemaTest, FailingMigrationRollsBackAndStopsTheRun) {
  SharedContainer container;
  Connection db(database(), {});
  Migrator migrator;
  migrator.registerMigration("a", [](Connection& c) { c.execute("CREATE TABLE a (x)"); });
  migrator.registerMigration("b", [](Connection& c) {
    c.execute("CREATE TABLE b (x)");
    c.execute("THIS IS NOT SQL");
  });
  migrator.registerMigration("c", [](Connection& c) { c.execute("CREATE TABLE c (x)"); });
  EXPECT_THROW(migrator.migrate(db), DatabaseError);
  EXPECT_EQ(Migrator::appliedIdentifiers(db), std::vector<std::string>{"a"});
  EXPECT_FALSE(db.queryText("SELECT name FROM sqlite_master WHERE name = 'b'"));
  EXPECT_FALSE(db.queryText("SELECT name FROM sqlite_master WHERE name = 'c'"));
}

// Four threads, writers for even i and readers for odd i, open the same not-yet-created file at
// once. Any exception is reported (with the extended code for database errors) and counted, and
// the count must stay zero.
TEST_F(CaptureSchemaTest, HandlesOpenedAtOnceOnANewFileAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        CaptureStore::open(i % 2 ? CaptureStore::Role::reader : CaptureStore::Role::writer);
      } catch (const DatabaseError& error) {
        ADD_FAILURE() << error.what() << " " << error.extendedCode();
        ++failures;
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// With no shared root set, open throws SharedContainer::Failure and leaves no database file
// behind.
TEST_F(CaptureSchemaTest, WithoutSharedRootOpenFailsAndCreatesNothing) {
  SharedStorage::setRoot(std::nullopt);
  EXPECT_THROW(CaptureStore::open(CaptureStore::Role::writer), SharedContainer::Failure);
  EXPECT_FALSE(fs::exists(database()));
}

TEST_F(CaptureSchemaTest, NotADatabaseFailsToOpen) {
  SharedContainer container;
  // 4096 bytes of 'x' do not start with the SQLite file header, so the writer open throws
  // DatabaseError.
  testing::writeFile(database(), std::string(4096, 'x'));
  EXPECT_THROW(CaptureStore::open(CaptureStore::Role::writer), DatabaseError);
}

// The engine thread inserts a session and keeps its write transaction open until release is set.
// The window's rename meanwhile must end in a busy error, not go through. Once the engine commits,
// the same rename succeeds and is visible.
TEST_F(CaptureSchemaTest, ReaderWriteFailsBusyWhileTheEngineHoldsAWrite) {
  auto engine = CaptureStore::open(CaptureStore::Role::writer);
  auto window = CaptureStore::open(CaptureStore::Role::reader);
  std::promise<void> holding;
  std::promise<void> release;
  std::thread writer([&] {
    engine->dbWriter().write([&](Connection& db) {
      db.execute("INSERT INTO session (id, startedAt) VALUES ('S', '2024-01-01 00:00:00.000')");
      holding.set_value();
      release.get_future().wait();
    });
  });
  // Waiting here makes sure the engine holds the write lock before the rename is tried.
  holding.get_future().wait();
  try {
    window->renameSession("S", "name");
    ADD_FAILURE() << "the write went through while another writer held the lock";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(error.isBusy()) << error.what();
  }
  // Reads still see the last committed snapshot meanwhile.
  EXPECT_TRUE(window->fetchSessions().empty());
  // Releasing lets the engine's write commit; join makes sure it has before the rename retries.
  release.set_value();
  writer.join();
  window->renameSession("S", "name");
  EXPECT_EQ(window->fetchSessions().at(0).name, "name");
}

// The engine flushing back to back commits and begins again at once; SQLite's busy handler polls
// with sleeps, so without a queue of their own the window's writes would keep losing the lock to
// it and fail after the busy time-out.
TEST_F(CaptureSchemaTest, WindowRenamesSucceedWhileTheEngineFlushesBackToBack) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto engine = CaptureStore::open(CaptureStore::Role::writer);
  auto window = CaptureStore::open(CaptureStore::Role::reader);
  engine->startSession(CaptureSession{"S", testing::at(1'700'000'000), {}, {}});

  std::atomic<bool> running{true};
  std::atomic<int64_t> flushes{0};
  // The sink's flushes under heavy traffic, with as little as possible between them: a thousand
  // finished exchanges saved in one write, then the prune in another. Without a fair queue the
  // window's rename fails busy within seconds here. A fair queue still makes the rename wait for
  // the one write ahead of it, so that write must stay well inside the busy time-out: under
  // AddressSanitizer on a busy machine a thousand rows take longer than that on their own, and a
  // tenth of them keeps the flushes back to back, which is what this checks.
  const std::size_t batchRows = testing::addressSanitizer ? 100 : 1000;
  if (testing::addressSanitizer) {
    std::cout << "[ sanitized ] flushes of " << batchRows << " rows instead of 1000: one write "
              << "of 1000 rows alone can outlast the busy time-out here\n";
  }
  std::thread sink([&] {
    // The batch is built once from one template; each pass renumbers seq and id so every save
    // inserts new rows.
    std::vector<Transaction> batch(batchRows, testing::makeTransaction("T", "S", 0));
    int64_t seq = 0;
    while (running.load()) {
      for (auto& t : batch) {
        t.seq = ++seq;
        t.id = "T" + std::to_string(seq);
      }
      engine->save(batch, false);
      // retain's result is handed to remove with the bodies directory, deleting the files of the
      // rows it pruned, so each flush is two writes back to back.
      BodyFiles::remove(engine->retain(5000), engine->bodiesDirectory());
      ++flushes;
    }
  });

  int renames = 0;
  auto longestWait = Clock::duration::zero();
  const auto end = Clock::now() + 20s;
  // Renames every 100 ms for 20 s. The first failure is reported with how long it waited, and it
  // ends the loop.
  while (Clock::now() < end) {
    auto start = Clock::now();
    try {
      window->renameSession("S", "rename " + std::to_string(renames));
    } catch (const DatabaseError& error) {
      ADD_FAILURE()
          << "rename " << renames << " failed after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
          << " ms: " << error.what();
      break;
    }
    // Measures the whole rename, including any wait behind the engine's write, and is printed
    // afterwards to show how close it came to the busy time-out.
    longestWait = std::max(longestWait, Clock::now() - start);
    ++renames;
    std::this_thread::sleep_for(100ms);
  }
  // The sink checks the flag only between flushes, so join waits for its current flush to finish.
  running = false;
  sink.join();
  std::cout << renames << " renames during " << flushes.load() << " flushes, longest wait "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longestWait).count()
            << " ms\n";
  EXPECT_GT(flushes.load(), 0);
  ASSERT_FALSE(window->fetchSessions().empty());
  // renames - 1 is the number given to the last rename that returned, so the stored name must
  // match it.
  EXPECT_EQ(window->fetchSessions().at(0).name, "rename " + std::to_string(renames - 1));
}

}  // namespace
}  // namespace wirelark
