#include "shared/base/diag_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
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

// The file stays open between lines; whatever happens to the file at the path meanwhile, the next
// line goes to the file now at the path, never to the old one and never through a link.
TEST_F(DiagLogTest, NextLineGoesToTheFileNowAtThePathAfterItIsRemovedRotatedOrReplaced) {
  auto elsewhere = temp.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> change;
    // What the path holds after the next line ("" when it was not written there).
    std::string expected;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(logFile()); }, "after\n"},
      {"rotated", [&] { std::filesystem::rename(logFile(), root() / "diag.log.1"); }, "after\n"},
      {"replaced",
       [&] {
         testing::writeFile(root() / "new", "fresh\n");
         std::filesystem::rename(root() / "new", logFile());
       },
       "fresh\nafter\n"},
      {"cleared", [] { DiagLog::clear(); }, "after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logFile());
    std::filesystem::remove(root() / "diag.log.1");
    DiagLog::log("eng", "before");
    c.change();
    DiagLog::log("eng", "after");
    std::string contents = testing::readFile(logFile());
    std::string messages;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
      messages += (line.size() > 20 && line[2] == ':' ? line.substr(20) : line) + "\n";
    }
    EXPECT_EQ(messages, c.expected) << contents;
    // A file the log created itself is private; one put there by someone else keeps its mode.
    if (std::string(c.name) != "replaced") {
      struct stat info {};
      ASSERT_EQ(::stat(logFile().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    if (std::string(c.name) == "rotated") {
      EXPECT_TRUE(testing::readFile(root() / "diag.log.1").ends_with(" eng    before\n"));
    }
  }

  // A link put in its place is not followed: the line is dropped, the target untouched.
  DiagLog::log("eng", "before");
  testing::writeFile(elsewhere, "target\n");
  std::filesystem::remove(logFile());
  std::filesystem::create_symlink(elsewhere, logFile());
  DiagLog::log("eng", "through the link");
  EXPECT_EQ(testing::readFile(elsewhere), "target\n");
}

// A new shared root gets its own file; the old root's file gets nothing more.
TEST_F(DiagLogTest, ANewRootGetsItsOwnFile) {
  DiagLog::log("eng", "first root");
  auto other = temp.path() / "other";
  std::filesystem::create_directory(other);
  {
    testing::ScopedSharedRoot scoped(other);
    DiagLog::log("eng", "second root");
    EXPECT_TRUE(testing::readFile(other / "diag.log").ends_with(" eng    second root\n"));
  }
  SharedStorage::setRoot(root());
  DiagLog::log("eng", "first again");
  std::string first = testing::readFile(logFile());
  EXPECT_EQ(first.find("second root"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" eng    first again\n")) << first;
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

// Lines logged for every exchange are queued off the caller's thread: they keep their order with
// the immediate ones, reading writes them first, and the writer thread writes them on its own.
TEST_F(DiagLogTest, DeferredLinesKeepTheirOrderAndReachTheFileWithoutARead) {
  DiagLog::clear();
  DiagLog::logDeferred("http", [] { return std::string("first, queued"); });
  DiagLog::log("eng", "second, at once");
  DiagLog::logDeferred("http", [] { return std::string("third, queued"); });
  std::string contents = DiagLog::read();
  std::regex order(
      "^.{12} http   first, queued\n.{12} eng    second, at once\n.{12} http   third, queued\n$");
  EXPECT_TRUE(std::regex_match(contents, order)) << contents;

  // Nobody reads: the writer thread appends the line by itself.
  DiagLog::logDeferred("http", [] { return std::string("fourth, queued"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::readFile(logFile()).find("fourth, queued") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::readFile(logFile()).ends_with(" http   fourth, queued\n"));

  // Without a root nothing is queued and the message is never produced.
  SharedStorage::setRoot(std::nullopt);
  bool produced = false;
  DiagLog::logDeferred("http", [&] {
    produced = true;
    return std::string("x");
  });
  EXPECT_FALSE(produced);
}

}  // namespace
}  // namespace wirelark
