/*
 * Checks the store that saves pending breakpoints as a JSON array in breakpoints.json under the
 * shared root and loads them back. Save writes compact JSON with "/" escaped and leaves out absent
 * optionals. Load takes any key order, whitespace, nulls and extra keys. It returns an empty list
 * on any damage, a missing file or no root. Bytes that are not UTF-8 become U+FFFD on both save
 * and load, so no record is lost. createdAt is seconds from the reference date and becomes a clock
 * time only where it fits.
 */
#include "shared/documents/breakpoint_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <regex>

#include "shared/base/shared_storage.h"
#include "shared/base/text.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// root() is the folder the store writes under for each test, and file() names the file it is
// expected to write there.
class BreakpointStoreTest : public testing::SharedRootTest {
 protected:
  std::filesystem::path file() const { return root() / "breakpoints.json"; }
};

// A response pause with every optional set and headers that repeat, one of them exactly, so the
// tests show that headers keep their order, case and duplicates.
PendingBreakpoint pausedResponse() {
  return PendingBreakpoint{
      .id = "0F4C2B1A-9D3E-4A5B-8C7D-6E5F4A3B2C1D",
      .direction = PendingBreakpoint::Direction::response,
      .createdAt = 123.25,
      .method = "POST",
      .host = "api.example.com",
      .path = "/v1/items?x=1",
      .statusCode = 201,
      .headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Set-Cookie", "a=1"}},
      .bodyBase64 = "eyJvayI6dHJ1ZX0="};
}

TEST_F(BreakpointStoreTest, WritesCompactJSONWithEscapedSlashesAndOptionalKeysOmitted) {
  PendingBreakpoint request{.id = "A",
                            .direction = PendingBreakpoint::Direction::request,
                            .createdAt = 0.5,
                            .method = "GET",
                            .host = "h",
                            .path = "/a/b",
                            .statusCode = std::nullopt,
                            .headers = {},
                            .bodyBase64 = std::nullopt};
  // In the expected text the request has no statusCode or bodyBase64 key, since both are nullopt,
  // while its empty headers still appear as [].
  BreakpointStore::save({request, pausedResponse()});
  EXPECT_EQ(readFile(file()),
            R"([{"id":"A","direction":"request","createdAt":0.5,"method":"GET","host":"h",)"
            R"("path":"\/a\/b","headers":[]},)"
            R"({"id":"0F4C2B1A-9D3E-4A5B-8C7D-6E5F4A3B2C1D","direction":"response",)"
            R"("createdAt":123.25,"method":"POST","host":"api.example.com",)"
            R"("path":"\/v1\/items?x=1","statusCode":201,"headers":[{"name":"Set-Cookie",)"
            R"("value":"a=1"},{"name":"set-cookie","value":"b=2"},{"name":"Set-Cookie",)"
            R"("value":"a=1"}],"bodyBase64":"eyJvayI6dHJ1ZX0="}])");
}

TEST_F(BreakpointStoreTest, SaveThenLoadGivesAnEqualListAndAPrivateFile) {
  auto now = pausedResponse();
  now.createdAt = PendingBreakpoint::now();  // a full-precision double must come back bit-exact
  std::vector<PendingBreakpoint> list{pausedResponse(), now};
  BreakpointStore::save(list);
  EXPECT_EQ(BreakpointStore::load(), list);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // 0600 means the file is readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BreakpointStoreTest, EmptyListIsTwoCharacters) {
  BreakpointStore::save({});
  // An empty list is written as exactly "[]", and load reads it back as empty rather than treating
  // it as damage.
  EXPECT_EQ(readFile(file()), "[]");
  EXPECT_TRUE(BreakpointStore::load().empty());
}

TEST_F(BreakpointStoreTest, ReadsAnyKeyOrderWhitespaceNullOptionalsAndExtraKeys) {
  writeFile(file(), R"([ {"headers": [ {"value":"1","name":"X"} ], "path":"-", "host":"h",
      "method":"-", "createdAt": 0, "direction":"response", "id":"B",
      "statusCode": null, "bodyBase64": null, "extra": [1,2]} ])");
  // A null statusCode or bodyBase64 reads as absent, and the unknown "extra" key is skipped.
  auto list = BreakpointStore::load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "B");
  EXPECT_EQ(list[0].direction, PendingBreakpoint::Direction::response);
  EXPECT_FALSE(list[0].statusCode.has_value());
  EXPECT_FALSE(list[0].bodyBase64.has_value());
  EXPECT_EQ(list[0].headers, (std::vector<BPHeader>{{"X", "1"}}));
  // 0 is the reference date itself: 2001-01-01 00:00:00 UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*PendingBreakpoint::timePoint(list[0].createdAt)),
            978307200);
}

