#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/transaction.h"

namespace wirelark {

// What an exchange carries, as the type filter offers it and the table's "Type" column shows it.
// The raw value is also the title.
enum class ContentKind { json, graphql, form, http, https, decrypted, js, css, image, document };

constexpr std::array<ContentKind, 10> allContentKinds{
    ContentKind::json,  ContentKind::graphql,   ContentKind::form, ContentKind::http,
    ContentKind::https, ContentKind::decrypted, ContentKind::js,   ContentKind::css,
    ContentKind::image, ContentKind::document};

std::string_view rawValue(ContentKind kind);
std::optional<ContentKind> contentKindFromRaw(std::string_view raw);
QString title(ContentKind kind);
QColor tint(ContentKind kind);

// The accent colour of everything GraphQL in the window.
QColor graphqlTint();

// The media types of an exchange and the content kind derived from them. Pure; reads only the
// transaction.
class TransactionContentType {
 public:
  TransactionContentType() = delete;

  // The recorded body media type when present and not empty, else the first "Content-Type"
  // header; normalised to the bare, lower-cased type.
  static std::optional<std::string> requestMIME(const Transaction& transaction);
  static std::optional<std::string> responseMIME(const Transaction& transaction);
  // Never http, https or decrypted: those are read from the scheme by the filter.
  static std::optional<ContentKind> kind(const Transaction& transaction);
};

}  // namespace wirelark
