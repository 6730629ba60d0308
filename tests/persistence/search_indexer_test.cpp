/*
 * Tests how the search indexer turns a transaction into text. It covers which media types count as
 * textual, how headers are flattened, and how a stored body file is read, decoded and cut for
 * indexing. Body tests write files into a fresh temporary directory and pass that directory as the
 * place BodyRef file names resolve against.
 */
#include "persistence/search_indexer.h"

#include <gtest/gtest.h>

#include "persistence_support.h"

namespace wirelark {
namespace {

using testing::writeFile;

TEST(SearchIndexerTest, TextualMediaTypes) {
  // Matching ignores case and accepts +json and +xml suffixes. A leading space is not trimmed, so
  // " text/plain" is not textual.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"text/html; charset=utf-8", true},
      {"application/json", true},
      {"application/problem+json", true},
      {"image/svg+xml", true},
      {"application/x-www-form-urlencoded", true},
      {"application/graphql", true},
      {"application/javascript", true},
      {"application/x-ndjson", true},
      {"TEXT/PLAIN", true},
      {";text/plain", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"multipart/form-data", false},
      {" text/plain", false},
      {std::nullopt, false},
  };
  for (const auto& [mediaType, expected] : cases) {
    EXPECT_EQ(SearchIndexer::isTextual(mediaType), expected) << mediaType.value_or("<absent>");
  }
}

TEST(SearchIndexerTest, HeadersTextListsRequestThenResponseHeaders) {
  Transaction t = testing::makeTransaction("ID", "S", 1);
  t.requestHeaders = {{"Host", "a.example"}, {"Accept", "*/*"}};
  t.responseHeaders = {{"Server", "x"}};
  // Each header becomes "Name: value" plus a newline, request headers first. No headers gives
  // empty text rather than no result.
  EXPECT_EQ(SearchIndexer::headersText(t), "Host: a.example\nAccept: */*\nServer: x\n");
  t.requestHeaders.clear();
  t.responseHeaders.clear();
  EXPECT_EQ(SearchIndexer::headersText(t), "");
}

class BodyTextTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(BodyTextTest, GzipJSONIsIndexedByItsDecodedText) {
  writeFile(dir.path() / "A.res", testing::gzip(R"({"word":"zebra"})"));
  // The content encoding is matched regardless of case. An encoding it cannot decode, such as
  // compress, yields no text.
  BodyRef ref{"A.res", 30, "GZIP", false, "application/json"};
  EXPECT_EQ(SearchIndexer::bodyText(ref, dir.path()), R"({"word":"zebra"})");
  ref.contentEncoding = "compress";
  EXPECT_FALSE(SearchIndexer::bodyText(ref, dir.path()));
  writeFile(dir.path() / "B.res", "zebra crossing");
  EXPECT_EQ(
      SearchIndexer::bodyText(BodyRef{"B.res", 14, "identity", false, "text/plain"}, dir.path()),
      "zebra crossing");
}

TEST_F(BodyTextTest, NothingForNonTextEmptyMissingOrUnsafeBodies) {
  writeFile(dir.path() / "A.res", "plain text");
  // Each of these yields no text: no reference, a non-textual type, a truncated body stored as
  // zero bytes, and a file that does not exist.
  EXPECT_FALSE(SearchIndexer::bodyText(std::nullopt, dir.path()));
  EXPECT_FALSE(SearchIndexer::bodyText(BodyRef{"A.res", 10, {}, false, "image/png"}, dir.path()));
  EXPECT_FALSE(SearchIndexer::bodyText(BodyRef{"A.res", 0, {}, true, "text/plain"}, dir.path()));
  EXPECT_FALSE(SearchIndexer::bodyText(BodyRef{"B.res", 10, {}, false, "text/plain"}, dir.path()));
  // The name climbs out of the given directory to a file that exists, yet is still refused.
  EXPECT_FALSE(
      SearchIndexer::bodyText(BodyRef{"../A.res", 10, {}, false, "text/plain"}, dir.path() / "x"));
  EXPECT_EQ(SearchIndexer::bodyText(BodyRef{"A.res", 10, {}, false, "text/plain"}, dir.path()),
            "plain text");
}

TEST_F(BodyTextTest, InvalidUTF8IsReplacedAndLongBodiesCutAtThePrefix) {
  writeFile(dir.path() / "A.res", "ok \xff end");
  // The invalid byte 0xFF becomes the UTF-8 encoding of the replacement character U+FFFD.
  EXPECT_EQ(SearchIndexer::bodyText(BodyRef{"A.res", 8, {}, false, "text/plain"}, dir.path()),
            "ok \xEF\xBF\xBD end");
  std::string big(300 * 1024, 'a');
  writeFile(dir.path() / "B.res", big);
  auto text = SearchIndexer::bodyText(BodyRef{"B.res", 300 * 1024, {}, false, "application/json"},
                                      dir.path());
  ASSERT_TRUE(text);
  // 300 KiB of text is cut to exactly prefixBytes.
  EXPECT_EQ(text->size(), SearchIndexer::prefixBytes);
}

}  // namespace
}  // namespace wirelark
