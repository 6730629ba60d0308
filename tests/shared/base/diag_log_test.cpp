#include "shared/base/diag_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

class DiagLogTest : public testing::SharedRootTest {
 protected:
  std::filesystem::path logFile() const { return root() / "diag.log"; }
};

TEST_F(DiagLogTest, WithoutRootNothingIsWrittenAndMessageNeverProduced) {
  SharedStorage::setRoot(std::nullopt);
  bool produced = false;
  DiagLog::log("eng", [&] {
    produced = true;
    return std::string("x");
  });
  EXPECT_FALSE(produced);
  EXPECT_EQ(DiagLog::read(), "");
  DiagLog::clear();
  EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(DiagLogTest, LineHasStampPaddedCategoryAndMessage) {
  struct Case {
    std::string category;
    std::string expectedTag;
  } cases[] = {{"eng", "eng   "}, {"script", "script"}, {"toolonger", "toolon"}, {"", "      "}};
  for (const auto& c : cases) {
    DiagLog::clear();
    DiagLog::log(c.category, "hello\nsecond line");
    std::string contents = DiagLog::read();
    std::regex line("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} (.{6}) hello\nsecond line\n$");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(contents, match, line)) << contents;
    EXPECT_EQ(match[1].str(), c.expectedTag);
  }
}

TEST_F(DiagLogTest, FileIsCreatedPrivate) {
  DiagLog::log("eng", "x");
  struct stat info {};
  ASSERT_EQ(::stat(logFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DiagLogTest, FileAtLimitIsKeptAndNextAppendCutsToNewest64KiB) {
  // A line is "HH:MM:SS.mmm " (13) + tag (6) + " " + message + "\n".
  const size_t overhead = 13 + 6 + 1 + 1;
  std::string filler(DiagLog::maxBytes - 1000, 'f');
  testing::writeFile(logFile(), filler);
  DiagLog::log("eng", std::string(1000 - overhead, 'm'));
  EXPECT_EQ(std::filesystem::file_size(logFile()), DiagLog::maxBytes);

  DiagLog::log("eng", "newest");
  std::string contents = testing::readFile(logFile());
  EXPECT_EQ(contents.size(), DiagLog::keepBytes);
  EXPECT_TRUE(contents.ends_with(" eng    newest\n"));
}

TEST_F(DiagLogTest, StaysUnderLimitAfterManyWritesAndKeepsNewestLines) {
  for (int i = 0; i < 5000; ++i) DiagLog::log("flow", "line number " + std::to_string(i));
  auto size = std::filesystem::file_size(logFile());
  EXPECT_LE(size, DiagLog::maxBytes);
  EXPECT_TRUE(DiagLog::read().ends_with("flow   line number 4999\n"));
}

TEST_F(DiagLogTest, ReadReplacesSplitMultibyteCharacter) {
  testing::writeFile(logFile(), std::string("\xA9 tail\n"));  // the cut left half of "©"
  EXPECT_EQ(DiagLog::read(), "\xEF\xBF\xBD tail\n");
}

TEST_F(DiagLogTest, ClearLeavesAnEmptyFile) {
  DiagLog::log("eng", "x");
  DiagLog::clear();
  EXPECT_TRUE(std::filesystem::exists(logFile()));
  EXPECT_EQ(std::filesystem::file_size(logFile()), 0u);
  EXPECT_EQ(DiagLog::read(), "");
}

TEST_F(DiagLogTest, ConcurrentWritersNeverInterleaveLines) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 300; ++i)
        DiagLog::log("relay", "writer " + std::to_string(t) + " " + std::string(40, 'a' + t));
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(DiagLog::read());
  std::string line;
  std::regex whole("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} relay  writer ([0-3]) ([a-d]{40})$");
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_EQ(m[2].str(), std::string(40, 'a' + std::stoi(m[1].str())));
    ++count;
  }
  EXPECT_EQ(count, 1200);
}

}  // namespace
}  // namespace wirelark
