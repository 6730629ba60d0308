/*
 * Reads single members of a JSON object as typed values. Each reader looks the key up once through
 * member(), treats an absent or null member as no value, and throws Mismatch when the member
 * exists with another JSON type. The required variants wrap the optional ones and also throw on no
 * value, so absent, null and a wrong type all end in the same Mismatch. Its message quotes the
 * key, or the description given to requireObject.
 */
#include "shared/base/json_fields.h"

#include <cmath>
#include <limits>

namespace wirelark::jsonfields {

Mismatch::Mismatch(std::string_view key)
    : std::runtime_error("unreadable value for \"" + std::string(key) + "\"") {}

namespace {

// The member, or null when it is absent or JSON null.
const json::Value* member(const json::Value& object, std::string_view key) {
  // nlohmann's find on a value that is not an object returns end, so such a value reads as having
  // no members.
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const json::Value& requireObject(const json::Value& value, std::string_view what) {
  if (!value.is_object()) throw Mismatch(what);
  return value;
}

std::optional<std::string> optionalString(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw Mismatch(key);
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw Mismatch(key);
  return value->get<bool>();
}

std::optional<int64_t> optionalInteger(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  // nlohmann counts unsigned numbers as integers too, and parses non-negative literals as
  // unsigned, so this branch takes only negative integers.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    // Example: 9223372036854775808 (2^63) is one past int64's maximum and throws, while
    // 9223372036854775807 is returned as is.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw Mismatch(key);
    return static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    // 2^63 is the first double past the int64 range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      // Example: 5.0 becomes 5, while 5.5, 1e19 and non-finite values fall through to Mismatch.
      return static_cast<int64_t>(d);
    }
  }
  throw Mismatch(key);
}

std::optional<double> optionalNumber(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw Mismatch(key);
  // Both integer and floating members are accepted and read as double, e.g. 7 reads as 7.0.
  return value->get<double>();
}

std::optional<std::vector<std::string>> optionalStrings(const json::Value& object,
                                                        std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw Mismatch(key);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& element : *value) {
    // A single non-string element makes the whole member a Mismatch, and no partial list is
    // returned.
    if (!element.is_string()) throw Mismatch(key);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

const json::Value* optionalArray(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  // The pointer refers into the object, so it stays valid only while that object is unchanged.
  if (value && !value->is_array()) throw Mismatch(key);
  return value;
}

const json::Value* optionalObject(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value && !value->is_object()) throw Mismatch(key);
  return value;
}

std::string requiredString(const json::Value& object, std::string_view key) {
  auto value = optionalString(object, key);
  // Reached only for an absent or null member, since a wrong type has already thrown inside
  // optionalString.
  if (!value) throw Mismatch(key);
  return *value;
}

bool requiredBool(const json::Value& object, std::string_view key) {
  auto value = optionalBool(object, key);
  if (!value) throw Mismatch(key);
  return *value;
}

int64_t requiredInteger(const json::Value& object, std::string_view key) {
  auto value = optionalInteger(object, key);
  if (!value) throw Mismatch(key);
  return *value;
}

json::Value stringArray(const std::vector<std::string>& texts) {
  json::Value array = json::Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

}  // namespace wirelark::jsonfields
