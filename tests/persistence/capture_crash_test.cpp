#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "persistence/body_writer.h"
#include "persistence/capture_store.h"
#include "persistence_support.h"
#include "support/child_process.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;

// When set, this test binary does not run tests: it becomes a capture writer that saves batches
// into the shared root named by the variable until it is killed, printing each batch's number
// once its commit returned.
constexpr const char* crashWriterVariable = "WIRELARK_TEST_CRASH_WRITER_ROOT";
constexpr int rowsPerBatch = 20;

std::string rowID(long batch, int row) {
  return "C" + std::to_string(batch) + "-" + std::to_string(row);
}

[[noreturn]] void runCrashWriter(const char* root) {
  SharedStorage::setRoot(std::filesystem::path(root));
  auto store = CaptureStore::open(CaptureStore::Role::writer);
  store->startSession({"CRASH", currentTime(), {}, {}});
  for (long batch = 0;; ++batch) {
    std::vector<Transaction> rows;
    for (int row = 0; row < rowsPerBatch; ++row) {
      // The first row of each batch is an exchange still under way.
      auto t = testing::makeTransaction(
          rowID(batch, row), "CRASH", batch * rowsPerBatch + row + 1,
          row == 0 ? Transaction::State::active : Transaction::State::completed);
      BodyWriter body(store->bodiesDirectory(), t.id, "res", 1 << 16);
      body.append(testing::gzip(R"({"batch":)" + std::to_string(batch) + "}"));
      t.responseBody = body.finish("gzip", "application/json");
      rows.push_back(std::move(t));
    }
    store->save(rows, true);
    store->retain(1'000'000);
    std::printf("%ld\n", batch);
    std::fflush(stdout);
  }
}

[[maybe_unused]] const bool crashWriterRan = [] {
  if (const char* root = std::getenv(crashWriterVariable)) runCrashWriter(root);
  return false;
}();

class CaptureCrashTest : public testing::CaptureRootTest {};

TEST_F(CaptureCrashTest, KilledWriterLeavesEveryCommittedRow) {
  CaptureStore::open(CaptureStore::Role::writer);  // the file exists before the child starts
  testing::ChildProcess::Options options;
  options.environment = {std::string(crashWriterVariable) + "=" + root().string()};
  testing::ChildProcess writer({testing::ChildProcess::self()}, options);

  auto committedBatches = [&] {
    const std::string& reported = writer.output();
    return static_cast<long>(std::count(reported.begin(), reported.end(), '\n'));
  };
  // Let it commit a good number of batches, then kill it while it keeps writing.
  writer.readUntil([&](const std::string&) { return committedBatches() >= 40; },
                   std::chrono::seconds(60));
  int status = writer.signalAndWait(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  writer.readUntil(nullptr, std::chrono::seconds(10));
  long batches = committedBatches();
  ASSERT_GE(batches, 40) << "the writer did not get going";

  auto store = CaptureStore::open(CaptureStore::Role::writer);
  EXPECT_EQ(
      store->dbWriter().read([](Connection& db) { return db.queryText("PRAGMA integrity_check"); }),
      "ok");
  store->dbWriter().write([](Connection& db) {
    db.execute("INSERT INTO txn_fts(txn_fts) VALUES ('integrity-check')");
  });
  auto rows = store->fetchAll(1'000'000);
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id);
  for (long batch = 0; batch < batches; ++batch) {
    for (int row = 0; row < rowsPerBatch; ++row) {
      ASSERT_TRUE(ids.count(rowID(batch, row))) << rowID(batch, row);
    }
  }
  // A batch is all or nothing: the one in flight when the writer died is whole or absent.
  EXPECT_EQ(rows.size() % rowsPerBatch, 0u);
  EXPECT_LE(rows.size(), static_cast<size_t>((batches + 1) * rowsPerBatch));
  EXPECT_EQ(store->search("batch").size(), rows.size());

  // The writer's reopen repaired what the kill left: the run is ended, nothing stays active, and
  // the files of the batch in flight went with it.
  ASSERT_TRUE(store->repairedAtOpen());
  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].endedAt);
  std::set<std::string> named;
  for (const auto& row : rows) {
    EXPECT_NE(row.state, Transaction::State::active) << row.id;
    if (row.state == Transaction::State::active) continue;
    ASSERT_TRUE(row.responseBody);
    named.insert(row.responseBody->fileName);
  }
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(bodies())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, named);
}

