#include "shared/base/json_fields.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace wirelark::jsonfields {

namespace {

std::string typeName(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::object:
      return "a dictionary";
    default:
      return "a number";
  }
}

const json::Value* find(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member, or null when it is absent or JSON null.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* value = find(object, key);
  return value && !value->is_null() ? value : nullptr;
}

// The member of a required field: absent or null throws.
const json::Value& required(const json::Value& object, std::string_view key,
                            std::string_view expected) {
  const json::Value* value = find(object, key);
  if (!value) throw Mismatch(Mismatch::Problem::absent, key, expected, nullptr);
  if (value->is_null()) throw Mismatch(Mismatch::Problem::null, key, expected, value);
  return *value;
}

[[noreturn]] void wrongType(std::string_view key, std::string_view expected,
                            const json::Value& found) {
  throw Mismatch(Mismatch::Problem::wrongType, key, expected, &found);
}

// Integral JSON numbers, also written with a fraction or an exponent, that fit the range.
template <typename Integer>
Integer integer(const json::Value& value, std::string_view key, std::string_view type) {
  if (!value.is_number()) wrongType(key, type, value);
  auto doesNotFit = [&] { throw Mismatch(Mismatch::Problem::outOfRange, key, type, &value); };
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<Integer>::max())) doesNotFit();
    return static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    if (number < 0 && std::is_unsigned_v<Integer>) doesNotFit();
    return static_cast<Integer>(number);
  }
  double number = value.get<double>();
  // 2^63 and 2^64 are exact doubles; anything at or above them does not fit.
  constexpr double limit =
      std::is_unsigned_v<Integer> ? 18446744073709551616.0 : 9223372036854775808.0;
  constexpr double lowest = std::is_unsigned_v<Integer> ? 0.0 : -9223372036854775808.0;
  if (!std::isfinite(number) || number != std::trunc(number) || number >= limit ||
      number < lowest) {
    doesNotFit();
  }
  return static_cast<Integer>(number);
}

}  // namespace

Mismatch::Mismatch(std::string_view key)
    : std::runtime_error("unreadable value for \"" + std::string(key) + "\""), key(key) {}

Mismatch::Mismatch(Problem problem, std::string_view key, std::string_view expected,
                   const json::Value* found)
    : Mismatch(key) {
  this->problem = problem;
  this->expected = expected;
  if (found) {
    foundType = typeName(*found);
    if (found->is_number()) foundText = json::write(*found);
  }
}

const json::Value& requireObject(const json::Value& value, std::string_view what) {
  if (!value.is_object()) wrongType(what, "Dictionary<String, Any>", value);
  return value;
}

std::optional<std::string> optionalString(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(key, "String", *value);
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongType(key, "Bool", *value);
  return value->get<bool>();
}

std::optional<int64_t> optionalInteger(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  return integer<int64_t>(*value, key, "Int64");
}

std::optional<uint64_t> optionalUnsigned(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  return integer<uint64_t>(*value, key, "UInt64");
}

std::optional<double> optionalNumber(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) wrongType(key, "Double", *value);
  return value->get<double>();
}

std::optional<std::vector<std::string>> optionalStrings(const json::Value& object,
                                                        std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) wrongType(key, "Array<String>", *value);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) wrongType(key, "String", element);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

const json::Value* optionalArray(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value && !value->is_array()) wrongType(key, "Array<Any>", *value);
  return value;
}

const json::Value* optionalObject(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value && !value->is_object()) wrongType(key, "Dictionary<String, Any>", *value);
  return value;
}

std::string requiredString(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "String");
  if (!value.is_string()) wrongType(key, "String", value);
  return value.get<std::string>();
}

bool requiredBool(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "Bool");
  if (!value.is_boolean()) wrongType(key, "Bool", value);
  return value.get<bool>();
}

int64_t requiredInteger(const json::Value& object, std::string_view key) {
  return integer<int64_t>(required(object, key, "Int64"), key, "Int64");
}

uint64_t requiredUnsigned(const json::Value& object, std::string_view key) {
  return integer<uint64_t>(required(object, key, "UInt64"), key, "UInt64");
}

double requiredNumber(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "Double");
  if (!value.is_number()) wrongType(key, "Double", value);
  return value.get<double>();
}

const json::Value& requiredArray(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "Array<Any>");
  if (!value.is_array()) wrongType(key, "Array<Any>", value);
  return value;
}

json::Value stringArray(const std::vector<std::string>& texts) {
  json::Value array = json::Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

}  // namespace wirelark::jsonfields
