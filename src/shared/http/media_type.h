#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// Reads a Content-Type header value. Every operation is a pure function; absent values give
// empty or negative answers.
class MediaType {
 public:
  MediaType() = delete;

  // The bare media type, blanks trimmed and lower-cased; "" when absent.
  static std::string base(std::optional<std::string_view> contentType);
  // The named parameter (name compared case-insensitively, one pair of surrounding double quotes
  // removed, no other unquoting); absent when missing or empty.
  static std::optional<std::string> parameter(std::string_view name,
                                              std::optional<std::string_view> contentType);

  static bool isXML(std::optional<std::string_view> contentType);
  static bool isHTML(std::optional<std::string_view> contentType);
  static bool isURLEncodedForm(std::optional<std::string_view> contentType);
  static bool isMultipartForm(std::optional<std::string_view> contentType);
};

}  // namespace wirelark
