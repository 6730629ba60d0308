/*
 * Checks MediaType. base() takes the first non-empty semicolon piece, trims it and lower-cases it.
 * parameter() looks up a named parameter among the later pieces. The four predicates classify by
 * the base alone, and a missing type gives an empty base, no parameter and false from each
 * predicate.
 */
#include "shared/http/media_type.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

TEST(MediaTypeTest, BaseIsTheFirstPieceTrimmedAndLowerCased) {
  EXPECT_EQ(MediaType::base(std::nullopt), "");
  EXPECT_EQ(MediaType::base("Text/HTML; charset=UTF-8"), "text/html");
  // Empty pieces are skipped before the first one is taken, so the leading ';' is ignored.
  EXPECT_EQ(MediaType::base(";text/plain"), "text/plain");
  EXPECT_EQ(MediaType::base(";;"), "");
  // A blank piece is not empty, so it is taken as the base and trims to "", while charset never
  // becomes the base.
  EXPECT_EQ(MediaType::base(" \u00A0\t; charset=x"), "");
  // Trimming removes Unicode spaces such as the ideographic and em spaces, not only ASCII ones.
  EXPECT_EQ(MediaType::base("\u3000APPLICATION/JSON\u2003"), "application/json");
}

TEST(MediaTypeTest, ParameterMatchesNameIgnoringCaseAndStripsOneQuotePair) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::optional<std::string> expected;
  } cases[] = {
      {"boundary", "multipart/form-data; BOUNDARY=\"abc\"", "abc"},
      {"charset", "text/plain;charset = utf-8 ", "utf-8"},
      {"boundary", "multipart/form-data; boundary=\"\"x\"\"", "\"x\""},
      {"boundary", "multipart/form-data; boundary=\"", "\""},
      {"q", "a/b; q=\"a\\\"b\"", "a\\\"b"},
      {"charset", "text/plain; charset=", std::nullopt},
      {"charset", "text/plain; charset=; charset=utf-8", std::nullopt},
      {"charset", "text/plain", std::nullopt},
      {"charset", "charset=utf-8", std::nullopt},
      {"charset", std::nullopt, std::nullopt},
      {"b", "x/y; novalue; b=2; b=3", "2"},
      {"name", "form-data; name=\"a;b\"", "\"a"},
  };
  // Only one outer quote pair is stripped: ""x"" gives "x", and a lone quote stays. Backslash
  // escapes are left as written. An empty value, or an empty first match, gives nullopt, and the
  // first match wins. The lone piece "charset=utf-8" is the base, not a parameter. Splitting
  // ignores quotes, so "a;b" is cut at its ';'.
  for (const auto& c : cases) {
    // The input is streamed so that a failing case names itself.
    EXPECT_EQ(MediaType::parameter(c.name, c.value), c.expected) << c.value.value_or("<none>");
  }
}

TEST(MediaTypeTest, PredicatesLookAtTheBase) {
  // An xhtml+xml type counts as both XML and HTML.
  EXPECT_TRUE(MediaType::isXML("application/xhtml+xml"));
  EXPECT_TRUE(MediaType::isHTML("application/xhtml+xml"));
  EXPECT_TRUE(MediaType::isXML("Text/XML; charset=utf-8"));
  EXPECT_TRUE(MediaType::isXML("image/svg+xml"));
  // Only a "+xml" suffix or an xml subtype counts, so xml-dtd is not XML and htmlx is not HTML.
  EXPECT_FALSE(MediaType::isXML("application/xml-dtd"));
  EXPECT_TRUE(MediaType::isHTML("TEXT/HTML;charset=utf-8"));
  EXPECT_FALSE(MediaType::isHTML("text/htmlx"));
  EXPECT_TRUE(MediaType::isURLEncodedForm("application/x-www-form-urlencoded; charset=UTF-8"));
  EXPECT_TRUE(MediaType::isMultipartForm("multipart/form-data; boundary=x"));
  // Any multipart/ subtype counts as a multipart form, but "multipart" as a subtype does not.
  EXPECT_TRUE(MediaType::isMultipartForm("Multipart/Mixed"));
  EXPECT_FALSE(MediaType::isMultipartForm("application/multipart"));
  // Each predicate returns false for a missing type.
  for (auto predicate : {&MediaType::isXML, &MediaType::isHTML, &MediaType::isURLEncodedForm,
                         &MediaType::isMultipartForm}) {
    EXPECT_FALSE(predicate(std::nullopt));
  }
}

}  // namespace
}  // namespace wirelark
