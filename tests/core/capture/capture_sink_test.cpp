/*
 * Exercises CaptureSink against a real capture store. Each test builds a sink through the fixture,
 * submits rows from makeRow, then either polls the sink's own timer with eventually or forces a
 * write with flushNow. It then checks what a separate reader handle finds in the database and in
 * the bodies directory. Refusals are staged with SQL triggers that abort inserts into txn. A
 * second fixture mounts a small tmpfs and fills it, so the disk is full for real. The fixture's
 * notification counter shows when readers were told of a change.
 */
#include "core/capture/capture_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "core/capture/capture_test_support.h"
#include "persistence/body_writer.h"
#include "shared/base/diag_log.h"
#include "shared/base/unique_fd.h"
#include "shared/base/uuid.h"

namespace wirelark {
namespace {

using testing::CaptureStoreTest;
using testing::eventually;
using testing::makeRow;
using namespace std::chrono_literals;

// Adds nothing to CaptureStoreTest; each test below gets a fresh writer store, a lazily opened
// reader and a counter of change posts from it.
class CaptureSinkTest : public CaptureStoreTest {};

TEST_F(CaptureSinkTest, StartsItsSessionAndWritesOnItsOwnTimer) {
  auto sink = makeSink();
  auto sessions = reader().fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, sink->sessionID());
  // endedAt is empty: the session is recorded as open as soon as the sink is constructed, before
  // any row exists.
  EXPECT_FALSE(sessions[0].endedAt);
  EXPECT_EQ(sink->bodiesDir(), bodies());
  // The cap the sink reports when Options leaves it unchanged; later tests pass it to BodyWriter
  // so files follow the same limit.
  EXPECT_EQ(sink->bodyCap(), 5242880);

  // For a fresh sink the first number handed out is 1, as the threaded test below also checks.
  auto row = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(row);
  // Nobody asks for a flush: the 250 ms timer writes it and tells the window.
  ASSERT_TRUE(eventually([&] { return reader().fetch(row.id).has_value(); }));
  EXPECT_TRUE(eventually([&] { return changeNotifications() >= 1; }));
}

TEST_F(CaptureSinkTest, QuietIntervalsWriteNothingAndPostNothing) {
  auto sink = makeSink();
  // 800 ms spans several 250 ms timer ticks, so a tick that posted or wrote with nothing pending
  // would show in the count.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(changeNotifications(), 0);
  // An explicit flush with nothing pending is just as quiet: no notification and no rows.
  sink->flushNow();
  EXPECT_EQ(changeNotifications(), 0);
  EXPECT_TRUE(reader().fetchAll(10).empty());
}

TEST_F(CaptureSinkTest, VersionsOfOneRowCollapseIntoTheLastOne) {
  auto sink = makeSink();
  auto row = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(row);
  // The same row, same id, is changed and submitted again before any flush, so both versions are
  // pending at once.
  row.statusCode = 204;
  row.state = Transaction::State::completed;
  row.endedAt = currentTime();
  sink->submit(row);
  // The flush keeps only the later version, so writtenCount is 1, not 2, and the stored status is
  // 204.
  sink->flushNow();
  EXPECT_EQ(sink->writtenCount(), 1u) << "the first version was never written";
  auto rows = reader().fetchAll(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statusCode, 204);
  EXPECT_EQ(rows[0].state, Transaction::State::completed);
}

TEST_F(CaptureSinkTest, AnActiveVersionComingAfterTheFinalOneDoesNotUndoIt) {
  // Final versions travel behind their body files, active ones straight to the sink.
  auto sink = makeSink();
  auto active = makeRow(sink->sessionID(), sink->nextSeq());
  auto ended = active;
  ended.statusCode = 200;
  ended.state = Transaction::State::completed;
  ended.endedAt = currentTime();
  // The completed version is submitted first and the active one second; the sink must keep
  // completed and 200 rather than let the later, active submission overwrite it.
  sink->submit(ended);
  sink->submit(active);
  sink->flushNow();
  auto rows = reader().fetchAll(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, Transaction::State::completed);
  EXPECT_EQ(rows[0].statusCode, 200);
}

TEST_F(CaptureSinkTest, SequenceNumbersAreUniqueAcrossThreadsWithoutWaiting) {
  auto sink = makeSink();
  constexpr int threads = 4, perThread = 5000;
  std::vector<std::vector<int64_t>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each worker pushes only into its own seen[t], so the vectors need no lock; nextSeq is the
      // only thing shared between the threads.
      for (int i = 0; i < perThread; ++i) seen[t].push_back(sink->nextSeq());
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<int64_t> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // 20000 distinct values whose smallest is 1 and largest is 20000 can only be exactly 1..20000,
  // with no gap and no repeat.
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), threads * perThread);
}

