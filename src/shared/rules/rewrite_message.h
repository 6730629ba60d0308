#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/documents/bp_header.h"

namespace wirelark {

// One HTTP message as rewrite rules and user scripts see it. Header names compare
// case-insensitively in every operation here.
struct RewriteMessage {
  std::string method;
  std::string uri;  // origin form: path, optionally "?" and the query
  int64_t statusCode = 0;
  std::vector<BPHeader> headers;  // wire order, repeats and letter case kept
  std::string body;               // raw bytes, possibly empty

  bool operator==(const RewriteMessage&) const = default;

  // Value of the first header with that name.
  std::optional<std::string> header(std::string_view name) const;
  // Leaves exactly one header of that name: at the place of the first old one (with the given
  // letter case), or appended when there was none.
  void setHeader(std::string_view name, std::string_view value);
  // Removes every header of that name.
  void removeHeader(std::string_view name);

  static bool sameHeaderName(std::string_view a, std::string_view b);
};

}  // namespace wirelark
