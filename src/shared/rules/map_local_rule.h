#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/documents/bp_header.h"
#include "shared/http/http_syntax.h"
#include "shared/base/json.h"

namespace wirelark {

// Answers matching requests from the proxy itself with a stored response.
struct MapLocalRule {
  static constexpr std::string_view anyMethod = "*";

  std::string id;
  std::string pattern;
  std::string method = std::string(anyMethod);
  int64_t statusCode = 200;  // as the user typed it; the responder checks isValidStatusCode
  std::string contentType;   // sent when `headers` has no Content-Type; empty for none
  std::string bodyText;      // sent as its UTF-8 bytes
  bool enabled = true;
  std::vector<BPHeader> headers;

  MapLocalRule() = default;
  MapLocalRule(std::string id, std::string pattern, std::string method, int64_t statusCode,
               std::string contentType, std::string bodyText, bool enabled,
               std::vector<BPHeader> headers);

  // A status line can only carry a three-digit code a client understands: a rule with any other
  // code is kept as stored but must not be answered with it.
  static bool isValidStatusCode(int64_t code) { return HTTPSyntax::isValidStatusCode(code); }

  // The header pairs to send, in order: names trimmed of blanks, blank names dropped, and
  // ("Content-Type", contentType) in front unless a header of that name is present. A pair whose
  // name is not an HTTP token or whose value holds CR, LF or NUL is dropped too: written out it
  // would split the response or inject headers of its own.
  std::vector<std::pair<std::string, std::string>> wireHeaders() const;

  json::Value toJSON() const;
  // Absent when a required key is missing or a key has the wrong JSON type.
  static std::optional<MapLocalRule> fromJSON(const json::Value& object);

  bool operator==(const MapLocalRule&) const = default;
};

}  // namespace wirelark
