/*
 * Derives an exchange's content kind from its media types and gives each kind its label and
 * colour. A media type is the body's recorded type or else the first Content-Type header, cut to
 * its first non-empty semicolon piece, trimmed and lower-cased by normalised(). kind() asks the
 * GraphQL endpoint test first, then matches the response type by substring in a fixed order, and
 * only then looks at a form request body. rawValue() is both the display title and the key that
 * contentKindFromRaw() matches against.
 */
#include "app/kit/content_kind.h"

#include "app/kit/theme.h"
#include "shared/inspect/graphql.h"

namespace wirelark {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string normalised(std::string_view value) {
  // The first non-empty piece between semicolons, or the whole text when every piece is empty.
  std::string_view piece = value;
  size_t start = 0;
  // The bound is inclusive so that a piece after a final ';' is still looked at; start = end + 1
  // then passes the size and ends the loop. A blank first piece such as " ; text/html" is
  // non-empty, so it is the one chosen, and it trims to an empty string.
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) {
      piece = value.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  size_t first = piece.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = piece.find_last_not_of(" \t");
  std::string result(piece.substr(first, last - first + 1));
  for (char& c : result) {
    // ASCII-only lower-casing keeps the result independent of the process locale: "Text/HTML;
    // charset=UTF-8" gives "text/html".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::optional<std::string> mime(const std::optional<BodyRef>& body,
                                const std::vector<HeaderPair>& headers) {
  // A recorded media type wins over any header; an empty one counts as absent, so the headers are
  // consulted.
  if (body && body->mediaType && !body->mediaType->empty()) return normalised(*body->mediaType);
  for (const auto& header : headers) {
    // Twelve is the length of "content-type", so other headers are skipped without copying them;
    // the first match wins and later duplicates are ignored.
    if (header.name.size() != 12) continue;
    std::string name = header.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A blank header value yields an engaged but empty string, which kind() then matches to no
    // type.
    if (name == "content-type") return normalised(header.value);
  }
  return std::nullopt;
}

bool isForm(std::string_view type) {
  return contains(type, "form-urlencoded") || contains(type, "multipart/form-data");
}

}  // namespace

std::string_view rawValue(ContentKind kind) {
  switch (kind) {
    case ContentKind::json:
      return "JSON";
    case ContentKind::graphql:
      return "GraphQL";
    case ContentKind::form:
      return "Form";
    case ContentKind::http:
      return "HTTP";
    case ContentKind::https:
      return "HTTPS";
    case ContentKind::decrypted:
      return "Decrypted";
    case ContentKind::js:
      return "JS";
    case ContentKind::css:
      return "CSS";
    case ContentKind::image:
      return "Image";
    case ContentKind::document:
      return "Document";
  }
  return {};
}

// Linear, exact and case-sensitive: "JSON" gives json, "json" gives nothing.
std::optional<ContentKind> contentKindFromRaw(std::string_view raw) {
  for (ContentKind kind : allContentKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

QString title(ContentKind kind) {
  auto raw = rawValue(kind);
  return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
}

QColor graphqlTint() { return {229, 53, 171}; }

// Form and document share a colour, as do https and decrypted; js and image use literal colours
// rather than palette entries.
QColor tint(ContentKind kind) {
  switch (kind) {
    case ContentKind::json:
      return Palette::warn();
    case ContentKind::graphql:
      return graphqlTint();
    case ContentKind::form:
    case ContentKind::document:
      return Palette::redirect();
    case ContentKind::http:
      return Palette::neutral();
    case ContentKind::https:
    case ContentKind::decrypted:
      return Palette::ok();
    case ContentKind::js:
      return {234, 179, 8};
    case ContentKind::css:
      return Palette::blue();
    case ContentKind::image:
      return {168, 85, 247};
  }
  return Palette::neutral();
}

std::optional<std::string> TransactionContentType::requestMIME(const Transaction& transaction) {
  return mime(transaction.requestBody, transaction.requestHeaders);
}

std::optional<std::string> TransactionContentType::responseMIME(const Transaction& transaction) {
  return mime(transaction.responseBody, transaction.responseHeaders);
}

std::optional<ContentKind> TransactionContentType::kind(const Transaction& transaction) {
  auto request = requestMIME(transaction);
  std::optional<std::string_view> requestType;
  if (request) requestType = *request;
  // GraphQL is tested before any response type, so a GraphQL call answered with JSON is graphql,
  // not json.
  if (GraphQL::looksLikeEndpoint(transaction.method, transaction.path, requestType)) {
    return ContentKind::graphql;
  }
  if (auto response = responseMIME(transaction)) {
    std::string_view type = *response;
    // Order decides overlaps: "image/svg+xml" is image because image is tested before xml,
    // "application/problem+json" is json, and among plain types only the exact "text/plain" counts
    // as a document.
    if (contains(type, "json")) return ContentKind::json;
    if (isForm(type)) return ContentKind::form;
    if (contains(type, "javascript") || contains(type, "ecmascript")) return ContentKind::js;
    if (contains(type, "css")) return ContentKind::css;
    if (type.starts_with("image/")) return ContentKind::image;
    if (contains(type, "html") || contains(type, "xml") || type == "text/plain") {
      return ContentKind::document;
    }
  }
  // A form request body counts only when the response type is absent or unmatched, such as
  // "application/octet-stream".
  if (request && isForm(*request)) return ContentKind::form;
  return std::nullopt;
}

}  // namespace wirelark
