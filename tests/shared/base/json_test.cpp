#include "shared/base/json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace wirelark {
namespace {

TEST(JsonWrite, CompactPrettyAndSortedForms) {
  auto value = json::parse(R"({"b":[1,2.5,"a/b"],"a":{"z":null,"y":true},"e":{},"f":[]})");
  ASSERT_TRUE(value);
  struct Case {
    json::WriteOptions options;
    std::string expected;
  } cases[] = {
      {{}, R"({"b":[1,2.5,"a\/b"],"a":{"z":null,"y":true},"e":{},"f":[]})"},
      {{.sortedKeys = true, .escapeSlashes = false},
       R"({"a":{"y":true,"z":null},"b":[1,2.5,"a/b"],"e":{},"f":[]})"},
      {{.pretty = true, .sortedKeys = true, .escapeSlashes = false},
       "{\n  \"a\" : {\n    \"y\" : true,\n    \"z\" : null\n  },\n  \"b\" : [\n    1,\n    2.5,\n"
       "    \"a/b\"\n  ],\n  \"e\" : {},\n  \"f\" : []\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(*value, c.options), c.expected);
}

// Pretty output of deep nests grows with the square of the depth unless its indentation and size
// are bounded; past the size bound nothing is made and the caller shows the text raw.
TEST(JsonWrite, PrettyOutputIsBoundedInIndentationAndSize) {
  auto nest = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + "1" +
           std::string(static_cast<size_t>(depth), ']');
  };
  auto pretty = [](int levels, size_t bytes) {
    return json::WriteOptions{.pretty = true, .maxIndentLevels = levels, .maxBytes = bytes};
  };
  const size_t unbounded = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    std::string document;
    json::WriteOptions options;
    std::optional<std::string> expected;  // absent: OutputTooLarge
  } cases[] = {
      {"shallow, within both bounds", R"({"a":[1]})", pretty(2, 100),
       "{\n  \"a\" : [\n    1\n  ]\n}"},
      {"indentation stops at its level", nest(3), pretty(1, unbounded),
       "[\n  [\n  [\n  1\n  ]\n  ]\n]"},
      {"no indentation at all", nest(2), pretty(0, unbounded), "[\n[\n1\n]\n]"},
      {"exactly the size bound", "[1]", pretty(8, 7), "[\n  1\n]"},
      {"one byte past the size bound", "[1]", pretty(8, 6), std::nullopt},
      {"a long string counts", R"(["0123456789"])", pretty(8, 12), std::nullopt},
      {"a compact form is bounded too", "[1,2,3]", json::WriteOptions{.maxBytes = 3}, std::nullopt},
      {"deep nest past a small bound", nest(500), pretty(json::displayIndentLevels, 40000),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.document);
    ASSERT_TRUE(value) << c.name;
    if (c.expected) {
      EXPECT_EQ(json::write(*value, c.options), *c.expected) << c.name;
    } else {
      EXPECT_THROW(json::write(*value, c.options), json::OutputTooLarge) << c.name;
    }
  }
  // 500 levels make 1,001 lines: unbounded they hold 250,000 spaces, with the display's bound at
  // most 64 each.
  auto deep = json::parse(nest(500));
  ASSERT_TRUE(deep);
  auto shown = json::write(*deep, pretty(json::displayIndentLevels, json::displayMaxBytes));
  EXPECT_LE(shown.size(), 1001u * (2 * json::displayIndentLevels + 2));
  EXPECT_GT(json::write(*deep, pretty(json::maxDepth, unbounded)).size(), 250000u);
}

TEST(JsonWrite, StringsEscapeControlsButKeepNonAscii) {
  json::Value s = std::string("q\"b\\n\n\t\x01 é");
  EXPECT_EQ(json::write(s), R"("q\"b\\n\n\t\u0001 é")");
}

TEST(JsonWrite, NumbersUseShortestFormAndRefuseNonFinite) {
  EXPECT_EQ(json::write(json::Value(0.1)), "0.1");
  EXPECT_EQ(json::write(json::Value(3.0)), "3");
  EXPECT_EQ(json::write(json::Value(-12)), "-12");
  EXPECT_THROW(json::write(json::Value(std::numeric_limits<double>::infinity())), json::WriteError);
  EXPECT_THROW(json::write(json::Value(std::nan(""))), json::WriteError);
}

TEST(JsonParse, RefusesMalformedAndTooDeepDocuments) {
  EXPECT_FALSE(json::parse("{"));
  EXPECT_FALSE(json::parse("{} x"));
  EXPECT_TRUE(json::parse("\"top-level string\""));
  std::string deep(json::maxDepth, '[');
  deep += std::string(json::maxDepth, ']');
  EXPECT_TRUE(json::parse(deep));
  std::string tooDeep(json::maxDepth + 1, '[');
  tooDeep += std::string(json::maxDepth + 1, ']');
  EXPECT_FALSE(json::parse(tooDeep));
  // A hostile body far deeper than any stack could hold is refused, not a crash.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

TEST(JsonParse, ValidityCheckAgreesWithTheParser) {
  std::string deep = std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']');
  std::string tooDeep = "[" + deep + "]";
  const char* texts[] = {"{}",      "[1,2,{\"a\":[null]}]",
                         "\"s\"",   "12.5e3",
                         "true",    "{",
                         "{} x",    "",
                         "[1,]",    "{\"a\"}",
                         "\"\\x\"", "01",
                         " null "};
  for (std::string_view text : texts) {
    EXPECT_EQ(json::isValid(text), json::parse(text).has_value()) << text;
  }
  EXPECT_TRUE(json::isValid(deep));
  EXPECT_FALSE(json::isValid(tooDeep));
  EXPECT_FALSE(json::isValid(std::string(1'000'000, '{')));
}

// `count` members of a few bytes each, in one object: {"k0":1,"k1":1,...}.
std::string manyKeys(int count) {
  std::string body = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += "\"k" + std::to_string(i) + "\":1";
  }
  body += '}';
  return body;
}

