#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wirelark::json {

using Value = nlohmann::ordered_json;

// Deeper documents are refused: a hostile body must not exhaust the stack of whoever walks it.
constexpr int maxDepth = 512;

// Strict parse of a whole document (any top-level value). Absent on malformed input, on trailing
// garbage, or when nesting is deeper than maxDepth.
std::optional<Value> parse(std::string_view text);

struct WriteOptions {
  bool pretty = false;        // two-space indentation, one member per line, " : " separators
  bool sortedKeys = false;    // members of every object sorted by key (byte order of UTF-8)
  bool escapeSlashes = true;  // "/" written as "\/"
};

class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes JSON the way the desktop's standard writer does: shortest round-trip numbers, integral
// values without a fraction, non-ASCII unescaped, control characters as \uXXXX (\n, \r, \t, \b, \f
// short forms). Throws WriteError for a non-finite number.
std::string write(const Value& value, const WriteOptions& options = {});

}  // namespace wirelark::json