// What a killed writer leaves, written directly: an open session, rows still active whose files
// were not all written, and files written before their row was committed.
TEST_F(CaptureCrashTest, TheNextWriterEndsTheRunFailsItsActiveRowsAndRemovesOrphanFiles) {
  auto writeFile = [&](const std::string& name, const std::string& bytes) {
    BodyWriter body(bodies(), name.substr(0, name.find('.')), name.substr(name.find('.') + 1),
                    1 << 20);
    body.append(bytes);
    return *body.finish(std::nullopt, std::string("text/plain"));
  };
  // The writer that leaves it all behind; it stays open (capturing, as far as anyone can tell)
  // until it goes.
  auto live = CaptureStore::open(CaptureStore::Role::writer);
  {
    CaptureStore* store = live.get();
    store->startSession({"DONE", testing::at(1'600'000'000), testing::at(1'600'000'100), {}});
    store->startSession({"DEAD", testing::at(1'700'000'000), {}, {}});
    auto finished = testing::makeTransaction("finished", "DEAD", 1);
    finished.responseBody = writeFile("finished.res", "kept answer");
    // Active, its request file only partly written when the run died.
    auto partial = testing::makeTransaction("partial", "DEAD", 2, Transaction::State::active);
    partial.requestBody = writeFile("partial.req", "half");
    partial.requestBody->storedSize = 1000;
    partial.firstByteAt = testing::at(1'700'000'009);
    // Active, naming a file that never reached the disk.
    auto unwritten = testing::makeTransaction("unwritten", "DEAD", 3, Transaction::State::active);
    unwritten.responseBody = BodyRef{"unwritten.res", 10, std::nullopt, false, std::nullopt};
    auto older = testing::makeTransaction("older", "DONE", 1);
    store->save({finished, partial, unwritten, older}, true);
    writeFile("orphan.res", "its row was never committed");
  }
  auto sessionNamed = [](CaptureStore& store, const std::string& id) {
    for (auto& session : store.fetchSessions()) {
      if (session.id == id) return session;
    }
    ADD_FAILURE() << "no session " << id;
    return CaptureSession{};
  };

  // While another writer has the store open, nothing is repaired: its run may be live.
  auto second = CaptureStore::open(CaptureStore::Role::writer);
  EXPECT_FALSE(second->repairedAtOpen());
  EXPECT_FALSE(sessionNamed(*second, "DEAD").endedAt);
  EXPECT_TRUE(fs::exists(bodies() / "orphan.res"));
  second.reset();
  live.reset();

  auto store = CaptureStore::open(CaptureStore::Role::writer);
  ASSERT_TRUE(store->repairedAtOpen());
  EXPECT_EQ(*store->repairedAtOpen(), (CaptureStore::Repair{1, 2, 1}));
  // Ended at its last row's time: the finished row ended 0.25 s after its start at +1 s, the
  // partial one was last heard of at +9 s.
  EXPECT_EQ(sessionNamed(*store, "DEAD").endedAt, testing::at(1'700'000'009));
  EXPECT_EQ(sessionNamed(*store, "DONE").endedAt, testing::at(1'600'000'100));

  auto partial = store->fetch("partial");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->state, Transaction::State::failed);
  EXPECT_EQ(partial->stateDetail, CaptureStore::endedUnexpectedly);
  EXPECT_EQ(partial->endedAt, testing::at(1'700'000'009));
  ASSERT_TRUE(partial->requestBody);
  EXPECT_EQ(partial->requestBody->storedSize, 4);
  EXPECT_TRUE(partial->requestBody->truncated);
  auto unwritten = store->fetch("unwritten");
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(unwritten->state, Transaction::State::failed);
  EXPECT_FALSE(unwritten->responseBody) << "names a file that is not there";
  EXPECT_EQ(store->fetch("finished")->state, Transaction::State::completed);
  // The failed rows are found like any finished one.
  EXPECT_EQ(store->search("items").size(), 4u);

  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(bodies())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"finished.res", "partial.req"}));

  // Once repaired, a later open finds nothing left to do.
  store.reset();
  EXPECT_EQ(*CaptureStore::open(CaptureStore::Role::writer)->repairedAtOpen(),
            CaptureStore::Repair{});
}

}  // namespace
}  // namespace wirelark