TEST_F(CaptureSinkTest, RetentionDeletesTheOldestRowAndItsBodyFiles) {
  CaptureSink::Options options;
  // A limit of 50 against the 51 rows below: after the flush exactly one row, the oldest, must be
  // gone.
  options.maxTransactions = 50;
  auto sink = makeSink(options);
  std::vector<Transaction> rows;
  for (int i = 0; i < 51; ++i) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    // Each row gets a real body file named from its id and the "res" suffix, so the deletion can
    // be checked on disk.
    BodyWriter body(sink->bodiesDir(), row.id, "res", sink->bodyCap());
    body.append("payload " + std::to_string(i));
    row.responseBody = body.finish(std::nullopt, std::string("text/plain"));
    row.state = Transaction::State::completed;
    rows.push_back(row);
    sink->submit(row);
  }
  sink->flushNow();
  EXPECT_EQ(reader().fetchAll(100).size(), 50u);
  // rows[0] has seq 1, the oldest; rows[1] is the oldest row that is kept.
  EXPECT_FALSE(reader().fetch(rows[0].id));
  EXPECT_TRUE(reader().fetch(rows[1].id));
  auto files = bodyFileNames();
  EXPECT_EQ(files.size(), 50u);
  // The deleted row's body file must be gone too, leaving the 50 files of the kept rows.
  EXPECT_EQ(std::count(files.begin(), files.end(), rows[0].id + ".res"), 0);
}

TEST_F(CaptureSinkTest, BodyTextIsIndexedOnlyWhileTheCapIsAboveZero) {
  auto sink = makeSink();
  auto save = [&](const std::string& word, const std::string& pathWord) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    // The writer is given 1024 directly rather than sink->bodyCap(), so both bodies are built
    // alike and only the sink's cap differs between the two saves.
    BodyWriter body(sink->bodiesDir(), row.id, "res", 1024);
    body.append("the body says " + word);
    row.responseBody = body.finish(std::nullopt, std::string("text/plain"));
    row.path = "/" + pathWord;
    row.state = Transaction::State::completed;
    sink->submit(row);
    // Each save flushes at once, so the first row is indexed before the cap changes.
    sink->flushNow();
    return row.id;
  };
  auto indexed = save("zebra", "firstrow");
  // A cap of 0 stops body indexing for rows flushed from now on; the row already flushed keeps its
  // indexed text.
  sink->setBodyCap(0);
  auto unindexed = save("giraffe", "secondrow");
  EXPECT_EQ(reader().search("zebra").count(indexed), 1u);
  EXPECT_TRUE(reader().search("giraffe").empty());
  // The row itself is still found by its URL.
  EXPECT_EQ(reader().search("secondrow").count(unindexed), 1u);
}

TEST_F(CaptureSinkTest, KeptBodyBytesBeyondTheBudgetAreLetGo) {
  CaptureSink::Options options;
  // An hour-long interval means only the flushNow below writes, so both rows reach one flush
  // together.
  options.flushInterval = std::chrono::hours(1);
  options.maxHeldBodyBytes = 40;
  auto sink = makeSink(options);
  auto submitWithKeptBody = [&](const std::string& text) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    row.responseBody = BodyRef{row.id + ".res", static_cast<int64_t>(text.size()), std::nullopt,
                               false, std::string("text/plain")};
    row.state = Transaction::State::completed;
    // No file behind the reference: only kept bytes can be indexed.
    sink->submit(row, std::nullopt, text);
    return row.id;
  };
  // 13 bytes, within the 40-byte budget; the next text is 47 bytes, over the budget even on its
  // own, so its kept bytes are let go.
  auto within = submitWithKeptBody("firstkeptword");
  auto beyond = submitWithKeptBody("secondkeptword beyond the budget of forty bytes");
  sink->flushNow();
  EXPECT_EQ(reader().search("firstkeptword").count(within), 1u);
  EXPECT_TRUE(reader().search("secondkeptword").empty());
  // The row over budget is still stored; only its body words are missing from the index.
  EXPECT_TRUE(reader().fetch(beyond));
}

