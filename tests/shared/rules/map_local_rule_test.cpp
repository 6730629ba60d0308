/*
 * Tests for MapLocalRule, the rule that answers a request with a stored status, content type, body
 * and headers. The first test covers wireHeaders. It puts the rule's content type first unless one
 * of its own headers names one, trims header names, and drops names that are not tokens and values
 * holding CR, LF or NUL. The JSON tests write every key in a fixed order and read the form back to
 * an equal rule. They fill defaults for the optional method and headers, and refuse missing
 * required keys and wrong types. The status-code test shows that any integer is read and written
 * back as stored, while isValidStatusCode accepts only 100 through 599 among the values shown.
 */
#include "shared/rules/map_local_rule.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every rule from this builder has the same id, pattern, status and body, so only the content type
// and headers differ between cases.
MapLocalRule ruleWith(std::string contentType, std::vector<BPHeader> headers) {
  return MapLocalRule("L1", "shop.test/api/*", "*", 200, std::move(contentType), "{}", true,
                      std::move(headers));
}

// Each case names the rule of wireHeaders it shows, and SCOPED_TRACE prints that name when the
// comparison fails.
TEST(MapLocalRule, WireHeadersPutTheContentTypeFirstUnlessAHeaderNamesOne) {
  struct Case {
    const char* what;
    MapLocalRule rule;
    Pairs expected;
  };
  // Matching a header name against Content-Type ignores case and surrounding blanks, including
  // U+3000. The header then keeps its own spelling, for example "content-TYPE". The rule's own
  // content type is neither trimmed nor checked for case.
  const Case cases[] = {
      {"content type first, own headers after in order",
       ruleWith("application/json", {{"X-A", "1"}, {"X-B", "2"}}),
       {{"Content-Type", "application/json"}, {"X-A", "1"}, {"X-B", "2"}}},
      {"own Content-Type in other case wins, blanks trimmed, case kept",
       ruleWith("application/json", {{" \tcontent-TYPE\u3000", "text/plain"}}),
       {{"content-TYPE", "text/plain"}}},
      {"no content type at all", ruleWith("", {{"X-A", "1"}}), {{"X-A", "1"}}},
      {"blank names dropped, duplicates kept, values untouched",
       ruleWith("", {{"  ", "orphan"}, {"Set-Cookie", " a=1 "}, {"Set-Cookie", "b=2"}}),
       {{"Set-Cookie", " a=1 "}, {"Set-Cookie", "b=2"}}},
      {"content type used untrimmed",
       ruleWith(" text/html ", {}),
       {{"Content-Type", " text/html "}}},
      // Anything that would let a rule write raw bytes into the response head is dropped.
      {"names that are not tokens are dropped",
       ruleWith("", {{"Bad Name", "1"},
                     {"X-Ok\n", "1"},
                     {"X:Colon", "1"},
                     {"Caf\u00e9", "1"},
                     {"X-Ok", "1"}}),
       {{"X-Ok", "1"}}},
      {"values with CR, LF or NUL are dropped",
       ruleWith("", {{"X-A", "1\r\nSet-Cookie: evil=1"},
                     {"X-B", std::string("a\0b", 3)},
                     {"X-C", "line\n"},
                     {"X-D", "fine\tvalue"}}),
       {{"X-D", "fine\tvalue"}}},
      {"a Content-Type that was dropped does not suppress the rule's own",
       ruleWith("text/plain", {{"Content-Type", "text/html\r\nX-Evil: 1"}}),
       {{"Content-Type", "text/plain"}}},
      {"an unsafe rule content type is not sent", ruleWith("text/plain\r\nX-Evil: 1", {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rule.wireHeaders(), c.expected);
  }
}

// The written JSON escapes '/' as "\/", writes "é" as raw UTF-8 rather than an escape, and keeps
// the key order id, pattern, method, statusCode, contentType, bodyText, enabled, headers.
TEST(MapLocalRule, JSONFormWritesEveryKeyAndReadsTheStoredForm) {
  MapLocalRule rule("L1", "shop.test/api/*", "GET", 404, "application/json",
                    "{\"caf\u00e9\":\"/\"}", false, {{"X-A", "1"}});
  EXPECT_EQ(json::write(rule.toJSON()),
            R"({"id":"L1","pattern":"shop.test\/api\/*","method":"GET","statusCode":404,)"
            R"("contentType":"application\/json","bodyText":"{\"caf)"
            "\u00e9"
            R"(\":\"\/\"}","enabled":false,"headers":[{"name":"X-A","value":"1"}]})");
  EXPECT_EQ(MapLocalRule::fromJSON(rule.toJSON()), rule);
  // An empty header list is still written as "headers":[] rather than left out.
  EXPECT_EQ(json::write(ruleWith("", {}).toJSON()).find(R"("headers":[])") != std::string::npos,
            true);

  // Only method and headers may be missing. They default to "*" and no headers.
  auto minimal = MapLocalRule::fromJSON(*json::parse(
      R"({"id":"a","pattern":"p","statusCode":200,"contentType":"","bodyText":"","enabled":true})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->method, "*");
  EXPECT_TRUE(minimal->headers.empty());
}

TEST(MapLocalRule, RefusesMissingRequiredKeysAndWrongTypes) {
  const char* base = R"("id":"a","pattern":"p","contentType":"","bodyText":"")";
  struct Case {
    std::string rest;
    bool readable;
  };
  // A status of 200.0 is read as an integer, while 200.5 or "200" is refused. null counts as
  // missing for headers and method. Both statusCode and enabled are required. A header without a
  // value, a headers object or a numeric method makes the whole rule unreadable.
  const Case cases[] = {
      {R"(,"statusCode":200,"enabled":true)", true},
      {R"(,"statusCode":200.0,"enabled":true,"headers":null,"method":null)", true},
      {R"(,"statusCode":100,"enabled":true)", true},
      {R"(,"statusCode":599,"enabled":true)", true},
      {R"(,"statusCode":200)", false},  // "enabled" is required
      {R"(,"enabled":true)", false},
      {R"(,"statusCode":"200","enabled":true)", false},
      {R"(,"statusCode":200.5,"enabled":true)", false},
      {R"(,"statusCode":200,"enabled":true,"headers":[{"name":"X"}])", false},
      {R"(,"statusCode":200,"enabled":true,"headers":{})", false},
      {R"(,"statusCode":200,"enabled":true,"method":7)", false},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + base + c.rest + "}";
    SCOPED_TRACE(text);
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(MapLocalRule::fromJSON(*value).has_value(), c.readable);
  }
}

// The editor stores whatever integer the user types, 0 and 700 included; one such rule must not
// make the whole rules document unreadable. Whether a code can go on a status line is the
// responder's check.
TEST(MapLocalRule, KeepsAnyIntegerStatusCodeAsStored) {
  // The codes below 100 and above 599 include a negative one and 4,294,967,496, which is past the
  // 32-bit unsigned range. Each must survive reading and writing unchanged, yet fail
  // isValidStatusCode.
  for (int64_t code : {int64_t{0}, int64_t{99}, int64_t{600}, int64_t{-200}, int64_t{4294967496}}) {
    auto value = json::parse(R"({"id":"a","pattern":"p","contentType":"","bodyText":"",)"
                             R"("enabled":true,"statusCode":)" +
                             std::to_string(code) + "}");
    ASSERT_TRUE(value.has_value());
    auto rule = MapLocalRule::fromJSON(*value);
    ASSERT_TRUE(rule.has_value()) << code;
    EXPECT_EQ(rule->statusCode, code);
    EXPECT_EQ(rule->toJSON()["statusCode"], code);
    EXPECT_FALSE(MapLocalRule::isValidStatusCode(code));
  }
  // 100 and 599 are the edges isValidStatusCode accepts.
  EXPECT_TRUE(MapLocalRule::isValidStatusCode(100));
  EXPECT_TRUE(MapLocalRule::isValidStatusCode(599));
}

}  // namespace
}  // namespace wirelark
