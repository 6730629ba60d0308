/*
 * Reads a Content-Type value by cutting it at ";": the first piece is the media type and the rest
 * are parameters.
 */
#include "shared/http/media_type.h"

#include "shared/base/characters.h"
#include "shared/base/text.h"

namespace wirelark {

std::string MediaType::base(std::optional<std::string_view> contentType) {
  if (!contentType) return "";
  auto pieces = text::splitOmittingEmpty(*contentType, ';', 1);
  if (pieces.empty()) return "";
  return text::lowercased(text::trimBlanks(pieces.front()));
}

std::optional<std::string> MediaType::parameter(std::string_view name,
                                                std::optional<std::string_view> contentType) {
  if (!contentType) return std::nullopt;
  auto pieces = text::splitOmittingEmpty(*contentType, ';');
  // Fewer than two pieces means there is no parameter to look at.
  if (pieces.size() < 2) return std::nullopt;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string piece = text::trimBlanks(pieces[i]);
    auto equals = piece.find('=');
    // A parameter piece without "=" is skipped.
    if (equals == std::string::npos) continue;
    std::string key = text::trimBlanks(std::string_view(piece).substr(0, equals));
    // The first matching name wins, so "charset=a; charset=b" gives "a".
    if (!text::equalsIgnoringCase(key, name)) continue;
    std::string value = text::trimBlanks(std::string_view(piece).substr(equals + 1));
    // Only one pair of quotes comes off; backslash escapes stay as the sender wrote them.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A value that is empty after unquoting, such as charset="", reads as absent.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool MediaType::isXML(std::optional<std::string_view> contentType) {
  auto media = base(contentType);
  // Matches both "text/xml" and suffixed types such as "application/atom+xml".
  return media.ends_with("/xml") || media.ends_with("+xml");
}

bool MediaType::isHTML(std::optional<std::string_view> contentType) {
  auto media = base(contentType);
  return media == "text/html" || media == "application/xhtml+xml";
}

bool MediaType::isURLEncodedForm(std::optional<std::string_view> contentType) {
  return base(contentType) == "application/x-www-form-urlencoded";
}

bool MediaType::isMultipartForm(std::optional<std::string_view> contentType) {
  // Any multipart subtype counts, "multipart/mixed" as well as "multipart/form-data".
  return base(contentType).starts_with("multipart/");
}

}  // namespace wirelark
