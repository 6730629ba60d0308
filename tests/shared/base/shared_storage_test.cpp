/*
 * Checks the process-wide storage root: it can be set and cleared, the file manager's container
 * location always mirrors it, and the default root is picked from XDG_DATA_HOME, else HOME, and
 * created. The root is shared static state, so each test sets the root or environment it needs
 * before reading it.
 */
#include "shared/base/shared_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace wirelark {
namespace {

TEST(SharedStorage, RootIsAbsentUntilSetAndAfterClearing) {
  // Clearing first stops a root left by an earlier test from leaking into these checks.
  SharedStorage::setRoot(std::nullopt);
  EXPECT_FALSE(SharedStorage::currentRoot());
  EXPECT_FALSE(FileManager::appGroupContainerURL());

  SharedStorage::setRoot(std::filesystem::path("/some/root"));
  EXPECT_EQ(SharedStorage::currentRoot(), std::filesystem::path("/some/root"));
  EXPECT_EQ(FileManager::appGroupContainerURL(), SharedStorage::currentRoot());

  SharedStorage::setRoot(std::nullopt);
  EXPECT_FALSE(FileManager::appGroupContainerURL());
}

TEST(SharedStorage, DefaultRootIsPrivateFolderUnderXdgDataHome) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  auto root = SharedStorage::prepareDefaultRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir / "data" / "Wirelark");
  struct stat info {};
  ASSERT_EQ(::stat(root->c_str(), &info), 0);
  // 0700 means only the owner may read, write or enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SharedStorage, DefaultRootFallsBackToHome) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(SharedStorage::prepareDefaultRoot(), dir / ".local/share/Wirelark");
}

}  // namespace
}  // namespace wirelark
