#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace wirelark::jsonfields {

// The one typed reader of JSON object members, for every reader of a stored document or message.
// An absent or null member is "no value" to the optional readers; a member of the wrong JSON type
// (or a number that does not fit its field) throws Mismatch, which the document's reader catches
// to treat the whole document as unreadable, or turns into its own error (the tunnel records).
class Mismatch : public std::runtime_error {
 public:
  enum class Problem {
    absent,      // a required member is missing
    null,        // a required member is null
    wrongType,   // a value of another JSON type
    outOfRange,  // a number that does not fit the field
  };

  explicit Mismatch(std::string_view key);
  Mismatch(Problem problem, std::string_view key, std::string_view expected,
           const json::Value* found);

  Problem problem = Problem::wrongType;
  std::string key;
  // The field's type as the decoders of the platform name it ("String", "Int64", ...).
  std::string expected;
  // What stood there instead: "null", "bool", "a string", "a number", "an array", "a dictionary".
  std::string foundType;
  // The value as JSON text (for a number out of range).
  std::string foundText;
};

// The object itself must be an object, else Mismatch.
const json::Value& requireObject(const json::Value& value, std::string_view what);

std::optional<std::string> optionalString(const json::Value& object, std::string_view key);
std::optional<bool> optionalBool(const json::Value& object, std::string_view key);
// Integers written with or without a fraction or exponent are accepted when whole and within
// the field's range; any other number does not fit (outOfRange).
std::optional<int64_t> optionalInteger(const json::Value& object, std::string_view key);
std::optional<uint64_t> optionalUnsigned(const json::Value& object, std::string_view key);
std::optional<double> optionalNumber(const json::Value& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const json::Value& object,
                                                        std::string_view key);
// The array member itself (its elements are checked by the caller), or null when absent.
const json::Value* optionalArray(const json::Value& object, std::string_view key);
const json::Value* optionalObject(const json::Value& object, std::string_view key);

// Required variants: absent or null throws Mismatch as well.
std::string requiredString(const json::Value& object, std::string_view key);
bool requiredBool(const json::Value& object, std::string_view key);
int64_t requiredInteger(const json::Value& object, std::string_view key);
uint64_t requiredUnsigned(const json::Value& object, std::string_view key);
double requiredNumber(const json::Value& object, std::string_view key);
const json::Value& requiredArray(const json::Value& object, std::string_view key);

json::Value stringArray(const std::vector<std::string>& texts);

}  // namespace wirelark::jsonfields
