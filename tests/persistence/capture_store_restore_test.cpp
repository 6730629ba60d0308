#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "persistence_support.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using testing::makeTransaction;
using testing::runTool;

// One word per exchange; none is a prefix of another, so each search finds exactly its own rows.
const std::vector<std::string> words = {"apricot", "banana", "cherry", "damson", "elderberry",
                                        "fig",     "guava",  "huckle", "imbe",   "jujube"};

Transaction exchange(int n, const std::string& word) {
  auto t = makeTransaction("T" + std::to_string(n), "S", n);
  t.responseHeaders = {{"X-Word", word}};
  return t;
}

std::set<std::string> idsOf(const std::map<std::string, SearchHit>& hits) {
  std::set<std::string> ids;
  for (const auto& [id, hit] : hits) ids.insert(id);
  return ids;
}

int64_t countOf(Connection& db, const char* sql) {
  return std::stoll(db.queryText(sql).value_or("-1"));
}

// The usual repair of a damaged capture file: the sqlite3 tool's ".dump" read back into a new file.
class DumpAndRestoreTest : public testing::CaptureRootTest {
 protected:
  // Replaces "capture.sqlite" by the file restored from its dump; false without the sqlite3 tool.
  bool dumpAndRestore() {
    fs::path dump = root() / "capture.sql";
    auto dumped =
        runTool({"sqlite3", database().string(), ".output \"" + dump.string() + "\"", ".dump"});
    if (dumped.status == -1) return false;
    EXPECT_EQ(dumped.status, 0) << dumped.output;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database().string() + suffix);
    auto restored = runTool({"sqlite3", database().string(), ".read \"" + dump.string() + "\""});
    EXPECT_EQ(restored.status, 0) << restored.output;
    return true;
  }

  // Index rows whose rowid names another exchange's row, or no row at all: what renumbered rowids
  // leave behind. Read on a plain connection, before any store handle mends it.
  int64_t misplacedIndexRows() {
    Connection db(database(), Connection::Options{});
    return countOf(db,
                   "SELECT COUNT(*) FROM txn_fts AS f LEFT JOIN txn ON txn.rowid = f.rowid"
                   " WHERE txn.id IS NOT f.id");
  }

  // Every finished row has exactly one index row, at its own rowid; no index row lacks its row.
  static void expectIndexMatchesRows(CaptureStore& store) {
    store.dbWriter().read([](Connection& db) {
      EXPECT_EQ(countOf(db,
                        "SELECT COUNT(*) FROM txn_fts AS f LEFT JOIN txn ON txn.rowid = f.rowid"
                        " WHERE txn.id IS NOT f.id"),
                0);
      EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM txn_fts"),
                countOf(db, "SELECT COUNT(*) FROM txn WHERE state != 'active'"));
      EXPECT_EQ(countOf(db,
                        "SELECT COUNT(*) FROM (SELECT id FROM txn_fts GROUP BY id"
                        " HAVING COUNT(*) > 1)"),
                0);
    });
  }
};

