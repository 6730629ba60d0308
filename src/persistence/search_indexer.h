#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "persistence/transaction.h"

namespace wirelark {

// The three columns of the full-text index in which a search can match.
enum class SearchField { url, headers, body };

struct SearchFieldInfo {
  static constexpr std::array<SearchField, 3> allCases = {SearchField::url, SearchField::headers,
                                                          SearchField::body};
  static std::string_view rawValue(SearchField field);
  static std::optional<SearchField> fromRaw(std::string_view raw);
};

struct SearchHit {
  std::set<SearchField> fields;

  bool operator==(const SearchHit&) const = default;
};

// The texts of a finished transaction's full-text index row.
struct SearchIndexer {
  static constexpr size_t prefixBytes = 262144;
  static constexpr int64_t maxDecodedBytes = 1048576;

  // Whether a body of this media type is text worth indexing.
  static bool isTextual(const std::optional<std::string>& mediaType);

  // The body's text from at most the first 256 KiB of its file, decoded (at most 1 MiB) when it
  // carries a content encoding, invalid UTF-8 replaced. Absent when the body is not textual,
  // empty, unreadable or not decodable.
  static std::optional<std::string> bodyText(const std::optional<BodyRef>& ref,
                                             const std::filesystem::path& bodiesDirectory);

  // The same text, taken from bytes the caller still holds when they are the file's beginning
  // (at least its first min(storedSize, prefixBytes) bytes); otherwise read from the file.
  static std::optional<std::string> bodyText(const std::optional<BodyRef>& ref,
                                             const std::filesystem::path& bodiesDirectory,
                                             const std::optional<std::string>& heldPrefix);

  // "Name: value\n" per request header, then per response header, in wire order.
  static std::string headersText(const Transaction& transaction);
};

}  // namespace wirelark
