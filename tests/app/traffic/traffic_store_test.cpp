/*
 * Checks TrafficStore against a real capture database, with this test's `writer_` `CaptureStore`
 * on the other side of the exchange. `writer_` writes rows and sessions, `DarwinNotify` posts
 * change announcements, and a `TrafficStore` reads the rows back on its own schedule. The reads
 * are asynchronous, so tests follow them through Qt signal spies, the
 * `reloadsStarted`/`reloadsApplied` counters, completion callbacks and `waitFor` polling.
 * `initTestCase` must bootstrap storage and open the writer once, before anything else. `init`
 * then empties the database and opens a fresh session before each test.
 */
#include "app/traffic/traffic_store.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include "app/fixtures/app_test_main.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"
#include "persistence/capture_store.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/shared_storage.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Builds a completed GET row with status 200 whose path ends in its seq, so rows stay
// distinguishable; the host fills both host fields, so a search on the host text matches.
Transaction makeRow(const std::string& sessionID, int64_t seq,
                    const std::string& host = "example.test") {
  Transaction row(makeUUID(), sessionID, seq, currentTime(), "http", "GET", host, host,
                  "/item/" + std::to_string(seq), "1.1", "127.0.0.1");
  row.requestHeaders = {{"Host", host}, {"Accept", "application/json"}};
  row.state = Transaction::State::completed;
  row.statusCode = 200;
  return row;
}

// A BodyRef carrying only a file name, enough to probe which names `storedBody` accepts.
BodyRef bodyNamed(const std::string& name) {
  BodyRef ref;
  ref.fileName = name;
  return ref;
}

}  // namespace

class TrafficStoreTest : public QObject {
  Q_OBJECT

 private:
  // Opened once in `initTestCase` and shared by all tests; `init` clears it before each one.
  std::unique_ptr<CaptureStore> writer_;
  std::string session_;

  void addRows(int count, const std::string& host = "example.test") {
    std::vector<Transaction> rows;
    // Numbering continues after the seq of the last row that `fetchAll(1)` returns, or starts at 1
    // on an empty database; for example, `addRows(2, "alpha.test")` then `addRows(1, "beta.test")`
    // gives seqs 1, 2 and 3.
    int64_t first = writer_->fetchAll(1).empty() ? 1 : writer_->fetchAll(1).back().seq + 1;
    for (int i = 0; i < count; ++i) rows.push_back(makeRow(session_, first + i, host));
    writer_->save(rows, true);
  }

  // Blocks until the reload's completion callback has run, so assertions that follow see the
  // reloaded state.
  static void reloadAndWait(TrafficStore& store) {
    bool done = false;
    store.reload([&] { done = true; });
    QVERIFY(waitFor([&] { return done; }));
  }

 private slots:
  void initTestCase() {
    // Storage must be set up before any `CaptureStore` or `TrafficStore` opens the database.
    QVERIFY(MacStorage::bootstrap().has_value());
    writer_ = CaptureStore::open(CaptureStore::Role::writer);
  }

  // Every test starts with an empty database and one open session.
  void init() {
    // Emptying the database keeps row counts and seq numbering independent of earlier tests.
    writer_->clearAll();
    session_ = makeUUID();
    writer_->startSession({session_, currentTime(), std::nullopt, std::nullopt});
  }

  void startLoadsTheNewestRowsOldestFirstAndRecordsTheMilestoneOnce() {
    // Removing the milestone first means only this test's start can have set it at the check
    // below.
    userDefaults()->remove("telemetry.once.firstTransactionCaptured");
    addRows(3);
    // With a limit of 2 and three stored rows, the store keeps the newest two (seq 2 and 3) and
    // lists them oldest first.
    TrafficStore store(TrafficStore::Options{.limit = 2});
    QSignalSpy changed(&store, &TrafficStore::transactionsChanged);
    store.start();
    QVERIFY(store.hasStore());
    QVERIFY(store.isObserving());
    QVERIFY(waitFor([&] { return changed.count() == 1; }));
    QCOMPARE(store.transactions().size(), size_t(2));
    QCOMPARE(store.transactions()[0].seq, 2);
    QCOMPARE(store.transactions()[1].seq, 3);
    QVERIFY(userDefaults()->value("telemetry.once.firstTransactionCaptured").toBool());
    QCOMPARE(store.sessions().size(), size_t(1));
    // A re-read that finds nothing new changes nothing.
    reloadAndWait(store);
    // The count is still 1 because the re-read returned the same rows and emitted nothing.
    QCOMPARE(changed.count(), 1);
    store.stop();
    QVERIFY(!store.isObserving());
  }

