#include "persistence/sql/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A writer that commits back to back never pauses for a checkpoint to complete; the checkpointer
// makes it wait for one once the log is full, so the log stays near its bound instead of growing
// with everything written.
TEST(WALCheckpointerTest, LogStaysNearItsBoundWhileOneWriterCommitsBackToBack) {
  testing::TempDir dir;
  fs::path path = dir / "log.sqlite";
  Connection writer(path, Connection::Options{});
  configureWAL(writer);
  writer.execute("CREATE TABLE t (x BLOB)");

  WALCheckpointer::Options options;
  options.thresholdPages = 20;
  options.maxLogPages = 100;
  // Generous: a busy machine may be slow to run the checkpoint, never a reason to let the log go.
  options.maxWait = 30s;
  WALCheckpointer checkpointer(path, options);
  checkpointer.attach(writer);

  // About 10 pages per commit, 3000 pages in all.
  uintmax_t largestLog = 0;
  for (int i = 0; i < 300; ++i) {
    checkpointer.waitIfLogIsFull();
    writer.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (randomblob(40000)); COMMIT;");
    std::error_code ec;
    largestLog = std::max<uintmax_t>(largestLog, fs::file_size(path.string() + "-wal", ec));
  }
  EXPECT_GT(checkpointer.checkpointsRun(), 0u);
  const uintmax_t frameBytes = 4096 + 24;
  EXPECT_LT(largestLog, (100 + 40) * frameBytes) << "log pages: " << largestLog / frameBytes;
  EXPECT_EQ(writer.queryText("SELECT COUNT(*) FROM t"), "300");
}

}  // namespace
}  // namespace wirelark
