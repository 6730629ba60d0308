/*
 * Produces the texts of a finished transaction's full-text index row and names the searchable
 * fields. isTextual decides from the media type whether a body is indexed. bodyText turns the
 * start of a stored body, from the file or from bytes the caller holds, into repaired UTF-8 text,
 * decompressing it first when it is content-encoded. headersText flattens both header lists into
 * one text.
 */
#include "persistence/search_indexer.h"

#include <algorithm>

#include "persistence/body_decoding.h"
#include "persistence/body_files.h"
#include "shared/base/text.h"

namespace wirelark {

// The final return covers a value outside the enumeration, which maps to "url".
std::string_view SearchFieldInfo::rawValue(SearchField field) {
  switch (field) {
    case SearchField::url:
      return "url";
    case SearchField::headers:
      return "headers";
    case SearchField::body:
      return "body";
  }
  return "url";
}

// Case-sensitive exact match, so "URL" gives no field.
std::optional<SearchField> SearchFieldInfo::fromRaw(std::string_view raw) {
  for (SearchField field : allCases) {
    if (rawValue(field) == raw) return field;
  }
  return std::nullopt;
}

bool SearchIndexer::isTextual(const std::optional<std::string>& mediaType) {
  if (!mediaType) return false;
  std::string lowered = text::lowercased(*mediaType);
  // The part before the first ";" (the first non-empty piece between semicolons).
  std::string essence = lowered;
  size_t start = 0;
  // Skips empty pieces: ";text/html;charset=utf-8" yields "text/html". Leading spaces are kept, so
  // the piece must begin with "text/" itself.
  while (start <= lowered.size()) {
    size_t end = lowered.find(';', start);
    if (end == std::string::npos) end = lowered.size();
    if (end > start) {
      essence = lowered.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (essence.starts_with("text/")) return true;
  // Matched anywhere in the essence: "application/vnd.api+json" and "image/svg+xml" both count as
  // text.
  for (std::string_view marker :
       {"json", "xml", "javascript", "ecmascript", "form-urlencoded", "graphql", "x-ndjson"}) {
    if (essence.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> SearchIndexer::bodyText(const std::optional<BodyRef>& ref,
                                                   const std::filesystem::path& bodiesDirectory) {
  return bodyText(ref, bodiesDirectory, std::nullopt);
}

std::optional<std::string> SearchIndexer::bodyText(const std::optional<BodyRef>& ref,
                                                   const std::filesystem::path& bodiesDirectory,
                                                   const std::optional<std::string>& heldPrefix) {
  if (!ref) return std::nullopt;
  // A body with no stored bytes is absent without the file being opened.
  if (!isTextual(ref->mediaType) || ref->storedSize <= 0) return std::nullopt;
  // What reading the file would give: its first min(storedSize, prefixBytes) bytes.
  size_t wanted = std::min(static_cast<size_t>(ref->storedSize), prefixBytes);
  std::string bytes;
  // A held prefix is used only when it covers `wanted`. 500 held bytes of a 1000-byte body fall
  // back to reading the file.
  if (heldPrefix && heldPrefix->size() >= wanted) {
    bytes.assign(*heldPrefix, 0, wanted);
  } else {
    auto prefix = BodyFiles::readPrefix(ref->fileName, bodiesDirectory, prefixBytes);
    if (!prefix) return std::nullopt;
    bytes = std::move(*prefix);
  }
  // The decoder matches the encoding name without regard to case itself.
  if (ref->contentEncoding && !text::asciiEqualsIgnoringCase(*ref->contentEncoding, "identity")) {
    auto decoded = BodyDecoding::decompress(bytes, *ref->contentEncoding, maxDecodedBytes);
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  }
  std::string result = text::repairUTF8(bytes);
  // Bytes that repair to empty text give no body text.
  if (result.empty()) return std::nullopt;
  return result;
}

// Names and values are copied without escaping; the reserve is only a sizing hint.
std::string SearchIndexer::headersText(const Transaction& transaction) {
  std::string result;
  result.reserve(512);
  for (const auto* list : {&transaction.requestHeaders, &transaction.responseHeaders}) {
    for (const auto& header : *list) {
      result += header.name;
      result += ": ";
      result += header.value;
      result += '\n';
    }
  }
  return result;
}

}  // namespace wirelark
