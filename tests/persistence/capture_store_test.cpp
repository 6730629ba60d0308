/*
 * Tests for the capture store, which keeps exchanges in a txn table, their search index in
 * txn_fts, and capture sessions in a session table. Each test saves batches through a writer
 * handle opened in SetUp, then checks the results through fetch, fetchAll, retain, the session
 * calls, deletion and search. Some tests inspect or tamper with the tables directly through the
 * dbWriter() read and write callbacks. The helpers below turn results into plain seq or id lists,
 * so a test can compare both membership and order in one expectation.
 */
#include "persistence/capture_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "persistence/body_files.h"
#include "persistence/body_writer.h"
#include "persistence_support.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::makeTransaction;
using State = Transaction::State;

// Keeps the rows in the order the store returned them, so one comparison checks both which rows
// came back and their order.
std::vector<int64_t> seqs(const std::vector<Transaction>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.seq);
  return out;
}

// Serves both transactions and session summaries: a summary holds its id inside its nested
// session, so the constexpr branch reads item.session.id for summaries and item.id for everything
// else.
template <typename Item>
std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if constexpr (std::is_same_v<Item, SessionSummary>) {
      out.push_back(item.session.id);
    } else {
      out.push_back(item.id);
    }
  }
  return out;
}

// Runs a one-value SQL query on the writer's connection and parses it as an integer. A query with
// no result gives -1, which no real count can equal.
int64_t count(CaptureStore& store, const char* sql) {
  return store.dbWriter().read(
      [&](Connection& db) { return std::stoll(db.queryText(sql).value_or("-1")); });
}

// Every test gets a writer store, opened only after the base fixture's SetUp has run.
class CaptureStoreTest : public testing::CaptureRootTest {
 protected:
  void SetUp() override {
    CaptureRootTest::SetUp();
    store = CaptureStore::open(CaptureStore::Role::writer);
  }

  // Saves transactions seq first..last of one session in one batch.
  void saveRange(const std::string& session, int64_t first, int64_t last,
                 const std::string& idPrefix) {
    std::vector<Transaction> batch;
    for (int64_t seq = first; seq <= last; ++seq) {
      // The id is the prefix followed by the seq, so prefix "T" and seq 7 give "T7", with the
      // response body file "T7.res".
      auto t = makeTransaction(idPrefix + std::to_string(seq), session, seq);
      // Each row gets a one-byte response body, so pruning and deletion return one "<id>.res" name
      // per removed row for the tests to compare.
      t.responseBody = BodyRef{t.id + ".res", 1, {}, false, "text/plain"};
      batch.push_back(std::move(t));
    }
    // Passing false keeps bodies out of the index, so only url and headers are searchable.
    store->save(batch, false);
  }

  std::unique_ptr<CaptureStore> store;
};

