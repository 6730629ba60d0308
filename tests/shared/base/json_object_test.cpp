#include "shared/base/json_object.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/base/json.h"

namespace wirelark {
namespace {

std::string keyOf(int i) { return "k" + std::to_string(i); }

std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Sizes on both sides of the point where an object starts to index its keys.
class JsonObjectSizes : public ::testing::TestWithParam<int> {};

TEST_P(JsonObjectSizes, KeepsInsertionOrderAndFindsEveryKey) {
  const int count = GetParam();
  json::Value object = json::Value::object();
  std::vector<std::string> expected;
  // Descending keys, so the order kept is the order added, never a sorted one.
  for (int i = count - 1; i >= 0; --i) {
    object[keyOf(i)] = i;
    expected.push_back(keyOf(i));
  }
  EXPECT_EQ(keysOf(object), expected);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(object.contains(keyOf(i))) << keyOf(i);
    EXPECT_EQ(object.at(keyOf(i)), i);
    EXPECT_EQ(object.find(std::string_view(keyOf(i)))->get<int>(), i);
  }
  EXPECT_FALSE(object.contains("missing"));
  EXPECT_EQ(object.count("missing"), 0u);
  EXPECT_THROW((void)object.at("missing"), json::Value::out_of_range);

  // Setting an existing key changes its value in place.
  object[keyOf(0)] = "again";
  EXPECT_EQ(object.size(), static_cast<size_t>(count));
  EXPECT_EQ(keysOf(object), expected);
  EXPECT_EQ(object[keyOf(0)], "again");
}

TEST_P(JsonObjectSizes, ErasingKeepsTheOrderAndTheLookupsOfTheRest) {
  const int count = GetParam();
  json::Value object = json::Value::object();
  for (int i = 0; i < count; ++i) object[keyOf(i)] = i;
  // Every even key goes: by key, and the first one through an iterator.
  object.erase(object.begin());
  for (int i = 2; i < count; i += 2) EXPECT_EQ(object.erase(keyOf(i)), 1u);
  EXPECT_EQ(object.erase("missing"), 0u);

  std::vector<std::string> expected;
  for (int i = 1; i < count; i += 2) expected.push_back(keyOf(i));
  EXPECT_EQ(keysOf(object), expected);
  for (int i = 0; i < count; ++i) EXPECT_EQ(object.contains(keyOf(i)), i % 2 == 1) << keyOf(i);

  // Keys added after the erasures are found too.
  object["late"] = true;
  EXPECT_TRUE(object.at("late").get<bool>());
  EXPECT_EQ(keysOf(object).back(), "late");
}

TEST_P(JsonObjectSizes, CopiesAreIndependentAndCompareByMembersInOrder) {
  const int count = GetParam();
  json::Value object = json::Value::object();
  for (int i = 0; i < count; ++i) object[keyOf(i)] = {{"nested", i}, {"list", {i, i + 1}}};
  json::Value copy = object;
  EXPECT_EQ(copy, object);
  copy[keyOf(0)]["nested"] = -1;
  EXPECT_NE(copy, object);
  EXPECT_EQ(object[keyOf(0)]["nested"], 0);
  // Nested values survive the object's growth intact.
  for (int i = 0; i < count; ++i) EXPECT_EQ(object[keyOf(i)]["list"][1], i + 1);

  // The same members in another order are another object, as the written text would differ.
  json::Value reversed = json::Value::object();
  for (int i = count - 1; i >= 0; --i) reversed[keyOf(i)] = object[keyOf(i)];
  if (count > 1) {
    EXPECT_NE(reversed, object);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, JsonObjectSizes, ::testing::Values(1, 8, 9, 17, 1000));

TEST(JsonObject, ParsedDuplicateKeyKeepsItsFirstPlaceAndItsLastValue) {
  for (int others : {1, 40}) {
    std::string text = R"({"dup":1)";
    for (int i = 0; i < others; ++i) text += ",\"" + keyOf(i) + "\":" + std::to_string(i);
    text += R"(,"dup":2})";
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), static_cast<size_t>(others + 1));
    EXPECT_EQ(keysOf(*value).front(), "dup");
    EXPECT_EQ((*value)["dup"], 2);
  }
}

TEST(JsonObject, BuildsFromMapsAndListsAndConvertsBack) {
  std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  json::Value fromMap = map;
  EXPECT_EQ(keysOf(fromMap), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((fromMap.get<std::map<std::string, int>>()), map);

  json::Value literal = {{"z", 1}, {"y", {{"x", nullptr}}}};
  EXPECT_EQ(json::write(literal), R"({"z":1,"y":{"x":null}})");

  json::Value merged = {{"a", 1}};
  merged.update(json::Value{{"b", 2}, {"a", 3}});
  EXPECT_EQ(json::write(merged), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace wirelark
