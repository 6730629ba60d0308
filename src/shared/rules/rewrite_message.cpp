#include "shared/rules/rewrite_message.h"

#include <algorithm>

#include "shared/base/text.h"

namespace wirelark {

bool RewriteMessage::sameHeaderName(std::string_view a, std::string_view b) {
  // Header names are ASCII tokens on the wire; names a script made up may not be.
  if (text::isASCII(a) && text::isASCII(b)) return text::asciiEqualsIgnoringCase(a, b);
  return text::equalsIgnoringCase(a, b);
}

std::optional<std::string> RewriteMessage::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (sameHeaderName(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void RewriteMessage::setHeader(std::string_view nameView, std::string_view valueView) {
  // Copies first: the caller may pass views into this message's own headers.
  std::string name(nameView);
  std::string value(valueView);
  auto first = std::find_if(headers.begin(), headers.end(), [&](const BPHeader& field) {
    return sameHeaderName(field.name, name);
  });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  auto position = first - headers.begin();
  removeHeader(name);
  headers.insert(headers.begin() + position, BPHeader(std::move(name), std::move(value)));
}

void RewriteMessage::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const BPHeader& field) { return sameHeaderName(field.name, name); });
}

}  // namespace wirelark