TEST_F(BreakpointStoreTest, AnyDamageDiscardsTheWholeFile) {
  const char* good =
      R"({"id":"A","direction":"request","createdAt":1,"method":"GET","host":"h","path":"/",)"
      R"("headers":[]})";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "[{"},
      {"object instead of array", good},
      {"unknown direction",
       std::string("[") + good +
           R"(,{"id":"B","direction":"Request","createdAt":1,"method":"GET","host":"h",)"
           R"("path":"/","headers":[]}])"},
      {"headers missing",
       R"([{"id":"A","direction":"request","createdAt":1,"method":"GET","host":"h","path":"/"}])"},
      {"createdAt a string",
       R"([{"id":"A","direction":"request","createdAt":"1","method":"GET","host":"h",)"
       R"("path":"/","headers":[]}])"},
      {"header without value",
       R"([{"id":"A","direction":"request","createdAt":1,"method":"GET","host":"h",)"
       R"("path":"/","headers":[{"name":"X"}]}])"},
      {"statusCode a string",
       R"([{"id":"A","direction":"response","createdAt":1,"method":"GET","host":"h",)"
       R"("path":"/","statusCode":"200","headers":[]}])"},
  };
  // Each case overwrites the file, and load must give an empty list. The capitalized direction in
  // the second record costs the valid first record as well.
  for (const auto& c : cases) {
    writeFile(file(), c.content);
    EXPECT_TRUE(BreakpointStore::load().empty()) << c.what;
  }
  std::filesystem::remove(file());
  EXPECT_TRUE(BreakpointStore::load().empty()) << "missing file";
}

// A paused message carries wire bytes, and header values need not be UTF-8. One such record
// must cost neither the other pauses nor itself.
TEST_F(BreakpointStoreTest, BytesThatAreNotUTF8CostNoRecord) {
  auto latin1 = pausedResponse();
  latin1.id = "B";
  latin1.host = "caf\xe9.example";
  latin1.path = "/\xff\xfe?q=\xc3";
  latin1.headers = {{"Content-Disposition", "attachment; filename=\"r\xe9sum\xe9.pdf\""},
                    {"X-\x80", "\xed\xa0\x80"}};
  auto first = pausedResponse();
  auto last = pausedResponse();
  last.id = "C";
  BreakpointStore::save({first, latin1, last});

  auto bytes = readFile(file());
  EXPECT_TRUE(text::isValidUTF8(bytes));
  auto list = BreakpointStore::load();
  ASSERT_EQ(list.size(), 3u) << bytes;
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[2], last);
  EXPECT_EQ(list[1].host, "caf\uFFFD.example");
  EXPECT_EQ(list[1].path, "/\uFFFD\uFFFD?q=\uFFFD");
  EXPECT_EQ(list[1].headers[0].value, "attachment; filename=\"r\uFFFDsum\uFFFD.pdf\"");
  EXPECT_EQ(list[1].headers[1].name, "X-\uFFFD");
  // For this header value only validity is checked, not how many replacement characters the three
  // bytes become.
  EXPECT_TRUE(text::isValidUTF8(list[1].headers[1].value));

  // A file written without that repair still gives every record.
  writeFile(file(), R"([{"id":"A","direction":"request","createdAt":1,"method":"GET",)"
                    "\"host\":\"h\xe9\",\"path\":\"/\",\"headers\":[]},"
                    R"({"id":"B","direction":"request","createdAt":2,"method":"GET",)"
                    R"("host":"h","path":"/","headers":[]}])");
  // Load replaces the raw 0xE9 byte in the first host with U+FFFD instead of rejecting the whole
  // file.
  list = BreakpointStore::load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "h\uFFFD");
  EXPECT_EQ(list[1].id, "B");
}

// "createdAt" is any JSON number; one beyond what the clock holds gives no time, never an
// overflow, and the record is kept.
TEST_F(BreakpointStoreTest, CreatedAtBeyondTheClockGivesNoTime) {
  writeFile(file(), R"([{"id":"A","direction":"request","createdAt":1e300,"method":"GET",)"
                    R"("host":"h","path":"/","headers":[]}])");
  auto list = BreakpointStore::load();
  ASSERT_EQ(list.size(), 1u);
  // The stored double is kept as read; only timePoint refuses to turn it into a clock time.
  EXPECT_EQ(list[0].createdAt, 1e300);
  EXPECT_FALSE(PendingBreakpoint::timePoint(list[0].createdAt));
  // Each of these lies beyond the clock's range in one direction or is not finite, so timePoint
  // gives nothing.
  for (double seconds : {-1e300, 1e10, -1e11, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(PendingBreakpoint::timePoint(seconds)) << seconds;
  }
  // Within the clock's years, a time comes back to the microsecond.
  for (double seconds : {0.0, -978'307'200.0, 8e9, PendingBreakpoint::now()}) {
    auto time = PendingBreakpoint::timePoint(seconds);
    ASSERT_TRUE(time) << seconds;
    EXPECT_NEAR(PendingBreakpoint::referenceTime(*time), seconds, 1e-6);
  }
}

// With no root, save drops the list and load gives empty; the temp folder staying empty shows save
// wrote nothing into it.
TEST(BreakpointStoreWithoutRoot, LoadsEmptyAndWritesNothing) {
  TempDir dir;
  SharedStorage::setRoot(std::nullopt);
  BreakpointStore::save({pausedResponse()});
  EXPECT_TRUE(BreakpointStore::load().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PendingBreakpointID, IsAnUpperCaseUUID) {
  auto id = PendingBreakpoint::newID();
  // The pattern demands version digit 4, variant 8, 9, A or B, and upper-case hex only. Two calls
  // must also differ.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_NE(id, PendingBreakpoint::newID());
}

}  // namespace
}  // namespace wirelark
