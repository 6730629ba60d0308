#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/base/json.h"

namespace wirelark {

// Why a tunnel record could not be encoded or decoded. Decoding never yields a partial value.
class TunnelCodingError : public std::runtime_error {
 public:
  enum class Kind {
    typeMismatch,   // a value of the wrong JSON type, or not exactly one command key
    keyNotFound,    // a required member is missing
    valueNotFound,  // a required member is null
    dataCorrupted,  // not JSON at all, or a number that does not fit its field
    invalidValue,   // encoding: a value JSON cannot hold (a non-finite number, text not UTF-8)
  };
  TunnelCodingError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind(kind) {}
  const Kind kind;
};

// Typed member readers shared by the tunnel records' decoders: each throws TunnelCodingError.
namespace tunnel_json {

json::Value parseObject(std::string_view bytes);
const json::Value& object(const json::Value& value, std::string_view what);
// Required members: missing → keyNotFound, null → valueNotFound, wrong type → typeMismatch.
bool requiredBool(const json::Value& object, std::string_view key);
double requiredDouble(const json::Value& object, std::string_view key);
int64_t requiredInt64(const json::Value& object, std::string_view key);
uint64_t requiredUInt64(const json::Value& object, std::string_view key);
std::string requiredString(const json::Value& object, std::string_view key);
// Optional members: missing or null → absent; wrong type → typeMismatch.
std::optional<int64_t> optionalInt64(const json::Value& object, std::string_view key);
std::optional<std::string> optionalString(const json::Value& object, std::string_view key);
// Compact JSON; a non-finite number or a text that is not UTF-8 is an invalidValue error.
std::string write(const json::Value& value);

}  // namespace tunnel_json

}  // namespace wirelark
