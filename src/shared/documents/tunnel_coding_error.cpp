/*
 * Turns JSON that does not match a tunnel record into a TunnelCodingError carrying a kind and a
 * readable message. Required readers go through one lookup that tells a missing member from a null
 * one before checking the type; optional readers treat missing and null alike and check the type
 * only when a value is there. Integer members share one range-checking template, and writing
 * checks the produced text is UTF-8.
 */
#include "shared/documents/tunnel_coding_error.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "shared/base/text.h"

namespace wirelark::tunnel_json {

namespace {

using Kind = TunnelCodingError::Kind;

// Every type not listed, the numeric kinds among them, reads as "a number" in messages.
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

[[noreturn]] void mismatch(std::string_view expected, const json::Value& found,
                           std::string_view key) {
  // Example: requiredBool on {"on":1} with key "on" throws typeMismatch with "Expected to decode
  // Bool but found a number instead (key "on")."
  throw TunnelCodingError(Kind::typeMismatch, "Expected to decode " + std::string(expected) +
                                                  " but found " + typeName(found) +
                                                  " instead (key \"" + std::string(key) + "\").");
}

const json::Value* find(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json::Value& required(const json::Value& object, std::string_view key,
                            std::string_view expected) {
  auto* value = find(object, key);
  // Missing gives keyNotFound and null gives valueNotFound, both before any type check, so a null
  // member never reports a type mismatch.
  if (!value) {
    throw TunnelCodingError(Kind::keyNotFound,
                            "No value associated with key \"" + std::string(key) + "\".");
  }
  if (value->is_null()) {
    throw TunnelCodingError(Kind::valueNotFound, "Expected " + std::string(expected) +
                                                     " value but found null instead (key \"" +
                                                     std::string(key) + "\").");
  }
  return *value;
}

[[noreturn]] void doesNotFit(const json::Value& value, std::string_view type,
                             std::string_view key) {
  // The offending number is written back into the message so the reader sees the value that did
  // not fit.
  throw TunnelCodingError(Kind::dataCorrupted, "Parsed JSON number <" + json::write(value) +
                                                   "> does not fit in " + std::string(type) +
                                                   " (key \"" + std::string(key) + "\").");
}

// Integral JSON numbers, also written with a fraction or an exponent, that fit the range.
template <typename Integer>
Integer integer(const json::Value& value, std::string_view type, std::string_view key) {
  if (!value.is_number()) mismatch(type, value, key);
  // Unsigned values are compared as uint64 first, so one above the target's maximum, such as 2^63
  // for Int64, is refused instead of cast.
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<Integer>::max())) {
      doesNotFit(value, type, key);
    }
    return static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    // Example: -1 read for UInt64 is refused; for Int64 every int64 value fits, so the cast keeps
    // it.
    if (number < 0 && std::is_unsigned_v<Integer>) doesNotFit(value, type, key);
    return static_cast<Integer>(number);
  }
  double number = value.get<double>();
  // 2^63 and 2^64 are exact doubles; anything at or above them does not fit.
  constexpr double limit =
      std::is_unsigned_v<Integer> ? 18446744073709551616.0 : 9223372036854775808.0;
  constexpr double lowest = std::is_unsigned_v<Integer> ? 0.0 : -9223372036854775808.0;
  // Floating values must be whole and inside [lowest, limit): 5.0 gives 5, 5.5 and NaN are
  // refused, and for Int64 exactly -2^63 still fits because the lower bound is inclusive.
  if (!std::isfinite(number) || number != std::trunc(number) || number >= limit ||
      number < lowest) {
    doesNotFit(value, type, key);
  }
  return static_cast<Integer>(number);
}

}  // namespace

json::Value parseObject(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    throw TunnelCodingError(Kind::dataCorrupted, "The given data was not valid JSON.");
  }
  // The top level must be an object, with "the top level" standing where a key would go: a valid
  // array gives typeMismatch, while text that is not JSON gives dataCorrupted.
  object(*parsed, "the top level");
  return std::move(*parsed);
}

const json::Value& object(const json::Value& value, std::string_view what) {
  if (!value.is_object()) mismatch("Dictionary<String, Any>", value, what);
  return value;
}

bool requiredBool(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "Bool");
  if (!value.is_boolean()) mismatch("Bool", value, key);
  return value.get<bool>();
}

double requiredDouble(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "Double");
  // Any number is accepted as a Double, so an integer member such as 3 reads as 3.0.
  if (!value.is_number()) mismatch("Double", value, key);
  return value.get<double>();
}

int64_t requiredInt64(const json::Value& object, std::string_view key) {
  return integer<int64_t>(required(object, key, "Int64"), "Int64", key);
}

uint64_t requiredUInt64(const json::Value& object, std::string_view key) {
  return integer<uint64_t>(required(object, key, "UInt64"), "UInt64", key);
}

std::string requiredString(const json::Value& object, std::string_view key) {
  const auto& value = required(object, key, "String");
  if (!value.is_string()) mismatch("String", value, key);
  return value.get<std::string>();
}

std::optional<int64_t> optionalInt64(const json::Value& object, std::string_view key) {
  auto* value = find(object, key);
  // Missing and null both give no value; a present value of the wrong type or range still throws
  // through the integer reader.
  if (!value || value->is_null()) return std::nullopt;
  return integer<int64_t>(*value, "Int64", key);
}

std::optional<std::string> optionalString(const json::Value& object, std::string_view key) {
  auto* value = find(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) mismatch("String", *value, key);
  return value->get<std::string>();
}

std::string write(const json::Value& value) {
  std::string bytes;
  try {
    bytes = json::write(value);
  } catch (const json::WriteError& error) {
    // The library's write failure is reported as invalidValue with the library's own message.
    throw TunnelCodingError(Kind::invalidValue, error.what());
  }
  // Text is written unescaped, so a string that is not UTF-8 would make bytes no reader takes.
  if (!text::isValidUTF8(bytes)) {
    throw TunnelCodingError(Kind::invalidValue, "Invalid string value (not UTF-8) in JSON write");
  }
  return bytes;
}

}  // namespace wirelark::tunnel_json
