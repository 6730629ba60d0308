#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/base/json_object.h"

namespace wirelark::json {

// Objects keep their members in document order (records are written in the order their fields are
// declared) and find a key by hash, so reading a document costs time linear in its size.
using Value = nlohmann::basic_json<OrderedObject>;

// Deeper documents are refused: a hostile body must not exhaust the stack of whoever walks it.
constexpr int maxDepth = 512;

// Strict parse of a whole document (any top-level value). Absent on malformed input, on trailing
// garbage, or when arrays and objects nest more than maxDepth levels deep. A key that comes twice
// in one object keeps its first position and its last value. Time linear in the length of the text.
std::optional<Value> parse(std::string_view text);

// Whether `parse` would accept the text, without building the document.
bool isValid(std::string_view text);

struct WriteOptions {
  bool pretty = false;        // two-space indentation, one member per line, " : " separators
  bool sortedKeys = false;    // members of every object sorted by key (byte order of UTF-8)
  bool escapeSlashes = true;  // "/" written as "\/"
  // Pretty lines deeper than this are indented as at this level. Every level indents every line
  // below it, so a body of deep nests would otherwise be written over once per level: 1 MB of
  // 510-deep nests became 524 MB.
  int maxIndentLevels = maxDepth;
  // Output longer than this is not made (OutputTooLarge): however the indentation is bounded, a
  // pretty form is several times its text, and a person reads a huge one raw anyway.
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

// The bounds of a document pretty-printed for a person to read (the window's viewers).
inline constexpr int displayIndentLevels = 32;
inline constexpr std::size_t displayMaxBytes = std::size_t{32} << 20;

class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The output would pass WriteOptions::maxBytes.
class OutputTooLarge : public WriteError {
 public:
  using WriteError::WriteError;
};

// Writes JSON the way the desktop's standard writer does: shortest round-trip numbers, integral
// values without a fraction, non-ASCII unescaped, control characters as \uXXXX (\n, \r, \t, \b, \f
// short forms). Throws WriteError for a non-finite number, OutputTooLarge past the options' bound.
std::string write(const Value& value, const WriteOptions& options = {});

}  // namespace wirelark::json
