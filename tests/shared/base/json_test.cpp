#include "shared/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace wirelark
