#include "core/capture/body_file_reaper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace wirelark {
namespace {

// Queued files are deleted by the reaper's thread; past the bound the caller deletes them itself,
// at once; a name that is not plain never reaches outside the directory.
TEST(BodyFileReaperTest, DeletesQueuedFilesAndPastItsBoundDeletesThemAtOnce) {
  struct Case {
    const char* name;
    std::size_t maxQueued;
    // Whether the files are gone as soon as remove() returns.
    bool atOnce;
  } cases[] = {{"queued", 1000, false}, {"over the bound", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wirelark::testing::TempDir temp;
    auto bodies = temp.path() / "bodies";
    std::filesystem::create_directory(bodies);
    auto outside = temp.path() / "outside.res";
    wirelark::testing::writeFile(outside, "keep");
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
      names.push_back("row" + std::to_string(i) + ".res");
      wirelark::testing::writeFile(bodies / names.back(), "body");
    }
    names.push_back("../outside.res");
    {
      BodyFileReaper reaper(bodies, c.maxQueued);
      reaper.remove(names);
      if (c.atOnce) {
        EXPECT_TRUE(std::filesystem::is_empty(bodies));
      }
      reaper.drain();
      EXPECT_TRUE(std::filesystem::is_empty(bodies));
      // Queued again after the files are gone: missing files are skipped.
      reaper.remove(names);
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
  }
}

// Destroying the reaper deletes what is still queued first.
TEST(BodyFileReaperTest, DestructionDeletesWhatIsStillQueued) {
  wirelark::testing::TempDir temp;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("row" + std::to_string(i) + ".res");
    wirelark::testing::writeFile(temp.path() / names.back(), "body");
  }
  {
    BodyFileReaper reaper(temp.path(), 1000);
    reaper.remove(names);
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace wirelark
