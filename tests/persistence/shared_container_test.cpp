/*
 * Tests that building a SharedContainer lays out the capture store under the shared root. It
 * checks the fixed paths for bodies, certificates, database and config, and that only the two
 * directories are created, each owner-only. Each test gets its own root from CaptureRootTest, and
 * SharedStorage::setRoot redirects or removes it.
 */
#include "persistence/shared_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persistence_support.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  // A failed stat leaves the zeroed struct, so a missing path reads as mode 0.
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class SharedContainerTest : public testing::CaptureRootTest {};

TEST_F(SharedContainerTest, CreatesPrivateDirectoriesAndNoFile) {
  SharedContainer container;
  EXPECT_EQ(container.root(), root());
  EXPECT_EQ(container.bodiesDirectory(), root() / "bodies");
  EXPECT_EQ(container.certificatesDirectory(), root() / "certificates");
  EXPECT_EQ(container.databaseURL(), root() / "capture.sqlite");
  EXPECT_EQ(container.configURL(), root() / "config.json");
  EXPECT_EQ(modeOf(root() / "bodies"), 0700u);
  EXPECT_EQ(modeOf(root() / "certificates"), 0700u);
  // Exactly two entries: the database and config paths are named, but no file is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
  EXPECT_TRUE(SharedContainer::isAvailable());
  EXPECT_NO_THROW(SharedContainer{});  // a second build on the same root changes nothing
}

TEST_F(SharedContainerTest, CreatesMissingRootWithIntermediateDirectoriesPrivate) {
  SharedStorage::setRoot(root() / "a" / "b");
  // Whatever the umask would allow, the folders are ours alone.
  mode_t previous = ::umask(0022);
  SharedContainer container;
  ::umask(previous);
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "bodies"));
  EXPECT_EQ(modeOf(root() / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(root() / "a"), 0700u);
  EXPECT_EQ(modeOf(root()), 0700u) << "an existing folder keeps its mode";
}

TEST_F(SharedContainerTest, WithoutRootThrowsAppGroupUnavailable) {
  SharedStorage::setRoot(std::nullopt);
  EXPECT_FALSE(SharedContainer::isAvailable());
  try {
    SharedContainer container;
    FAIL() << "expected a failure";
  } catch (const SharedContainer::Failure& failure) {
    EXPECT_EQ(failure.failureCase(), SharedContainer::Failure::Case::appGroupUnavailable);
  }
}

TEST_F(SharedContainerTest, FileInTheWayFailsBeforeCertificates) {
  testing::writeFile(root() / "bodies", "not a directory");
  // Bodies are made before certificates, so failing on bodies leaves certificates uncreated.
  EXPECT_THROW(SharedContainer{}, std::system_error);
  EXPECT_FALSE(fs::exists(root() / "certificates"));
}

}  // namespace
}  // namespace wirelark
