#include "shared/http/query_string.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Item = QueryString::Item;
using Items = std::vector<Item>;

TEST(QueryStringItems, ReadsPiecesAsTheyAreWritten) {
  struct Case {
    const char* query;
    Items items;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"q=hello+world", {{"q", "hello world"}}},
      {"q=1%2B1", {{"q", "1+1"}}},
      {"q=100%25", {{"q", "100%"}}},
      {"q=%zz+x", {{"q", "%zz+x"}}},  // cannot decode: kept as written, "+" too
      {"q=50%", {{"q", "50%"}}},      // truncated escape
      {"q=%FF", {{"q", "%FF"}}},      // not UTF-8
      {"caf%C3%A9=%E2%9C%93", {{"café", "✓"}}},
      {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},  // repeats stay, in order
  };
  for (const auto& c : cases) EXPECT_EQ(QueryString::items(c.query), c.items) << c.query;
}

TEST(QueryStringSplit, CutsAtTheFirstQuestionMark) {
  EXPECT_EQ(QueryString::split("/a/b"), (QueryString::Target{"/a/b", {}}));
  EXPECT_EQ(QueryString::split("/a?"), (QueryString::Target{"/a", {}}));
  EXPECT_EQ(QueryString::split("/a?x=1?2"), (QueryString::Target{"/a", {{"x", "1?2"}}}));
}

TEST(QueryStringJoin, WritesTheNormalForm) {
  struct Case {
    Items items;
    const char* target;
  } cases[] = {
      {{}, "/p"},
      {{{"a", "b"}}, "/p?a=b"},
      {{{"flag", ""}}, "/p?flag="},
      {{{"q", "hello world"}}, "/p?q=hello%20world"},
      {{{"q", "1+1"}}, "/p?q=1%2B1"},
      {{{"a", "b=c"}}, "/p?a=b%3Dc"},
      {{{"q", "%zz+x"}}, "/p?q=%25zz%2Bx"},
      {{{"safe", "-._~AZaz09"}}, "/p?safe=-._~AZaz09"},
      {{{"s", "a&b#c/d?e"}}, "/p?s=a%26b%23c%2Fd%3Fe"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryString::join("/p", c.items), c.target);
}

// Non-ASCII letters and digits are escaped as their UTF-8 bytes: a raw non-ASCII byte in a
// request target is not valid HTTP and origins reject or mangle it.
TEST(QueryStringJoin, EscapesNonASCIIAsUTF8Bytes) {
  EXPECT_EQ(QueryString::join("/p", {{"café", "日本"}, {"n", "\u0663"}}),
            "/p?caf%C3%A9=%E6%97%A5%E6%9C%AC&n=%D9%A3");
  // Control characters never reach the target raw either.
  EXPECT_EQ(QueryString::join("/", {{"x", std::string("a\r\nb\0c", 6)}}), "/?x=a%0D%0Ab%00c");
}

TEST(QueryStringJoin, RoundTripsDecodedItems) {
  Items items{{"café", "a b+c"}, {"x", ""}, {"x", "100%"}, {"e", "😀"}};
  auto joined = QueryString::join("/p", items);
  EXPECT_EQ(QueryString::split(joined), (QueryString::Target{"/p", items}));
}

}  // namespace
}  // namespace wirelark
