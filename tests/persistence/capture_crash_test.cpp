#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "persistence/body_writer.h"
#include "persistence/capture_store.h"
#include "persistence_support.h"
#include "support/child_process.h"

namespace wirelark {
namespace {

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
      auto t = testing::makeTransaction(rowID(batch, row), "CRASH", batch * rowsPerBatch + row + 1);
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
}

}  // namespace
}  // namespace wirelark
