#include "persistence/sql/connection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "persistence/sql/statement.h"
#include "shared/base/command_runner.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

int64_t rowCount(Connection& connection) {
  Statement count(connection, "SELECT count(*) FROM t");
  count.step();
  return count.columnInt64(0);
}

// Opening one more connection must not cost the open ones their locks: POSIX drops every lock a
// process holds on a file when it closes any descriptor of that file. Without the locks another
// process (the sqlite3 tool a user reads the capture with) takes itself for the last user, and on
// closing checkpoints and deletes the log and shared memory under the open connections: their
// later commits go to a deleted file and the next connection fails with an I/O error.
TEST(ConnectionTest, OpeningAnotherConnectionKeepsTheLocksOfTheOpenOnes) {
  testing::TempDir dir;
  auto path = dir / "capture.sqlite";
  Connection writer(path, {});
  configureWAL(writer);
  writer.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");

  Connection second(path, {});
  EXPECT_EQ(rowCount(second), 1);

  auto tool = ProcessRunner().run("/usr/bin/sqlite3", {path.string(), "SELECT count(*) FROM t"});
  if (tool.status == -1) GTEST_SKIP() << "the sqlite3 tool is not installed";
  EXPECT_EQ(tool.standardOutput, "1\n") << tool.standardError;
  EXPECT_TRUE(std::filesystem::exists(dir / "capture.sqlite-wal"));

  writer.execute("INSERT INTO t VALUES (2)");
  Connection later(path, {});
  EXPECT_EQ(rowCount(later), 2);
}

TEST(ConnectionTest, ANewDatabaseFileIsPrivate) {
  testing::TempDir dir;
  auto path = dir / "new.sqlite";
  Connection created(path, {});
  auto permissions = std::filesystem::status(path).permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace wirelark
