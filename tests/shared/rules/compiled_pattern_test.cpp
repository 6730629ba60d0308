/*
 * Checks that CompiledPattern, built once from a pattern text, gives the same answers as the
 * RulePattern functions that read the text on each request. The first test crosses every pattern
 * with every host and path and collects each disagreement, so one run reports how many there are
 * and the first one. It also checks the compiled flags for a path part and for naming no host
 * against what RulePattern::split and stripHostPort report. The second test pins a few answers to
 * fixed values, so a fault that both forms share still fails.
 */
#include "shared/rules/compiled_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/rules/rule_pattern.h"

namespace wirelark {
namespace {

// The engine asks compiled patterns, the window and the documents' own matchers ask RulePattern:
// both must give the same answer for every pattern and request. Patterns and requests below are
// crossed in full: wildcards, ports, IPv6 literals, paths, folders, queries, letter case, blanks,
// scheme-like texts and text beyond ASCII (where lower-casing changes lengths or gives ASCII).
const std::vector<std::string> patterns = {
    "",
    " ",
    "\t\n",
    "\u3000",
    "*",
    " * ",
    "**",
    "*/",
    "*/x",
    "shop.test",
    "Shop.TEST",
    " shop.test ",
    "\u3000shop.test\u3000",
    "shop.test:8080",
    "shop.test:",
    "shop.test:80x",
    "shop.test:\u0663\u0663",
    ":443",
    ":443/x",
    " :443 ",
    "*.shop.test",
    "*.shop.test:443",
    "api.*",
    "a*a",
    "a*b*c",
    "a**b",
    "*shop*",
    "*:8080",
    "[::1]",
    "[::1]:8080",
    "[::1",
    "::1",
    "127.0.0.1",
    "127.0.0.1:9191/x",
    "shop.test/",
    "shop.test/api/",
    "shop.test/api",
    "shop.test/api/*",
    "Shop.test/API/*",
    "shop.test /api/",
    "shop.test/*/x/*",
    "shop.*/a*b",
    "*.test/",
    "/analytics/*",
    "/",
    "/*",
    "/api/",
    "/search?q=*",
    "/search?q=cats",
    "shop.test/p?x=1",
    "/a?b*",
    "https://shop.test/",
    "\u00c9COLE.test",
    "\u00e9cole.test/\u00dcn\u00ef/*",
    "b\u00fccher.example",
    "xn--bcher-kva.example",
    "m\u00fcnchen.de/stra\u00dfe",
    "\u212a.test",
    "\u0130stanbul.test",
    "STRASSE.test/STRA\u00dfE",
};

// Hosts as a request could report them: with and without ports, bracketed and bare IPv6, mixed
// case, padded blanks, non-ASCII and punycode forms, and a port written in non-ASCII digits.
const std::vector<std::string> hosts = {
    "",
    "shop.test",
    "SHOP.test",
    " shop.test ",
    "www.shop.test",
    "shop.test:443",
    "shop.test:8080",
    "badshop.test",
    "shop.test.other",
    "api.shop.test",
    "a",
    "aa",
    "abc",
    "axbyc",
    "acb",
    "ab",
    "[::1]:8080",
    "[::1]",
    "::1",
    "127.0.0.1:9191",
    "\u00e9cole.test",
    "\u00c9COLE.TEST",
    "b\u00fccher.example",
    "B\u00dcCHER.example:80",
    "xn--bcher-kva.example",
    "m\u00fcnchen.de",
    "k.test",
    "\u212a.test",
    "i\u0307stanbul.test",
    "\u0130STANBUL.test",
    "shop.test:\u0663",
    "strasse.test",
};

// Paths with and without a leading slash, with queries, letter-case changes, non-ASCII letters, a
// repeated segment and literal '*' and '?' characters, so wildcards in patterns meet every shape.
const std::vector<std::string> paths = {
    "",
    "/",
    "/x",
    "/api",
    "/api/",
    "/api/x",
    "/API/x?y=1",
    "/api?x=1",
    "/analytics/x",
    "/search?q=cats",
    "/search",
    "/p?x=1",
    "?a=1",
    "/\u00dcn\u00ef/Stra\u00dfe",
    "/stra\u00dfe",
    "/x/y/x/z",
    "/a?b*",
    "/axb",
};

// Each pattern is compiled once and then asked every host and path question, so any state the
// compiled form keeps must stay correct across questions.
TEST(CompiledPattern, AgreesWithThePatternLanguageOnEveryPatternHostAndPath) {
  std::vector<std::string> disagreements;
  std::size_t asked = 0;
  for (const std::string& text : patterns) {
    CompiledPattern compiled(text);
    RulePattern::HostPath parts = RulePattern::split(text);
    // A pattern counts as having a path part exactly when split leaves a non-empty path, for
    // example "shop.test/api" but not "shop.test".
    bool hasPathPart = !parts.path.empty();
    EXPECT_EQ(compiled.hasPathPart(), hasPathPart) << "'" << text << "'";
    // A pattern names no host only when it has no path part and its host is empty once the port is
    // stripped, as for "" or ":443". The port-only pattern ":443/x" has a path part, so it does
    // not.
    EXPECT_EQ(compiled.namesNoHost(),
              !hasPathPart && RulePattern::stripHostPort(parts.host).empty())
        << "'" << text << "'";
    for (const std::string& host : hosts) {
      for (const std::string& path : paths) {
        RuleSubject subject(host, path);
        ++asked;
        bool expected = RulePattern::matches(text, host, path);
        if (compiled.matches(subject) != expected) {
          disagreements.push_back("matches '" + text + "' '" + host + "' '" + path +
                                  "' should be " + (expected ? "true" : "false"));
        }
      }
      // The host-part check is asked once per host, with the fixed path "/".
      RuleSubject subject(host, "/");
      bool expected = RulePattern::passesHostPart(text, host);
      if (compiled.passesHostPart(subject) != expected) {
        disagreements.push_back("host part '" + text + "' '" + host + "' should be " +
                                (expected ? "true" : "false"));
      }
    }
  }
  // With 60 patterns, 32 hosts and 18 paths, the loop asks 34,560 match questions, and this count
  // leaves out the host-part checks. The floor of 30,000 fails if a list is cut or a loop ends
  // early.
  EXPECT_GT(asked, 30000u);
  EXPECT_TRUE(disagreements.empty())
      << disagreements.size()
      << " disagreements, first: " << (disagreements.empty() ? "" : disagreements.front());
}

TEST(CompiledPattern, AnswersTheLanguagesOwnCases) {
  // A few answers stated outright, so that a fault shared by both readings still shows.
  struct Case {
    const char* pattern;
    const char* host;
    const char* path;
    bool expected;
  };
  // Each case fixes a rule of the language. A bare host also matches its subdomains whatever the
  // case or port, but not a longer label such as "badshop.test". "*.shop.test" needs a label
  // before the dot. "/api/" matches paths that start with it whatever the case, but not "/api". A
  // query in the pattern must appear in the path. A scheme prefix matches nothing. A blank pattern
  // matches nothing, and "*" matches an empty host and path.
  const Case cases[] = {
      {"shop.test", "API.Shop.test:443", "/", true},
      {"shop.test", "badshop.test", "/", false},
      {"*.shop.test", "shop.test", "/", false},
      {"a*a", "a", "/", false},
      {"/api/", "any.test", "/API/x?y=1", true},
      {"/api/", "any.test", "/api", false},
      {"/search?q=*", "any.test", "/search", false},
      {"/", "any.test", "", true},
      {"https://shop.test/", "shop.test", "/", false},
      {" \t", "shop.test", "/", false},
      {"*", "", "", true},
  };
  for (const Case& c : cases) {
    // The subject is built from the raw host and path, so the compiled form must itself strip
    // ports, fold case and split queries just as RulePattern does.
    EXPECT_EQ(CompiledPattern(c.pattern).matches(RuleSubject(c.host, c.path)), c.expected)
        << c.pattern << " " << c.host << " " << c.path;
  }
}

}  // namespace
}  // namespace wirelark