  void aBurstOfNotificationsCostsOneReload() {
    TrafficStore store;
    store.start();
    QVERIFY(waitFor([&] { return store.reloadsStarted() == 1; }));
    QSignalSpy reloaded(&store, &TrafficStore::reloaded);
    QVERIFY(waitFor([&] { return reloaded.count() == 1; }));
    addRows(1);
    // Ten announcements in a row lead to just one more reload; the 500 ms wait below shows that no
    // third one was queued behind it.
    for (int i = 0; i < 10; ++i) DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return store.reloadsStarted() == 2; }));
    QVERIFY(waitFor([&] { return store.transactions().size() == 1; }));
    QTest::qWait(500);
    QCOMPARE(store.reloadsStarted(), 2);
    // After the reload has begun, the next notification schedules one more.
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return store.reloadsStarted() == 3; }));
    store.stop();
    // After stop, announcements are ignored, so the started count stays at 3.
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QTest::qWait(500);
    QCOMPARE(store.reloadsStarted(), 3);
  }

  // Traffic announced faster than a read of the full model takes: one read runs at a time, and
  // each lands, so the rows keep arriving while the announcements go on (a read overtaken by the
  // next would never land, and the reads would pile up on the workers).
  void trafficAnnouncedFasterThanAReadTakesStillArrives() {
    addRows(5000);
    // A 1 ms reload delay means announcements arrive far faster than a 5000-row read finishes.
    TrafficStore store(TrafficStore::Options{.reloadDelay = std::chrono::milliseconds(1)});
    store.start();
    QVERIFY(waitFor([&] { return store.transactions().size() == 5000; }));
    int64_t shown = store.transactions().back().seq;
    int64_t written = shown;
    int mostReading = 0;
    QElapsedTimer clock;
    clock.start();
    // Writes and announces one row per millisecond until the newest shown seq moves, giving up
    // after 30 seconds.
    while (store.transactions().back().seq == shown && clock.elapsed() < 30000) {
      writer_->save({makeRow(session_, ++written)}, false);
      DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
      QTest::qWait(1);
      // Started minus applied is the number of reads in flight; the test expects it never to
      // exceed one.
      mostReading = std::max(mostReading, store.reloadsStarted() - store.reloadsApplied());
    }
    QVERIFY2(store.transactions().back().seq > shown,
             qPrintable(QString("%1 reads started, %2 landed")
                            .arg(store.reloadsStarted())
                            .arg(store.reloadsApplied())));
    QCOMPARE(mostReading, 1);
    // Once the announcements stop, the last row arrives too.
    QVERIFY(waitFor([&] { return store.transactions().back().seq == written; }));
    // The row count stays at 5000 although more rows were written, because the store keeps only
    // that many.
    QCOMPARE(store.transactions().size(), size_t(5000));
    store.stop();
  }

  // A reload asked for while a read runs answers only after a read that began after it.
  void aReloadDuringAReadAnswersWithNewerRows() {
    // 2000 rows keep the first read busy long enough for `isReading` to be true right after start.
    addRows(2000);
    TrafficStore store;
    store.start();
    QVERIFY(store.isReading());
    QSignalSpy reloaded(&store, &TrafficStore::reloaded);
    addRows(1);
    int landedBefore = -1;
    // Records how many `reloaded` signals fired before the callback: 2 means the first read
    // landed, then a second read that includes the extra row.
    store.reload([&] { landedBefore = int(reloaded.count()); });
    QVERIFY(waitFor([&] { return landedBefore >= 0; }));
    QCOMPARE(landedBefore, 2);
    QCOMPARE(store.transactions().size(), size_t(2001));
    QCOMPARE(store.reloadsStarted(), 2);
    store.stop();
  }

  // A restart that cannot open the database while a read runs, with another read asked for: the
  // running read lands, and the reloads asked for answer without reading a database that is not
  // there.
  void aRestartWithoutADatabaseDuringAReadReadsNoFurther() {
    addRows(2000);
    TrafficStore store;
    store.start();
    QVERIFY(store.isReading());
    store.reload();
    auto root = SharedStorage::currentRoot();
    // With no root, the next `start` cannot open the database; the root is restored straight after
    // so later tests still find it.
    SharedStorage::setRoot(std::nullopt);
    store.start();
    SharedStorage::setRoot(root);
    QVERIFY(!store.hasStore());
    bool answered = false;
    store.reload([&] { answered = true; });
    QVERIFY(waitFor([&] { return answered && !store.isReading(); }));
    // Only the first read ever started: neither the reload asked for before the restart nor the
    // one after it read anything.
    QCOMPARE(store.reloadsStarted(), 1);
    QCOMPARE(store.transactions().size(), size_t(2000));
    store.stop();
  }

  void searchWaitsForAPauseInTypingAndDropsStaleResults() {
    addRows(2, "alpha.test");
    addRows(1, "beta.test");
    // A 300 ms search delay lets the three quick updates below collapse into one search for "alp",
    // which matches the two alpha.test rows.
    TrafficStore store(TrafficStore::Options{.searchDelay = std::chrono::milliseconds(300)});
    store.start();
    QVERIFY(waitFor([&] { return store.transactions().size() == 3; }));
    QSignalSpy hits(&store, &TrafficStore::searchHitsChanged);
    store.updateSearch("a");
    store.updateSearch("al");
    store.updateSearch("alp");
    QCOMPARE(store.searchQuery(), "alp");
    QVERIFY(waitFor([&] { return store.searchHits().size() == 2; }));
    QCOMPARE(hits.count(), 1);
    // Spaces and tabs are trimmed; an equal trimmed text changes nothing.
    store.updateSearch(" alp\t");
    QCOMPARE(store.searchQuery(), "alp");
    // One character clears the hits at once.
    store.updateSearch("b");
    QVERIFY(store.searchHits().empty());
    // "beta" is replaced before its delay ends, so the hits that arrive are the two alpha rows,
    // not the beta row.
    store.updateSearch("beta");
    store.updateSearch("alpha");
    QVERIFY(waitFor([&] { return store.searchHits().size() == 2; }));
    // Only spaces and tabs are trimmed, so the trailing newline stays in the query.
    store.updateSearch("beta\n");
    QCOMPARE(store.searchQuery(), "beta\n");
    store.stop();
  }

  void deletingASessionDropsItsRowsAtOnce() {
    addRows(2);
    std::string other = makeUUID();
    writer_->startSession({other, currentTime(), std::nullopt, std::nullopt});
    writer_->save({makeRow(other, 1, "other.test")}, true);
    TrafficStore store;
    store.start();
    QVERIFY(waitFor([&] { return store.transactions().size() == 3; }));
    // The rows go without a reload, so the count is checked right away with no wait.
    store.deleteSession(other);
    QCOMPARE(store.transactions().size(), size_t(2));
    for (const auto& summary : store.sessions()) QVERIFY(summary.session.id != other);
    // The new name shows in `sessions()` at once, also without a reload.
    store.renameSession(session_, "Morning");
    QCOMPARE(store.sessions().size(), size_t(1));
    QCOMPARE(store.sessions().front().session.name, std::optional<std::string>("Morning"));
    QCOMPARE(store.sessionTransactions(session_).size(), size_t(2));
    store.stop();
  }

  void storedBodiesAreReadOnlyByPlainNames() {
    auto bodies = AppTestEnvironment::sharedDirectory() / "bodies";
    writeTextFile(bodies / "plain-req", "hello");
    writeTextFile(AppTestEnvironment::sharedDirectory() / "outside", "secret");
    TrafficStore store;
    // Before start the store has no directory to read from, so even an existing body gives
    // nothing.
    QVERIFY(!store.storedBody(bodyNamed("plain-req")).has_value());  // not started
    store.start();
    QCOMPARE(store.storedBody(bodyNamed("plain-req")), std::optional<std::string>("hello"));
    // Parent references, absolute paths, empty names and nested names are all refused.
    for (const char* name : {"../outside", "/etc/passwd", "..", "", "a/b"}) {
      QVERIFY2(!store.storedBody(bodyNamed(name)).has_value(), name);
    }
    // An 11-byte name with a NUL inside is refused, even though the text before the NUL names an
    // existing file.
    std::string withNul("plain-req\0x", 11);
    QVERIFY(!store.storedBody(bodyNamed(withNul)).has_value());
    store.stop();
  }

  void withoutASharedDirectoryEverythingIsEmpty() {
    auto root = SharedStorage::currentRoot();
    SharedStorage::setRoot(std::nullopt);
    TrafficStore store;
    store.start();
    SharedStorage::setRoot(root);
    QVERIFY(!store.hasStore());
    QVERIFY(store.transactions().empty());
    store.updateSearch("anything");
    // Waits well past a search delay; with no store, the hits still stay empty.
    QTest::qWait(400);
    QVERIFY(store.searchHits().empty());
    QVERIFY(store.sessionTransactions("x").empty());
    store.stop();
  }

 private:
  // Creates any missing parent directories, then writes the bytes in binary mode.
  static void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
};

WIRELARK_APP_TEST_MAIN(TrafficStoreTest)
#include "traffic_store_test.moc"
