/*
 * Table-driven check of RulePattern's static helpers: each row names the helper to call, its
 * inputs and its expected answer. One loop runs the rows, switching on Op. SCOPED_TRACE tags any
 * failure with the row's pattern, host and path.
 */
#include "shared/rules/rule_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/rules/rule_pattern.h"

namespace wirelark {
namespace {

// Chooses which RulePattern helper a row calls.
enum class Op { stripHostPort, split, matchesHost, matchesPath, matches, pathWithoutQuery };

struct Case {
  Op op;
  std::string pattern;  // the pattern, host part, path part or host/path being transformed
  std::string host;     // subject host (matchesHost, matches)
  std::string path;     // subject path (matchesPath, matches)
  // Read only by the three boolean operations.
  bool expected = false;
  // Read only by stripHostPort, split and pathWithoutQuery.
  std::string expectedText;  // for the text-returning operations; split gives "host|path"
};

// glob is private: its cases go through matchesHost and matchesPath, which hand wildcard patterns
// straight to it.
const Case cases[] = {
    {Op::stripHostPort, "Shop.TEST:8443", "", "", false, "shop.test"},
    {Op::stripHostPort, "[::1]:8080", "", "", false, "[::1]"},
    {Op::stripHostPort, "[::1", "", "", false, "[::1"},
    {Op::stripHostPort, "::1", "", "", false, "::1"},
    {Op::stripHostPort, "host:", "", "", false, "host:"},
    {Op::stripHostPort, "host:80x", "", "", false, "host:80x"},
    {Op::stripHostPort, "  Host:443\n", "", "", false, "host"},
    {Op::stripHostPort, "host:\u0663\u0663", "", "", false,
     "host"},  // Arabic-Indic digits are numeric
    {Op::split, "  shop.test/api/x  ", "", "", false, "shop.test|/api/x"},
    {Op::split, "shop.test", "", "", false, "shop.test|"},
    {Op::split, "/analytics/*", "", "", false, "|/analytics/*"},
    {Op::matchesHost, "shop.test", "shop.test", "", true, ""},
    {Op::matchesHost, "shop.test", "API.Shop.test", "", true, ""},
    {Op::matchesHost, "shop.test", "shop.test:443", "", true, ""},
    {Op::matchesHost, "shop.test", "badshop.test", "", false, ""},
    {Op::matchesHost, "shop.test", "shop.test.other", "", false, ""},
    {Op::matchesHost, "*.shop.test", "a.shop.test", "", true, ""},
    {Op::matchesHost, "*.shop.test", "shop.test", "", false, ""},
    {Op::matchesHost, "shop.test:8080", "shop.test", "", true, ""},
    {Op::matchesHost, "", "anything.test", "", true, ""},
    {Op::matchesHost, "*", "anything.test", "", true, ""},
    {Op::matchesHost, "a*a", "a", "", false, ""},
    {Op::matchesHost, "a*a", "aa", "", true, ""},
    {Op::matchesHost, "a*b*c", "abc", "", true, ""},
    {Op::matchesHost, "a*b*c", "axbyc", "", true, ""},
    {Op::matchesHost, "a*b*c", "acb", "", false, ""},
    {Op::matchesHost, "a**b", "ab", "", true, ""},
    {Op::matchesHost, "api.*", "api.shop.test", "", true, ""},
    {Op::matchesHost, "api.*", "www.api.test", "", false, ""},
    {Op::matchesPath, "/api/", "", "/api/", true, ""},
    {Op::matchesPath, "/api/", "", "/api/x", true, ""},
    {Op::matchesPath, "/api/", "", "/API/x?y=1", true, ""},
    {Op::matchesPath, "/api/", "", "/api", false, ""},
    {Op::matchesPath, "/api", "", "/api", true, ""},
    {Op::matchesPath, "/api", "", "/api?x=1", true, ""},
    {Op::matchesPath, "/api", "", "/api/x", false, ""},
    {Op::matchesPath, "/search?q=*", "", "/search?q=cats", true, ""},
    {Op::matchesPath, "/search?q=*", "", "/search", false, ""},
    {Op::matchesPath, "/", "", "", true, ""},
    {Op::matchesPath, "/*", "", "/any/thing?x", true, ""},
    {Op::matchesPath, "*", "", "", true, ""},
    {Op::matches, "", "shop.test", "/", false, ""},
    {Op::matches, " \t\n", "shop.test", "/", false, ""},
    {Op::matches, "*", "shop.test", "/x", true, ""},
    {Op::matches, " * ", "", "", true, ""},
    {Op::matches, "/analytics/*", "any.test", "/analytics/x", true, ""},
    {Op::matches, "/analytics/*", "any.test", "/other", false, ""},
    {Op::matches, "Shop.test/API/*", "shop.test", "/api/list", true, ""},
    {Op::matches, "shop.test/api/users/", "www.shop.test", "/api/users/7", true, ""},
    {Op::matches, "shop.test/api/users/42", "shop.test", "/api/users/42?x=1", true, ""},
    {Op::matches, "shop.test/api/users/42", "shop.test", "/api/users/420", false, ""},
    {Op::matches, "shop.test", "badshop.test", "/", false, ""},
    {Op::matches, "https://shop.test/", "shop.test", "/", false, ""},
    {Op::pathWithoutQuery, "", "", "", false, "/"},
    {Op::pathWithoutQuery, "?a=1", "", "", false, "/"},
    {Op::pathWithoutQuery, "/p?a=1", "", "", false, "/p"},
    {Op::pathWithoutQuery, "/p", "", "", false, "/p"},
};

TEST(PatternLanguage, AnswersEveryCaseOfTheLanguage) {
  for (const Case& c : cases) {
    // Without this trace, a failure in the loop would point only at the shared EXPECT line, not at
    // the row.
    SCOPED_TRACE("pattern '" + c.pattern + "' host '" + c.host + "' path '" + c.path + "'");
    switch (c.op) {
      case Op::stripHostPort:
        // Lowercases and trims, and drops ":port" only when every character after the colon is a
        // numeric digit. "host:" and "host:80x" stay as they are, and so do an unclosed bracket
        // and a bare IPv6 address.
        EXPECT_EQ(RulePattern::stripHostPort(c.pattern), c.expectedText);
        break;
      case Op::split: {
        auto parts = RulePattern::split(c.pattern);
        EXPECT_EQ(parts.host + "|" + parts.path, c.expectedText);
        break;
      }
      case Op::matchesHost:
        // From the rows: plain hosts match case-insensitively, ignore ports and match subdomains
        // only at a dot, so "badshop.test" fails. '*' matches any run, even an empty one, so
        // "a**b" matches "ab" but "a*a" needs two letters.
        EXPECT_EQ(RulePattern::matchesHost(c.pattern, c.host), c.expected);
        break;
      case Op::matchesPath:
        // From the rows: a pattern ending in "/" matches as a prefix. Otherwise the path must
        // match exactly, up to an optional query, so "/api" accepts "/api?x=1" but not "/api/x".
        EXPECT_EQ(RulePattern::matchesPath(c.pattern, c.path), c.expected);
        break;
      case Op::matches:
        // From the rows: an empty or all-blank pattern matches nothing, a leading "/" means any
        // host, and a scheme prefix makes the pattern match nothing.
        EXPECT_EQ(RulePattern::matches(c.pattern, c.host, c.path), c.expected);
        break;
      case Op::pathWithoutQuery:
        // An empty path or one that is only a query gives "/".
        EXPECT_EQ(RulePattern::pathWithoutQuery(c.pattern), c.expectedText);
        break;
    }
  }
}

}  // namespace
}  // namespace wirelark
