/*
 * Tests the file helpers. writeAtomically replaces a file's contents with mode 0600 and leaves no
 * temporary files behind. When it fails, it throws std::system_error and changes nothing.
 * makeDirectory creates nested folders with mode 0700, and read of a missing file gives an empty
 * result.
 */
#include "shared/base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace wirelark {
namespace {

TEST(FileIO, AtomicWriteReplacesContentsPrivatelyAndLeavesNoTemporaries) {
  testing::TempDir dir;
  auto path = dir / "config.json";
  testing::writeFile(path, "old");
  ::chmod(path.c_str(), 0644);
  fileio::writeAtomically(path, "new contents");
  EXPECT_EQ(fileio::read(path), "new contents");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the target may remain in the folder; any other entry would be a leftover temporary file.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIO, FailedWriteKeepsOldStateAndLeavesNoTemporaries) {
  testing::TempDir dir;
  // The rename cannot replace a non-empty directory: the write must fail and change nothing.
  auto target = dir / "occupied";
  ASSERT_TRUE(fileio::makeDirectory(target));
  testing::writeFile(target / "inside", "old");
  EXPECT_THROW(fileio::writeAtomically(target, "new"), std::system_error);
  EXPECT_EQ(fileio::read(target / "inside"), "old");
  // A missing parent folder must also throw.
  EXPECT_THROW(fileio::writeAtomically(dir / "no-such-folder" / "f", "new"), std::system_error);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIO, MakeDirectoryIsPrivateAndReadOfMissingFileIsAbsent) {
  testing::TempDir dir;
  // Neither level exists yet, so makeDirectory must create both.
  auto folder = dir / "a" / "certificates";
  ASSERT_TRUE(fileio::makeDirectory(folder));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fileio::read(folder / "missing"));
}

}  // namespace
}  // namespace wirelark