// Fills every optional field and uses header text with a quote, a backslash, a newline and a
// repeated name, to show that encoding keeps each value and its order.
TEST_F(CaptureStoreTest, TransactionRoundTripsEveryField) {
  Transaction t = makeTransaction("A", "S", 4);
  t.firstByteAt = at(1'700'000'004.1234);
  t.requestHeaders = {
      {"X-Odd", "quote \" backslash \\ newline \n end"}, {"Dup", "1"}, {"Dup", "2"}};
  t.requestBodySize = 1234;
  t.responseBodySize = 99;
  t.requestBody = BodyRef{"A.req", 1000, {}, true, {}};
  t.responseBody = BodyRef{"A.res", 99, "br", false, "application/json"};
  t.webSocketFrames = BodyRef{"A.ws", 7, {}, false, "application/x-ndjson"};
  t.serverAddress = "93.184.216.34";
  t.clientApp = "Firefox";
  t.clientAppID = "org.mozilla.firefox";
  t.stateDetail = "detail";
  t.note = "rewritten";
  store->save({t}, true);
  auto back = store->fetch("A");
  ASSERT_TRUE(back);
  Transaction expected = t;
  // Stored with millisecond precision.
  expected.firstByteAt = at(1'700'000'004.123);
  // Compares the first-byte time on its own, then copies it across, so the whole-record equality
  // checks only the other fields.
  EXPECT_EQ(back->firstByteAt->time_since_epoch().count(),
            expected.firstByteAt->time_since_epoch().count());
  back->firstByteAt = expected.firstByteAt;
  EXPECT_EQ(*back, expected);
  // An unknown id gives an empty result rather than an exception.
  EXPECT_FALSE(store->fetch("missing"));
}

TEST_F(CaptureStoreTest, ResavingReplacesTheRowAndKeepsOneIndexRow) {
  Transaction t = makeTransaction("A", "S", 1, State::active);
  t.note = "breakpoint-paused";
  store->save({t}, true);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 0);
  EXPECT_TRUE(store->search("api").empty()) << "active rows are not indexed";

  // Saving the finished exchange under the same id replaces the stored row. The note that was
  // reset must come back empty, and the exchange gets its first index row.
  t.state = State::completed;
  t.statusCode = 201;
  t.note.reset();
  t.responseHeaders = {{"X-Marker", "pelican"}};
  store->save({t}, true);
  auto rows = store->fetchAll(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statusCode, 201);
  EXPECT_FALSE(rows[0].note) << "an optional that became absent is written as NULL";
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 1);
  EXPECT_EQ(store->search("pelican").at("A").fields, std::set{SearchField::headers});

  // A third save with a different header replaces the index row rather than adding another one, so
  // the old word stops matching.
  t.responseHeaders = {{"X-Marker", "flamingo"}};
  store->save({t}, true);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 1);
  EXPECT_TRUE(store->search("pelican").empty());
  EXPECT_EQ(store->search("flamingo").size(), 1u);
  // The index row shares the transaction's rowid.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM txn JOIN txn_fts ON txn_fts.rowid = txn.rowid "
                  "AND txn_fts.id = txn.id"),
            1);
}

TEST_F(CaptureStoreTest, FailedBatchLeavesNothing) {
  Transaction good = makeTransaction("G", "S", 1);
  Transaction bad = makeTransaction("B", "S", 2);
  // The trigger aborts only the insert of B, after G has already been written in the same batch.
  // The expectations then require that the whole save rolls back, leaving no row and no index row
  // for G.
  store->dbWriter().write([](Connection& db) {
    db.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON txn WHEN NEW.id = 'B' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_THROW(store->save({good, bad}, true), DatabaseError);
  EXPECT_TRUE(store->fetchAll(10).empty());
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 0);
}

// fetchAll(n) takes the n highest seqs and returns them ascending: 10 rows with a limit of 3 give
// 8, 9, 10. The overload that takes a session limits within that session only.
TEST_F(CaptureStoreTest, FetchAllReturnsTheNewestOldestFirst) {
  saveRange("S", 1, 10, "T");
  EXPECT_EQ(seqs(store->fetchAll(3)), (std::vector<int64_t>{8, 9, 10}));
  saveRange("OTHER", 1, 2, "O");
  EXPECT_EQ(seqs(store->fetchAll("S", 2)), (std::vector<int64_t>{9, 10}));
}

// 5000 rows sit exactly at the limit, so nothing is pruned. Seq 5001 makes 5001 rows, and
// retain(5000) then removes only the lowest seq, T1, returning its body name. Both tables end with
// 5000 rows.
TEST_F(CaptureStoreTest, RetainPrunesTheLowestSeqOfOneSession) {
  saveRange("S", 1, 5000, "T");
  EXPECT_TRUE(store->retain(5000).empty());
  saveRange("S", 5001, 5001, "T");
  EXPECT_EQ(store->retain(5000), std::vector<std::string>{"T1.res"});
  EXPECT_FALSE(store->fetch("T1"));
  EXPECT_TRUE(store->fetch("T2"));
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn"), 5000);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 5000);
}

TEST_F(CaptureStoreTest, PruningAcrossSessionsKeepsTheNewestSession) {
  // The older session ran long: its seq values reach far above the new session's.
  store->startSession({"OLD", at(1'000), at(2'000), {}});
  store->startSession({"NEW", at(3'000), {}, {}});
  saveRange("OLD", 1, 4000, "O");
  saveRange("NEW", 1, 3000, "N");
  // 7000 rows over a limit of 5000 means 2000 must go. All of them come from OLD, which started
  // earlier, even though OLD's seqs 2001 to 4000 are above every seq in NEW. Sessions therefore
  // rank by their start before their seqs.
  auto removed = store->retain(5000);
  EXPECT_EQ(removed.size(), 2000u);
  for (const auto& name : removed) EXPECT_EQ(name.front(), 'O') << name;
  for (int64_t seq : {1, 2, 1500, 3000}) {
    EXPECT_TRUE(store->fetch("N" + std::to_string(seq))) << seq;
  }
  // The old session keeps its newest rows.
  EXPECT_TRUE(store->fetch("O4000"));
  EXPECT_TRUE(store->fetch("O2001"));
  EXPECT_FALSE(store->fetch("O2000"));
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts WHERE id LIKE 'N%'"), 3000);

  // The window's list ends with the newest session's newest row.
  auto listed = store->fetchAll(5);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.back().id, "N3000");
  EXPECT_EQ(listed.front().id, "N2996");
  auto spanning = store->fetchAll(3002);
  EXPECT_EQ(spanning.front().id, "O3999");
  EXPECT_EQ(spanning[2].id, "N1");
}

TEST_F(CaptureStoreTest, SessionsStartRenameEndAndSummaries) {
  store->startSession({"A", at(100), {}, {}});
  store->startSession({"B", at(200), {}, {}});
  store->renameSession("A", "  Morning run \n");
  // Starting A again replaces its times without adding a second session and keeps the name it was
  // given. The name is stored trimmed, and A (start 300) lists before B (start 200).
  store->startSession({"A", at(300), at(400), {}});
  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], (CaptureSession{"A", at(300), at(400), "Morning run"}));
  EXPECT_EQ(sessions[1].id, "B");

  // A name of only whitespace clears the name. Renaming an unknown session does not throw.
  // endSession keeps a fractional end time.
  store->renameSession("A", "   ");
  EXPECT_FALSE(store->fetchSessions()[0].name);
  store->renameSession("unknown", "x");
  store->endSession("B", at(250.5));
  EXPECT_EQ(store->fetchSessions()[1].endedAt, at(250.5));

  auto t1 = makeTransaction("T1", "A", 1);
  t1.requestBodySize = 10;
  t1.responseBodySize = 5;
  auto t2 = makeTransaction("T2", "A", 2);
  t2.responseBodySize = 100;
  auto orphan = makeTransaction("T3", "GONE", 1);
  // A's summary adds up both body sizes: 10 + 5 + 100 = 115. B has no rows and reports zeros. T3
  // belongs to a session with no session row, so it gets no summary.
  store->save({t1, t2, orphan}, false);
  auto summaries = store->sessionSummaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].session.id, "A");
  EXPECT_EQ(summaries[0].transactionCount, 2);
  EXPECT_EQ(summaries[0].bodyBytes, 115);
  EXPECT_EQ(summaries[1].transactionCount, 0);
  EXPECT_EQ(summaries[1].bodyBytes, 0);
}