TEST_F(CaptureSinkTest, ARefusedBatchIsKeptTriedAgainAndSaidOnceUntilItIsSaved) {
  // The trigger aborts any insert whose host is 'refused.test', so the store refuses just the rows
  // built for that host until the trigger is dropped.
  store->dbWriter().write([](Connection& db) {
    db.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON txn WHEN NEW.host = 'refused.test' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  // Cleared so that the counts below see only the lines this test causes.
  DiagLog::clear();
  auto countInLog = [](const std::string& text) {
    std::string log = DiagLog::read();
    size_t count = 0;
    // Each search starts one past the last hit, so every occurrence is counted, overlapping ones
    // included.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  CaptureSink::Options options;
  // A 20 ms timer and a 200 ms retry ceiling let several backed-off retries happen well within
  // eventually's 20 s limit.
  options.flushInterval = 20ms;
  options.maxRetryInterval = 200ms;
  auto sink = makeSink(options);
  // Only this row carries the refused host; the good row below uses the default example.test.
  auto bad = makeRow(sink->sessionID(), sink->nextSeq(), "refused.test");
  BodyWriter body(sink->bodiesDir(), bad.id, "res", 1024);
  body.append("kept while the store refuses");
  bad.responseBody = body.finish(std::nullopt, std::string("text/plain"));
  auto good = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(bad);
  sink->submit(good);
  // Both rows go in one batch, so the aborted insert of one takes the other with it.
  sink->flushNow();
  // One batch, one transaction: neither row is written, and the window is still told.
  EXPECT_TRUE(reader().fetchAll(10).empty());
  EXPECT_TRUE(eventually([&] { return changeNotifications() >= 1; }));
  ASSERT_TRUE(sink->saveProblem());
  EXPECT_NE(sink->saveProblem()->find("refused"), std::string::npos) << *sink->saveProblem();

  // The timer tries again, backing off, and says nothing more while the store keeps refusing.
  ASSERT_TRUE(eventually([&] { return sink->failedFlushCount() >= 4; }));
  EXPECT_TRUE(reader().fetchAll(10).empty());
  EXPECT_EQ(countInLog("capture is not being saved: refused"), 1u);
  // Both rows, the refused one and the one refused with it, are still held; nothing was dropped
  // while the store refused.
  EXPECT_EQ(sink->pendingCount(), 2u);

  // The store takes rows again: both are saved without being submitted again, body and all.
  store->dbWriter().write([](Connection& db) { db.execute("DROP TRIGGER refuse"); });
  ASSERT_TRUE(eventually([&] { return reader().fetchAll(10).size() == 2u; }));
  EXPECT_FALSE(sink->saveProblem());
  // The body reference survives the retries unchanged, and its file, made before the refusals, is
  // still the only one in the directory.
  EXPECT_EQ(reader().fetch(bad.id)->responseBody, bad.responseBody);
  EXPECT_EQ(bodyFileNames(), std::vector<std::string>{bad.id + ".res"});
  EXPECT_EQ(countInLog("capture is not being saved"), 1u);
  EXPECT_EQ(countInLog("capture is being saved again"), 1u);
}

TEST_F(CaptureSinkTest, RowsARefusingStoreMakesWaitPastTheRetentionAreGivenUpWithTheirFiles) {
  store->dbWriter().write([](Connection& db) {
    // This trigger has no condition: every insert is refused, so no flush can write anything.
    db.execute("CREATE TRIGGER refuse BEFORE INSERT ON txn BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);
  // A retention of 20 against 60 submitted rows means 40 must be given up while they wait.
  options.maxTransactions = 20;
  auto sink = makeSink(options);
  std::vector<Transaction> rows;
  for (int i = 0; i < 60; ++i) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    BodyWriter body(sink->bodiesDir(), row.id, "req", 1024);
    body.append("x");
    row.requestBody = body.finish(std::nullopt, std::nullopt);
    row.state = Transaction::State::completed;
    rows.push_back(row);
    sink->submit(row);
    if (i % 10 == 9) sink->flushNow();  // each refused
  }
  // Held rows stay within the retention even though none could be written.
  EXPECT_LE(sink->pendingCount(), 20u);
  // 60 files were created; the 40 belonging to given-up rows are deleted and the 20 kept rows'
  // files remain.
  EXPECT_EQ(bodyFileNames().size(), 20u) << "the given-up rows' files are deleted";

  store->dbWriter().write([](Connection& db) { db.execute("DROP TRIGGER refuse"); });
  sink->flushNow();
  auto stored = reader().fetchAll(100);
  ASSERT_EQ(stored.size(), 20u) << "every row that fitted the retention is saved";
  // The kept rows are the newest: with numbering from 1, they are seq 41 to 60.
  EXPECT_EQ(stored.front().seq, 41);
  EXPECT_EQ(stored.back().seq, 60);
  EXPECT_EQ(bodyFileNames().size(), 20u);
}

TEST_F(CaptureSinkTest, AStopWhileTheStoreRefusesLeavesNoFileOfTheRowsItGaveUp) {
  store->dbWriter().write([](Connection& db) {
    // Every insert is refused, so the stop cannot save the pending row and gives it up.
    db.execute("CREATE TRIGGER refuse BEFORE INSERT ON txn BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);
  auto sink = makeSink(options);
  auto row = makeRow(sink->sessionID(), sink->nextSeq());
  BodyWriter body(sink->bodiesDir(), row.id, "req", 1024);
  body.append("x");
  row.requestBody = body.finish(std::nullopt, std::nullopt);
  sink->submit(row);
  // Stop drops the unsavable row and deletes its request body file, leaving both the directory and
  // the table empty.
  sink->stop();
  EXPECT_TRUE(bodyFileNames().empty());
  EXPECT_TRUE(reader().fetchAll(10).empty());
}

TEST_F(CaptureSinkTest, ClearStartsTheSameSessionAgainAndNumberingGoesOn) {
  auto sink = makeSink();
  auto row = makeRow(sink->sessionID(), sink->nextSeq());
  BodyWriter body(sink->bodiesDir(), row.id, "req", 1024);
  body.append("bytes");
  row.requestBody = body.finish(std::nullopt, std::nullopt);
  sink->submit(row);
  sink->flushNow();
  // The first session start time, compared with the restarted one below.
  auto before = reader().fetchSessions().at(0).startedAt;
  // The pause makes the restarted session's startedAt measurably later than the first.
  std::this_thread::sleep_for(20ms);

  // Clear deletes the rows and body files and starts the same session id again, with a new start
  // time.
  sink->clear();
  EXPECT_TRUE(reader().fetchAll(10).empty());
  EXPECT_TRUE(bodyFileNames().empty());
  auto sessions = reader().fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, sink->sessionID());
  EXPECT_GT(sessions[0].startedAt, before);
  // Numbering goes on: seq 1 was used before the clear, so the next is 2.
  EXPECT_EQ(sink->nextSeq(), 2);
}

// With no rows to write, the stop still tells readers: the session's end is news to a list of
// sessions.
TEST_F(CaptureSinkTest, StopWritesWhatIsPendingEndsTheSessionAndIgnoresLaterRows) {
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);  // only stop() writes
  auto sink = makeSink(options);
  auto first = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(first);
  // Stop writes the pending first row and records the session's end.
  sink->stop();
  EXPECT_TRUE(reader().fetch(first.id));
  EXPECT_TRUE(reader().fetchSessions().at(0).endedAt);

  // nextSeq still hands out a number after stop, but the row submitted now is dropped: not pending
  // and never written, even after a flush and a second stop.
  auto late = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(late);
  sink->flushNow();
  // A second stop is allowed; it writes nothing and leaves nothing pending.
  sink->stop();
  EXPECT_FALSE(reader().fetch(late.id));
  EXPECT_EQ(sink->pendingCount(), 0u);
}

TEST_F(CaptureSinkTest, RowsStillActiveWhenTheSessionEndsAreRecordedAsFailed) {
  auto sink = makeSink();
  auto written = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(written);
  // written is already stored as active, so the stop has to rewrite a stored row, not only pending
  // ones.
  sink->flushNow();
  auto pending = makeRow(sink->sessionID(), sink->nextSeq());
  sink->submit(pending);
  auto finished = makeRow(sink->sessionID(), sink->nextSeq());
  finished.state = Transaction::State::completed;
  finished.endedAt = currentTime();
  // Only this row is final when the stop comes; it must keep its completed state.
  sink->submit(finished);
  sink->stop();

  // Both the row already written and the one still pending end as failed, with the sink's
  // stoppedWhileActive detail and an end time.
  for (const auto& id : {written.id, pending.id}) {
    auto row = reader().fetch(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, Transaction::State::failed);
    EXPECT_EQ(row->stateDetail, CaptureSink::stoppedWhileActive);
    EXPECT_TRUE(row->endedAt);
  }
  EXPECT_EQ(reader().fetch(finished.id)->state, Transaction::State::completed);
  EXPECT_FALSE(reader().fetch(finished.id)->stateDetail);
}

TEST_F(CaptureSinkTest, OversizedBatchesSkipBodyIndexingAndReportTheBacklog) {
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);
  // At most 10 rows are body-indexed per flush; 2 calm flushes in a row are needed before the
  // level comes down.
  options.maxIndexedRowsPerFlush = 10;
  options.calmFlushesToRecover = 2;
  auto sink = makeSink(options);
  std::vector<MemoryGuard::Level> told;
  std::mutex toldLock;
  // The handler may be called off the test thread, so its list is guarded by toldLock.
  sink->setBacklogHandler([&](MemoryGuard::Level level) {
    std::lock_guard guard(toldLock);
    told.push_back(level);
  });

  auto submitBatch = [&](int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      auto row = makeRow(sink->sessionID(), sink->nextSeq());
      BodyWriter body(sink->bodiesDir(), row.id, "res", 1024);
      body.append("backlogword");
      row.responseBody = body.finish(std::nullopt, std::string("text/plain"));
      row.state = Transaction::State::completed;
      ids.push_back(row.id);
      sink->submit(row);
    }
    sink->flushNow();
    return ids;
  };
  // 25 rows in one flush, over the cap of 10: the 10 newest (indices 15 to 24) are indexed, 15
  // count as unindexed, and the level rises to warning.
  auto ids = submitBatch(25);
  auto hits = reader().search("backlogword");
  EXPECT_EQ(hits.size(), 10u);
  // The newest rows of the batch are the indexed ones.
  for (size_t i = 15; i < ids.size(); ++i) EXPECT_EQ(hits.count(ids[i]), 1u) << i;
  // All 25 rows are still stored; only their body indexing was skipped.
  EXPECT_EQ(reader().fetchAll(100).size(), 25u);
  EXPECT_EQ(sink->unindexedCount(), 15u);
  EXPECT_EQ(sink->backlogLevel(), MemoryGuard::Level::warning);

  // Calm flushes bring the level down only after a run of them.
  submitBatch(1);
  // One-row batches are within the cap: the first calm flush leaves the level at warning, the
  // second (calmFlushesToRecover = 2) brings it back to normal.
  EXPECT_EQ(sink->backlogLevel(), MemoryGuard::Level::warning);
  submitBatch(1);
  EXPECT_EQ(sink->backlogLevel(), MemoryGuard::Level::normal);
  // Held to the end of the test; no more handler calls are expected by now.
  std::lock_guard guard(toldLock);
  // The handler heard each change once and in order; flushes that kept the level told it nothing.
  EXPECT_EQ(told, (std::vector<MemoryGuard::Level>{MemoryGuard::Level::warning,
                                                   MemoryGuard::Level::normal}));
}

TEST_F(CaptureSinkTest, RowsTheRetentionWouldDeleteAreDroppedBeforeTheyAreWritten) {
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);
  // A retention of 40 against 200 rows; with the hour-long timer none are written until the final
  // flushNow.
  options.maxTransactions = 40;
  auto sink = makeSink(options);
  std::vector<Transaction> rows;
  for (int i = 0; i < 200; ++i) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    BodyWriter body(sink->bodiesDir(), row.id, "req", 1024);
    body.append("x");
    row.requestBody = body.finish(std::nullopt, std::nullopt);
    rows.push_back(row);
    sink->submit(row);
    // Never more than the retention and its slack wait in memory.
    ASSERT_LE(sink->pendingCount(), 50u);
  }
  // Rows were dropped while submitting, before any flush wrote them.
  EXPECT_GT(sink->droppedCount(), 0u);
  sink->flushNow();
  // Behind, but nothing the user would see is lost: the level stays below critical, which only
  // shedding bodies reaches.
  EXPECT_EQ(sink->backlogLevel(), MemoryGuard::Level::warning);
  // Every row is accounted for: written, or dropped unwritten.
  EXPECT_EQ(sink->writtenCount() + sink->droppedCount(), 200u);
  auto stored = reader().fetchAll(1000);
  ASSERT_EQ(stored.size(), 40u);
  // The survivors are the newest 40: 200 − 40 + 1 = 161 up to 200.
  EXPECT_EQ(stored.front().seq, 161);
  EXPECT_EQ(stored.back().seq, 200);
  // Dropped rows took their body files with them.
  EXPECT_EQ(bodyFileNames().size(), 40u);
}

TEST_F(CaptureSinkTest, HeldBodiesAreWrittenOnlyForTheRowsKeptAndWithinTheirBound) {
  CaptureSink::Options options;
  options.flushInterval = std::chrono::hours(1);
  options.maxTransactions = 40;
  auto sink = makeSink(options);
  // Every file created in the bodies directory is counted, whether deleted later or not.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), sink->bodiesDir().c_str(), IN_CREATE), 0);
  std::vector<Transaction> rows;
  for (int i = 0; i < 200; ++i) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    // The writer is given the sink's body-file writer; holdable() must then be true for these
    // small bodies, so they can be kept in memory.
    BodyWriter body(sink->bodiesDir(), row.id, "res", sink->bodyCap(), &sink->bodyFiles());
    body.append("answer " + std::to_string(i));
    ASSERT_TRUE(body.holdable());
    // Room in the sink's budget of unwritten bytes is reserved before the body is held; it comes
    // back when the row is flushed or dropped, so the count reads 0 at the end.
    ASSERT_TRUE(sink->reserveHeldBody(body.collectedBytes()));
    std::string held;
    // finishHeld moves the collected bytes into held and returns the reference the row will carry.
    row.responseBody = body.finishHeld(std::nullopt, std::string("text/plain"), held);
    row.state = Transaction::State::completed;
    rows.push_back(row);
    // Held bytes go in as the fourth argument, so the sink writes the file only for a row it
    // keeps.
    sink->submit(row, std::nullopt, std::nullopt, std::move(held));
  }
  sink->flushNow();
  auto stored = reader().fetchAll(1000);
  ASSERT_EQ(stored.size(), 40u);
  for (const auto& row : stored) {
    ASSERT_TRUE(row.responseBody);
    std::ifstream file(sink->bodiesDir() / row.responseBody->fileName, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // seq starts at 1 while i starts at 0, so the row with seq N holds "answer N-1".
    EXPECT_EQ(text, "answer " + std::to_string(row.seq - 1)) << row.seq;
    EXPECT_EQ(row.responseBody->storedSize, static_cast<int64_t>(text.size()));
  }
  int created = 0;
  char events[64 * 1024];
  // Reads until the non-blocking descriptor has nothing left; one read may return many events.
  for (ssize_t got; (got = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_CREATE) ++created;
      // Each event is a fixed header followed by len name bytes; stepping by both walks the packed
      // buffer.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // The 160 exchanges the retention drops never had a file: no write, no deletion.
  EXPECT_EQ(created, 40);
  EXPECT_EQ(sink->heldBodiesWritten(), 40u);
  // 200 bodies held: 40 written for the kept rows and 160 dropped with their rows, with no file
  // made for the dropped ones.
  EXPECT_EQ(sink->heldBodiesDropped(), 160u);
  EXPECT_EQ(sink->unwrittenBodyBytes(), 0u);

  // What waits in memory has its bound: past it, and for a body too large, no room is given, and
  // the room comes back once the rows are flushed.
  options.maxUnwrittenBodyBytes = 100;
  options.maxHeldBodySize = 60;
  auto bounded = makeSink(options);
  // 61 exceeds the 60-byte limit for one body; 60 fits; then 41 would bring the total to 101, over
  // 100, while 40 makes exactly 100.
  EXPECT_FALSE(bounded->reserveHeldBody(61));
  EXPECT_TRUE(bounded->reserveHeldBody(60));
  EXPECT_FALSE(bounded->reserveHeldBody(41));
  EXPECT_TRUE(bounded->reserveHeldBody(40));
  EXPECT_EQ(bounded->unwrittenBodyBytes(), 100u);
  auto row = makeRow(bounded->sessionID(), bounded->nextSeq());
  row.responseBody = BodyRef{row.id + ".res", 60, std::nullopt, false, std::nullopt};
  row.state = Transaction::State::completed;
  // 60 held bytes for a row whose reference names the file; flushing writes the file and returns
  // those 60 bytes, leaving the other reservation of 40.
  bounded->submit(row, std::nullopt, std::nullopt, std::string(60, 'x'));
  bounded->flushNow();
  EXPECT_EQ(bounded->unwrittenBodyBytes(), 40u);
  EXPECT_TRUE(std::filesystem::exists(bounded->bodiesDir() / (row.id + ".res")));
}

TEST_F(CaptureSinkTest, AFloodStretchesTheFlushIntervalSoFewerRowsAreWrittenOnlyToBeDeleted) {
  // Rows come far faster than the retention keeps them. At the usual interval the sink would
  // write up to `maxTransactions` rows every 50 ms, nearly all deleted by the next flush; stretched
  // to 400 ms it writes at most that many per 400 ms. The bound counts every flush the stretched
  // intervals allow (the first ones, 50 + 100 + 200 ms, included), so a slow machine, which
  // flushes less often, stays under it too.
  CaptureSink::Options options;
  options.flushInterval = 50ms;
  options.floodFlushInterval = 400ms;
  options.maxTransactions = 100;
  // Passed as is; the bound checked below depends only on the stretched interval and
  // maxTransactions.
  options.floodBatchShare = 4;
  auto sink = makeSink(options);
  constexpr auto flood = 2s;
  auto start = std::chrono::steady_clock::now();
  int64_t submitted = 0;
  // Submits as fast as it can for two seconds, far more rows than the retention of 100 keeps.
  while (std::chrono::steady_clock::now() < start + flood) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    row.state = Transaction::State::completed;
    sink->submit(row);
    ++submitted;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  uint64_t written = sink->writtenCount();
  // If elapsed is 2.0 s, 2000 / 400 = 5 full intervals, plus 3 shorter early flushes and 1 for a
  // partial interval, gives 9, so at most 900 rows may be written.
  uint64_t flushesAllowed = 3 + static_cast<uint64_t>(elapsed / options.floodFlushInterval) + 1;
  std::cout << submitted << " rows submitted, " << written << " written during the flood\n";
  EXPECT_LE(written, flushesAllowed * static_cast<uint64_t>(options.maxTransactions));
  // Nothing the user would see is lost: the newest rows are written in full once it ends.
  sink->flushNow();
  auto stored = reader().fetchAll(1000);
  ASSERT_EQ(stored.size(), 100u);
  // Every nextSeq call was followed by a submit, starting from 1, so the newest seq equals the
  // submit count and the oldest kept is 99 below it.
  EXPECT_EQ(stored.back().seq, submitted);
  EXPECT_EQ(stored.front().seq, submitted - 99);
}

// A shared root on a small file system of its own, which the test fills and empties again: a
// real full disk, for the database and the body files alike. Mounting one takes the privilege to
// (root, as on the project's machines); without it the tests are skipped.
class CaptureSinkFullDiskTest : public ::testing::Test {
 protected:
  // Mounting needs privilege; on failure the test is skipped with the errno text, and mounted_
  // stays false so TearDown does not unmount.
  void SetUp() override {
    disk_ = temp_.path() / "disk";
    std::filesystem::create_directory(disk_);
    // 4 MiB, readable only by the owner, is small enough to fill in a test.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
    // root_ is built only after the mount, so the shared root lies on the small file system.
    root_.emplace(disk_);
  }
  void TearDown() override {
    // The root is released before the unmount; MNT_DETACH lets the unmount go ahead even if
    // something still has the file system open.
    root_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Takes every byte the file system has left.
  void fill() {
    UniqueFd fd(::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    std::string chunk(65536, 'f');
    // Writes 64 KiB chunks until one falls short, then halves the chunk size down to 1 byte, so
    // the last scraps of free space are taken too.
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd.get(), chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
  }
  // Deleting the filler gives all that space back at once.
  void makeRoom() { std::filesystem::remove(disk_ / "filler"); }

  std::vector<std::string> bodyFileNames() const {
    std::vector<std::string> names;
    // Unlike the base fixture's version, this listing has no error_code, so a missing bodies
    // directory throws.
    for (const auto& entry : std::filesystem::directory_iterator(disk_ / "bodies")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  testing::TempDir temp_;
  std::filesystem::path disk_;
  bool mounted_ = false;
  std::optional<testing::ScopedSharedRoot> root_;
};

TEST_F(CaptureSinkFullDiskTest, AFullDiskHoldsTheRowsBackSaysSoOnceAndSavesThemWhenRoomReturns) {
  std::shared_ptr<CaptureStore> store = CaptureStore::open(CaptureStore::Role::writer);
  CaptureSink::Options options;
  options.flushInterval = 50ms;
  options.maxRetryInterval = 400ms;
  options.maxTransactions = 200;
  // This fixture has no makeSink, so the sink is built directly with a fresh session id.
  auto sink = std::make_shared<CaptureSink>(store, makeUUID(), options);
  // Exchanges whose bodies reached the disk before it filled; their rows come after.
  std::vector<Transaction> rows;
  for (int i = 0; i < 150; ++i) {
    auto row = makeRow(sink->sessionID(), sink->nextSeq());
    // A 3000-byte header and a body of over 2000 bytes make every row large.
    row.responseHeaders = {{"X-Padding", std::string(3000, 'h')}};
    BodyWriter body(sink->bodiesDir(), row.id, "res", 1 << 20);
    body.append("answer " + std::to_string(i) + std::string(2000, 'b'));
    row.responseBody = body.finish(std::nullopt, std::string("text/plain"));
    row.state = Transaction::State::completed;
    row.endedAt = currentTime();
    rows.push_back(row);
  }
  // The bodies are on disk before the disk is filled; only their rows are submitted afterwards.
  fill();
  for (const auto& row : rows) sink->submit(row);

  // Three failed flushes with a full disk; the 60 s limit leaves room for backed-off retries up to
  // 400 ms apart.
  ASSERT_TRUE(eventually([&] { return sink->failedFlushCount() >= 3; }, 60s));
  auto problem = sink->saveProblem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("full"), std::string::npos) << *problem;
  // All 150 rows are still held; none was given up while the disk was full.
  EXPECT_EQ(sink->pendingCount(), rows.size()) << "every row waits for the next try";

  makeRoom();
  auto reader = CaptureStore::open(CaptureStore::Role::reader);
  // After room returns, retries save every row without any of them being submitted again.
  ASSERT_TRUE(eventually([&] { return reader->fetchAll(1000).size() == rows.size(); }, 60s));
  EXPECT_TRUE(eventually([&] { return !sink->saveProblem(); }));
  sink->stop();

  auto stored = reader->fetchAll(1000);
  ASSERT_EQ(stored.size(), rows.size());
  std::vector<std::string> named;
  for (const auto& row : stored) {
    EXPECT_EQ(row.state, Transaction::State::completed);
    ASSERT_TRUE(row.responseBody);
    named.push_back(row.responseBody->fileName);
  }
  std::sort(named.begin(), named.end());
  // Stored references and files on disk match exactly, in both directions.
  EXPECT_EQ(bodyFileNames(), named) << "no file without its row, no row without its file";
  // The stop after saving still records the session's end.
  EXPECT_TRUE(reader->fetchSessions().at(0).endedAt);
}

}  // namespace
}  // namespace wirelark