// Processor time of this thread: what the work cost, however long other processes kept it waiting.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double secondsToParse(const std::string& body) {
  double start = threadSeconds();
  auto value = json::parse(body);
  double seconds = threadSeconds() - start;
  EXPECT_TRUE(value && value->is_structured());
  return seconds;
}

// The best of a few interleaved runs of each body, as processor time: a busy machine slows
// neither more than the other.
std::pair<double, double> bestSecondsToParse(const std::string& small, const std::string& large) {
  double bestSmall = 1e9, bestLarge = 1e9;
  for (int round = 0; round < 3; ++round) {
    bestSmall = std::min(bestSmall, secondsToParse(small));
    bestLarge = std::min(bestLarge, secondsToParse(large));
  }
  return {bestSmall, bestLarge};
}

TEST(JsonParse, ObjectWithEightyThousandKeysKeepsEveryKeyInOrder) {
  std::string body = manyKeys(80'000);
  ASSERT_GT(body.size(), 850'000u);
  auto value = json::parse(body);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->size(), 80'000u);
  int expected = 0;
  for (const auto& [key, member] : value->items()) {
    ASSERT_EQ(key, "k" + std::to_string(expected++));
  }
  EXPECT_EQ(value->at("k79999"), 1);
  EXPECT_EQ(json::write(*value), body);
}

// Each insert used to scan the members before it. Eight times the keys must cost about eight
// times as long, not sixty-four.
TEST(JsonParse, TimeGrowsLinearlyWithTheNumberOfKeys) {
  auto [bestSmall, bestLarge] = bestSecondsToParse(manyKeys(20'000), manyKeys(160'000));
  EXPECT_LT(bestLarge, 10.0);
  EXPECT_LT(bestLarge / std::max(bestSmall, 1e-4), 24.0)
      << "20,000 keys: " << bestSmall << " s, 160,000 keys: " << bestLarge << " s";
}

TEST(JsonParse, LongArrayOfObjectsIsLinearToo) {
  // Closing each nested object once rescanned the whole enclosing array.
  auto objects = [](int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
    return body + "]";
  };
  auto [bestSmall, bestLarge] = bestSecondsToParse(objects(20'000), objects(160'000));
  EXPECT_LT(bestLarge / std::max(bestSmall, 1e-4), 24.0)
      << "20,000 objects: " << bestSmall << " s, 160,000 objects: " << bestLarge << " s";
}

}  // namespace
}  // namespace wirelark
