/*
 * Tests BodyWriter, which streams a body into a file named from an identifier, a dot and a suffix
 * in a given directory. It keeps at most the cap's bytes while counting every byte appended, and
 * finish turns the result into a BodyRef, or into nothing for an empty body. Tests also cover the
 * BodyFiles helpers that check plain names, read a referenced file and remove a list of files.
 * Each test works in its own temporary directory, so existence checks see only that test's files.
 */
#include "persistence/body_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persistence/body_writer.h"
#include "persistence_support.h"

namespace wirelark {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Gives each test a fresh temporary directory through dir, so fs::exists checks are not affected
// by other tests.
class BodyFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// With a cap of 10, the appends of 6 and 6 bytes store "abcdef" and the first 4 of "ghijkl": 10
// stored, 12 counted, truncated set. The reference carries the name "ID.res", the stored size, and
// the encoding and content type given to finish. The file must be readable and writable by its
// owner only.
TEST_F(BodyFilesTest, CapKeepsFirstBytesAndCountsAll) {
  BodyWriter writer(dir.path(), "ID", "res", 10);
  writer.append("abcdef");
  writer.append("ghijkl");
  EXPECT_EQ(writer.storedBytes(), 10);
  EXPECT_EQ(writer.totalBytes(), 12);
  EXPECT_TRUE(writer.truncated());
  auto ref = writer.finish("gzip", "application/json");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (BodyRef{"ID.res", 10, "gzip", true, "application/json"}));
  EXPECT_EQ(readFile(dir.path() / "ID.res"), "abcdefghij");
  struct stat info {};
  stat((dir.path() / "ID.res").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Reaching the cap exactly is not truncation: 10 bytes into a cap of 10 leave the flag clear, and
// only the eleventh byte, which is counted but not stored, sets it.
TEST_F(BodyFilesTest, ExactlyCapIsNotTruncatedUntilOneMoreByte) {
  BodyWriter writer(dir.path(), "ID", "req", 10);
  writer.append("0123456789");
  EXPECT_FALSE(writer.truncated());
  writer.append("x");
  EXPECT_TRUE(writer.truncated());
  EXPECT_EQ(writer.storedBytes(), 10);
  EXPECT_EQ(writer.totalBytes(), 11);
  EXPECT_EQ(readFile(dir.path() / "ID.req"), "0123456789");
}

// A zero cap still yields a reference, with 0 stored and truncated set, and no file is left on
// disk.
TEST_F(BodyFilesTest, CapZeroOnlyCounts) {
  BodyWriter writer(dir.path(), "ID", "res", 0);
  writer.append("hello");
  auto ref = writer.finish({}, {});
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->storedSize, 0);
  EXPECT_TRUE(ref->truncated);
  EXPECT_FALSE(fs::exists(dir.path() / "ID.res"));
}

// The file exists as soon as append has run, even with no bytes; finish with nothing written
// returns no reference and deletes that file.
TEST_F(BodyFilesTest, EmptyBodyLeavesNoFileAndNoReference) {
  BodyWriter writer(dir.path(), "ID", "req", 100);
  writer.append("");
  EXPECT_TRUE(fs::exists(dir.path() / "ID.req"));
  EXPECT_FALSE(writer.finish({}, {}));
  EXPECT_FALSE(fs::exists(dir.path() / "ID.req"));
}

// A longer file of the same name does not leave a tail behind: only "new" remains after finish.
TEST_F(BodyFilesTest, ExistingFileOfThatNameIsReplaced) {
  writeFile(dir.path() / "ID.res", "old contents that are longer");
  BodyWriter writer(dir.path(), "ID", "res", 100);
  writer.append("new");
  writer.finish({}, {});
  EXPECT_EQ(readFile(dir.path() / "ID.res"), "new");
}

// The directory "gone" does not exist, so the file cannot be opened; appends still count 6 bytes,
// and finish still returns a reference, with 0 stored and truncated set, instead of failing.
TEST_F(BodyFilesTest, UnopenableFileStoresNothingAndNeverFails) {
  BodyWriter writer(dir.path() / "gone", "ID", "res", 100);
  writer.append("abc");
  writer.append("def");
  auto ref = writer.finish({}, "text/plain");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->storedSize, 0);
  EXPECT_TRUE(ref->truncated);
  EXPECT_EQ(writer.totalBytes(), 6);
}

// 32 chunks of 65536 bytes make 2 MiB, under the 1 << 22 (4 MiB) cap, so every byte reaches the
// file and nothing is marked truncated.
TEST_F(BodyFilesTest, LargeBodyIsStreamedWhole) {
  BodyWriter writer(dir.path(), "BIG", "res", 1 << 22);
  std::string chunk(65536, 'z');
  for (int i = 0; i < 32; ++i) writer.append(chunk);
  auto ref = writer.finish({}, {});
  EXPECT_EQ(ref->storedSize, 32 * 65536);
  EXPECT_FALSE(ref->truncated);
  EXPECT_EQ(fs::file_size(dir.path() / "BIG.res"), 32u * 65536u);
}

// remove goes on past a name with no file and still deletes the files after it.
TEST_F(BodyFilesTest, RemoveDeletesTheOthersWhenOneIsMissing) {
  writeFile(dir.path() / "A.req", "a");
  writeFile(dir.path() / "B.res", "b");
  BodyFiles::remove({"A.req", "missing.res", "B.res"}, dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "A.req"));
  EXPECT_FALSE(fs::exists(dir.path() / "B.res"));
}

// Empty names, dot entries, names with a separator, an embedded NUL or a leading slash all fail
// isPlainName, and read refuses them. remove of "../victim" leaves the file one level above the
// bodies directory untouched. A plain name with no file behind it also reads as nothing.
TEST_F(BodyFilesTest, NamesThatAreNotPlainAreRefused) {
  fs::create_directory(dir.path() / "bodies");
  writeFile(dir.path() / "victim", "keep me");
  writeFile(dir.path() / "bodies" / "ok.res", "body");
  for (const std::string& name : std::vector<std::string>{
           "../victim", "..", ".", "", "sub/ok.res", std::string("ok.res\0x", 8), "/etc/passwd"}) {
    EXPECT_FALSE(BodyFiles::isPlainName(name)) << name;
    EXPECT_FALSE(BodyFiles::read(BodyRef{name, 1, {}, false, {}}, dir.path() / "bodies"));
  }
  BodyFiles::remove({"../victim"}, dir.path() / "bodies");
  EXPECT_EQ(readFile(dir.path() / "victim"), "keep me");
  EXPECT_TRUE(BodyFiles::isPlainName("0F6E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.res"));
  EXPECT_EQ(BodyFiles::read(BodyRef{"ok.res", 4, {}, false, {}}, dir.path() / "bodies"), "body");
  EXPECT_FALSE(BodyFiles::read(BodyRef{"none.res", 4, {}, false, {}}, dir.path() / "bodies"));
}

// An identifier holding "../" makes the writer store nothing and mark the reference truncated, so
// no file appears in the parent directory.
TEST_F(BodyFilesTest, WriterWithUnsafeIdentifierWritesNothingOutside) {
  fs::create_directory(dir.path() / "bodies");
  BodyWriter writer(dir.path() / "bodies", "../escape", "res", 100);
  writer.append("x");
  auto ref = writer.finish({}, {});
  EXPECT_TRUE(ref->truncated);
  EXPECT_FALSE(fs::exists(dir.path() / "escape.res"));
}

}  // namespace
}  // namespace wirelark
