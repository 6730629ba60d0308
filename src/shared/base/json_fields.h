#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace wirelark::jsonfields {

// Strict typed reads of one member of a JSON object, for the readers of stored documents. An absent
// or null member is "no value"; a member of the wrong JSON type throws Mismatch, which the
// document's reader catches to treat the whole document as unreadable (the readers themselves never
// throw to their callers).
class Mismatch : public std::runtime_error {
 public:
  explicit Mismatch(std::string_view key);
};

// The object itself must be an object, else Mismatch.
const json::Value& requireObject(const json::Value& value, std::string_view what);

std::optional<std::string> optionalString(const json::Value& object, std::string_view key);
std::optional<bool> optionalBool(const json::Value& object, std::string_view key);
// Integers written with or without a fraction are accepted when whole and within 64 bits; any
// other number does not fit an integer field and counts as the wrong type.
std::optional<int64_t> optionalInteger(const json::Value& object, std::string_view key);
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

json::Value stringArray(const std::vector<std::string>& texts);

}  // namespace wirelark::jsonfields