TEST_F(DumpAndRestoreTest, SavesUpdatesAndPrunesKeepSearchExactAfterTheRowsAreRenumbered) {
  {
    auto store = CaptureStore::open(CaptureStore::Role::writer);
    std::vector<Transaction> rows;
    for (int n = 1; n <= 8; ++n) rows.push_back(exchange(n, words[n - 1]));
    // An exchange still running has a row but no index row.
    auto running = exchange(9, words[8]);
    running.state = Transaction::State::active;
    rows.push_back(running);
    store->save(rows, false);
    // The oldest rows go, so the restored file numbers the rest from 1 again.
    BodyFiles::remove(store->retain(6), store->bodiesDirectory());
  }
  if (!dumpAndRestore()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  ASSERT_GT(misplacedIndexRows(), 0) << "the restore kept the rowids; this case proves nothing";

  auto store = CaptureStore::open(CaptureStore::Role::writer);
  expectIndexMatchesRows(*store);
  for (int n = 4; n <= 8; ++n) {
    EXPECT_EQ(idsOf(store->search(words[n - 1])), std::set<std::string>{"T" + std::to_string(n)})
        << words[n - 1];
  }
  EXPECT_TRUE(store->search(words[0]).empty()) << "pruned before the dump";
  // The exchange left running when its writer went is failed by this open, and indexed.
  EXPECT_EQ(store->fetch("T9")->state, Transaction::State::failed);
  EXPECT_EQ(idsOf(store->search(words[8])), std::set<std::string>{"T9"});

  // A new exchange takes a rowid that an index row held before the mend; every other exchange
  // keeps its own words.
  store->save({exchange(10, words[9])}, false);
  EXPECT_EQ(idsOf(store->search(words[9])), std::set<std::string>{"T10"});
  for (int n = 4; n <= 8; ++n) {
    EXPECT_EQ(idsOf(store->search(words[n - 1])), std::set<std::string>{"T" + std::to_string(n)})
        << words[n - 1];
  }

  // An updated exchange is found by its new word only; the exchange that finishes is indexed.
  store->save({exchange(5, "kumquat"), exchange(9, "lychee")}, false);
  EXPECT_TRUE(store->search(words[4]).empty());
  EXPECT_EQ(idsOf(store->search("kumquat")), std::set<std::string>{"T5"});
  EXPECT_EQ(idsOf(store->search("lychee")), std::set<std::string>{"T9"});
  expectIndexMatchesRows(*store);

  // Pruning and deleting take their index rows with them, and no other's.
  BodyFiles::remove(store->retain(4), store->bodiesDirectory());
  BodyFiles::remove(store->deleteTransactions({"T8"}), store->bodiesDirectory());
  expectIndexMatchesRows(*store);
  for (const char* gone : {"damson", "kumquat", "fig", "huckle"}) {
    EXPECT_TRUE(store->search(gone).empty()) << gone;
  }
  EXPECT_EQ(idsOf(store->search("guava")), std::set<std::string>{"T7"});
  EXPECT_EQ(idsOf(store->search("lychee")), std::set<std::string>{"T9"});
  EXPECT_EQ(idsOf(store->search("jujube")), std::set<std::string>{"T10"});

  // The window's handle, opened on the mended file, sees the same.
  auto window = CaptureStore::open(CaptureStore::Role::reader);
  EXPECT_EQ(idsOf(window->search("guava")), std::set<std::string>{"T7"});
  EXPECT_EQ(window->fetchAll(5000).size(), 3u);
}

// A file that another writer left with index rows of deleted exchanges, rows indexed twice and an
// index row at another exchange's rowid is mended as it opens.
TEST_F(DumpAndRestoreTest, OpeningDropsOrphanAndDuplicateIndexRowsAndMovesMisplacedOnes) {
  {
    auto store = CaptureStore::open(CaptureStore::Role::writer);
    store->save({exchange(1, "apricot"), exchange(2, "banana"), exchange(3, "cherry")}, false);
    store->dbWriter().write([](Connection& db) {
      db.execute(
          "INSERT INTO txn_fts (rowid, id, url, headers, body) VALUES"
          " (100, 'GONE', 'https://gone.test/', 'X-Word: orphan', ''),"
          " (101, 'T2', 'https://api.example.com/', 'X-Word: stale', '');"
          // T3's index row moves to a rowid of no row, as a renumbering would leave it.
          "UPDATE txn_fts SET rowid = 200 WHERE id = 'T3';");
    });
  }
  auto store = CaptureStore::open(CaptureStore::Role::writer);
  expectIndexMatchesRows(*store);
  EXPECT_TRUE(store->search("orphan").empty());
  EXPECT_TRUE(store->search("stale").empty()) << "the row at its own rowid was written last";
  EXPECT_EQ(idsOf(store->search("banana")), std::set<std::string>{"T2"});
  EXPECT_EQ(idsOf(store->search("cherry")), std::set<std::string>{"T3"});
  store->save({exchange(3, "damson")}, false);
  EXPECT_TRUE(store->search("cherry").empty());
  expectIndexMatchesRows(*store);
}

}  // namespace
}  // namespace wirelark