TEST_F(CaptureStoreTest, SessionsStartedInOneMillisecondRankByTheOrderOfTheirStarts) {
  // Start times are stored to the millisecond: these three starts store one and the same time,
  // and their ids sort the other way round from their starts.
  using Ids = std::vector<std::string>;
  // Without a row of a vanished session the store walks sessions one by one; with one it sorts
  // all rows. Both rank alike; the vanished session's row has only its own start and ranks after
  // the sessions that started in the same millisecond.
  for (bool withVanishedSession : {false, true}) {
    SCOPED_TRACE(withVanishedSession ? "a row of a vanished session" : "every session listed");
    // Empties the store, so the second pass starts from the same state as the first.
    store->clearAll();
    // These three start times all round to 5000.000 s when stored to the millisecond, which the
    // count below confirms.
    store->startSession({"M", at(4'999.9997), {}, {}});
    store->startSession({"Z", at(4'999.9999), {}, {}});
    store->startSession({"A", at(5'000.0001), {}, {}});
    for (const char* session : {"M", "Z", "A"}) saveRange(session, 1, 2, session);
    Ids vanished;
    if (withVanishedSession) {
      auto row = makeTransaction("GONE1", "GONE", 1);
      row.startedAt = at(5'000.0002);
      row.responseBody = BodyRef{"GONE1.res", 1, {}, false, "text/plain"};
      store->save({row}, false);
      vanished = {"GONE1"};
    }
    ASSERT_EQ(count(*store, "SELECT COUNT(DISTINCT startedAt) FROM session"), 1);
    // With equal stored times, the latest start call ranks first, giving A, Z, M. This matches
    // neither the ids' alphabetical order nor its reverse.
    EXPECT_EQ(ids(store->fetchSessions()), (Ids{"A", "Z", "M"}));
    EXPECT_EQ(ids(store->sessionSummaries()), (Ids{"A", "Z", "M"}));
    Ids all = vanished;
    for (const char* id : {"M1", "M2", "Z1", "Z2", "A1", "A2"}) all.push_back(id);
    // A limit of -1 returns every row. Rows come oldest session first, with the vanished session's
    // row ahead of all of them.
    EXPECT_EQ(ids(store->fetchAll(-1)), all);
    EXPECT_EQ(ids(store->fetchAll(3)), (Ids{"Z2", "A1", "A2"}));

    // Started again (as clearing a capture does): now the newest, though nothing else changed.
    // Ending or renaming a session keeps its place.
    store->startSession({"M", at(5'000.0003), {}, {}});
    store->endSession("A", at(5'001));
    store->renameSession("Z", "renamed");
    ASSERT_EQ(count(*store, "SELECT COUNT(DISTINCT startedAt) FROM session"), 1);
    EXPECT_EQ(ids(store->fetchSessions()), (Ids{"M", "A", "Z"}));
    // Restarting M makes it the newest session, so the last three rows are A2 followed by M's two
    // rows.
    EXPECT_EQ(ids(store->fetchAll(3)), (Ids{"A2", "M1", "M2"}));

    // Pruning takes the oldest start's rows first.
    Ids removed = {"Z1.res", "Z2.res"};
    if (withVanishedSession) removed.insert(removed.begin(), "GONE1.res");
    // With 6 or 7 rows and a limit of 4, pruning takes Z's two rows, because Z is now the oldest
    // start, and also GONE1 when it is present. Both lists are sorted because the order of the
    // returned names is not what is being checked.
    auto pruned = store->retain(4);
    std::sort(pruned.begin(), pruned.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(pruned, removed);
  }
}

TEST_F(CaptureStoreTest, DeletingReturnsBodyFileNamesInRowOrder) {
  auto t = makeTransaction("A", "S", 1);
  t.requestBody = BodyRef{"A.req", 1, {}, false, {}};
  t.responseBody = BodyRef{"A.res", 1, {}, false, {}};
  t.webSocketFrames = BodyRef{"A.ws", 1, {}, false, {}};
  auto u = makeTransaction("B", "S", 2);
  auto v = makeTransaction("C", "S2", 1);
  v.responseBody = BodyRef{"C.res", 1, {}, false, {}};
  store->startSession({"S", at(1), {}, {}});
  store->save({t, u, v}, false);

  EXPECT_TRUE(store->deleteTransactions({}).empty());
  EXPECT_TRUE(store->deleteTransactions({"nope"}).empty());
  // Unknown ids are ignored. A's body names come back in request, response, frames order.
  EXPECT_EQ(store->deleteTransactions({"A", "nope"}),
            (std::vector<std::string>{"A.req", "A.res", "A.ws"}));
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 2);
  EXPECT_TRUE(store->deleteSession("unknown").empty());
  // Deleting session S also removes B, which has no bodies and so returns no names. Only C, from
  // S2, remains, and clearAll returns its body name.
  EXPECT_TRUE(store->deleteSession("S").empty());
  EXPECT_TRUE(store->fetchSessions().empty());
  EXPECT_EQ(store->fetchAll(10).size(), 1u);
  EXPECT_EQ(store->clearAll(), std::vector<std::string>{"C.res"});
  EXPECT_TRUE(store->sessionSummaries().empty());
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM txn_fts"), 0);
}

TEST_F(CaptureStoreTest, UnreadableRowFailsTheReadButNotTheDeletion) {
  store->save({makeTransaction("A", "S", 1)}, false);
  // A damaged state or body column makes fetchAll throw RecordDecodingError.
  store->dbWriter().write(
      [](Connection& db) { db.execute("UPDATE txn SET state = 'tunneled', responseBody = 'x'"); });
  EXPECT_THROW(store->fetchAll(10), RecordDecodingError);
  store->dbWriter().write([](Connection& db) {
    // A header entry with a name but no value also makes fetch throw. Even so, clearAll deletes
    // the row, and it returns no body names.
    db.execute("UPDATE txn SET state = 'completed', requestHeaders = '[{\"name\":\"A\"}]'");
  });
  EXPECT_THROW(store->fetch("A"), RecordDecodingError);
  EXPECT_TRUE(store->clearAll().empty());
}

// Other SQLite writers store dates as numbers of seconds; one beyond the years the store can hold
// is a damaged date like any other, never an overflow.
TEST_F(CaptureStoreTest, NumericDatesOutOfRangeAreDamagedAndInRangeOnesRead) {
  // Each case first resets both date columns to a valid text date, then writes the case's value as
  // a bare number into one column. This way the previous case cannot leave a damaged value behind.
  store->save({makeTransaction("A", "S", 1)}, false);
  struct Case {
    const char* value;
    std::optional<double> seconds;  // absent: the row cannot be read
  } cases[] = {
      {"1700000000.25", 1'700'000'000.25},
      {"-62167219200", -62'167'219'200.0},  // 0000-01-01
      {"253402300799.999", 253'402'300'799.999},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"253402300800", std::nullopt},
      {"-62167219200.001", std::nullopt},
      {"9223372036854775807", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* column : {"startedAt", "endedAt"}) {
      SCOPED_TRACE(std::string(column) + " = " + c.value);
      store->dbWriter().write([&](Connection& db) {
        db.execute("UPDATE txn SET startedAt = '2023-11-14 22:13:20.000', endedAt = NULL");
        db.execute(std::string("UPDATE txn SET ") + column + " = " + c.value);
      });
      if (c.seconds) {
        auto row = store->fetch("A");
        ASSERT_TRUE(row);
        // endedAt was reset to NULL just before, so it holds a value only because the number was
        // written into it.
        auto time = std::string(column) == "startedAt" ? row->startedAt : *row->endedAt;
        EXPECT_EQ(time, at(*c.seconds));
      } else {
        // Uses try/catch rather than EXPECT_THROW so that the error's reason can be checked as
        // well.
        try {
          store->fetch("A");
          ADD_FAILURE() << "read";
        } catch (const RecordDecodingError& error) {
          EXPECT_EQ(error.reason(), RecordDecodingError::Reason::badDate);
        }
      }
    }
  }
}

TEST_F(CaptureStoreTest, HeaderBytesThatAreNotUTF8KeepTheRowReadable) {
  // Latin-1 header values are common on the wire; one of them must not make the list unreadable.
  auto t = makeTransaction("A", "S", 1);
  t.responseHeaders = {{"Content-Disposition", "attachment; filename=\"caf\xe9.txt\""}};
  t.responseBody = BodyRef{"A.res", 1, "gzip\xff", false, "text/plain; name=caf\xe9"};
  store->save({t}, false);
  auto rows = store->fetchAll(10);
  ASSERT_EQ(rows.size(), 1u);
  // Bytes that are not valid UTF-8 read back as U+FFFD (EF BF BD), both in the header value and in
  // the body's media type.
  EXPECT_EQ(rows[0].responseHeaders.at(0).value, "attachment; filename=\"caf\xEF\xBF\xBD.txt\"");
  EXPECT_EQ(rows[0].responseBody->mediaType, "text/plain; name=caf\xEF\xBF\xBD");
  EXPECT_EQ(store->clearAll(), std::vector<std::string>{"A.res"});
}

TEST_F(CaptureStoreTest, BodyFileNamesFromTheDatabaseNeverLeaveTheBodiesDirectory) {
  testing::writeFile(root() / "precious", "keep");
  auto t = makeTransaction("A", "S", 1);
  // The stored name points one level above the bodies directory.
  t.responseBody = BodyRef{"../precious", 4, {}, false, "text/plain"};
  store->save({t}, true);
  EXPECT_TRUE(store->search("keep").empty()) << "an unsafe name is never read for the index";
  // Removing what clearAll returns must leave the file outside the bodies directory untouched.
  BodyFiles::remove(store->clearAll(), store->bodiesDirectory());
  EXPECT_EQ(testing::readFile(root() / "precious"), "keep");
}

// Uses the same fixture, grouped under a separate name for the search tests.
class SearchTest : public CaptureStoreTest {};

TEST_F(SearchTest, FindsAnExchangeByAWordInItsGzipJSONResponse) {
  // Writes a gzipped JSON body into the bodies directory. The later search shows the index holds
  // the decompressed text.
  BodyWriter response(bodies(), "G", "res", 1 << 20);
  response.append(testing::gzip(R"({"animal":"okapi","count":3})",
                                {"payload.json", "compressed by a test", {}, false}));
  auto t = makeTransaction("G", "S", 1);
  t.responseBody = response.finish("gzip", "application/json; charset=utf-8");
  auto plain = makeTransaction("P", "S", 2);
  store->save({t, plain}, true);
  // Matching ignores case and works on prefixes: "OKAP" finds "okapi". The hit reports the body
  // field only.
  auto hits = store->search("OKAP");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.at("G").fields, std::set{SearchField::body});
  // Without body indexing only url and headers can match.
  store->save({t}, false);
  EXPECT_TRUE(store->search("okapi").empty());
}

TEST_F(SearchTest, BodyColumnJoinsRequestAndResponseTexts) {
  // With a request body and no response body, the body column holds the request text followed by a
  // newline.
  BodyWriter request(bodies(), "R", "req", 1 << 20);
  request.append("alpha=1");
  auto t = makeTransaction("R", "S", 1);
  t.requestBody = request.finish({}, "application/x-www-form-urlencoded");
  store->save({t}, true);
  EXPECT_EQ(store->dbWriter().read(
                [](Connection& db) { return db.queryText("SELECT body FROM txn_fts"); }),
            "alpha=1\n");
}

TEST_F(SearchTest, EveryWordMustMatchAsAPrefixAndFieldsAreReported) {
  auto t = makeTransaction("A", "S", 1);
  t.path = "/v2/users?filter=active";
  t.responseHeaders = {{"Content-Type", "application/json"}};
  store->save({t}, false);
  // Every word must match as a prefix of some token, so "user" matches "users" in the path. A
  // query word with a hyphen splits into two words.
  EXPECT_EQ(store->search("api user").at("A").fields, std::set{SearchField::url});
  EXPECT_EQ(store->search("Content-Type").at("A").fields, std::set{SearchField::headers});
  EXPECT_EQ(store->search("json").at("A").fields, std::set{SearchField::headers});
  EXPECT_EQ(store->search("example").at("A").fields,
            (std::set{SearchField::url, SearchField::headers}));
  EXPECT_TRUE(store->search("api zebra").empty());
}

TEST_F(SearchTest, QueryTextIsNeverReadAsFTSSyntax) {
  auto t = makeTransaction("A", "S", 1);
  store->save({t}, false);
  for (const char* text : {"-.", "", "   ", "\"", "*", "(", "^"}) {
    // Text without any word characters gives no pattern and no hits, instead of an FTS syntax
    // error.
    EXPECT_TRUE(store->search(text).empty()) << text;
    EXPECT_FALSE(CaptureStore::searchPattern(text)) << text;
  }
  // Operators and column filters are plain words here, never syntax or an error.
  for (const char* text : {"api NOT items", "api OR zzz", "url:api", "NEAR(api items)",
                           "body : api", "\"api\" items*", "api\" OR \"x"}) {
    EXPECT_NO_THROW(store->search(text)) << text;
  }
  EXPECT_TRUE(store->search("api OR zzz").empty()) << "OR is a word that must match";
  EXPECT_EQ(store->search("api:items").size(), 1u);
  // Each word is lowercased, quoted and followed by * to match as a prefix. Hyphens and
  // underscores split words, while non-ASCII letters stay inside a word.
  EXPECT_EQ(CaptureStore::searchPattern("Content-Type"), R"("content"* "type"*)");
  EXPECT_EQ(CaptureStore::searchPattern("Api user"), R"("api"* "user"*)");
  EXPECT_EQ(CaptureStore::searchPattern("naïve_x"), "\"naïve\"* \"x\"*");
}

TEST_F(SearchTest, ReaderSeesWhatTheWriterCommitted) {
  // The reader handle sees the writer's later commits without being reopened, and its clearAll
  // empties the same file.
  auto reader = CaptureStore::open(CaptureStore::Role::reader);
  EXPECT_TRUE(reader->search("items").empty());
  store->save({makeTransaction("A", "S", 1)}, false);
  EXPECT_EQ(reader->search("items").size(), 1u);
  EXPECT_EQ(reader->fetchAll(5000).size(), 1u);
  BodyFiles::remove(reader->clearAll(), reader->bodiesDirectory());
  EXPECT_TRUE(store->fetchAll(10).empty());
}

}  // namespace
}  // namespace wirelark
