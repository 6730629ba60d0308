/*
 * Decodes and encodes query strings. items cuts a query at "&" and passes each name and value
 * through decodeComponent. split separates a target at its first "?". join rebuilds a target,
 * writing every part through encodeComponent. A part that cannot be decoded falls back to its raw
 * text.
 */
#include "shared/http/query_string.h"

#include <optional>

#include "shared/base/text.h"

namespace wirelark {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters, so a trailing "%4" fails and the whole part stays as
    // written.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, which is "/".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // UTF-8 is checked on the whole decoded result, so a lone "%FF" fails.
  if (!text::isValidUTF8(out)) return std::nullopt;
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::vector<QueryString::Item> QueryString::items(std::string_view query) {
  std::vector<Item> out;
  size_t start = 0;
  // The "<=" lets the piece after the last "&" be read; an empty query runs once with an empty
  // piece that is dropped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto equals = piece.find('=');
      if (equals == std::string_view::npos) {
        // A piece without "=" gets an empty value, so "a" and "a=" read the same.
        out.push_back({decodeComponent(piece), ""});
      } else {
        // Only the first "=" splits, so "a=b=c" gives the value "b=c".
        out.push_back(
            {decodeComponent(piece.substr(0, equals)), decodeComponent(piece.substr(equals + 1))});
      }
    }
    start = end + 1;
  }
  return out;
}

QueryString::Target QueryString::split(std::string_view target) {
  auto question = target.find('?');
  // "/p?" also gives no items, and join then writes just "/p".
  if (question == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, question)), items(target.substr(question + 1))};
}

std::string QueryString::decodeComponent(std::string_view part) {
  // "+" becomes a blank before decoding, so "%2B" still decodes to "+".
  std::string plusAsBlank(part);
  for (auto& c : plusAsBlank) {
    if (c == '+') c = ' ';
  }
  // The fallback is the original part, so a failed decode keeps its "+" signs, e.g. "a+%" stays
  // "a+%".
  return percentDecoded(plusAsBlank).value_or(std::string(part));
}

std::string QueryString::encodeComponent(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and low nibbles index the hex table, so a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string QueryString::join(std::string_view path, const std::vector<Item>& items) {
  std::string out(path);
  if (items.empty()) return out;
  out += '?';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += '&';
    first = false;
    out += encodeComponent(item.name);
    // The "=" is always written, so an item with an empty value becomes "name=".
    out += '=';
    out += encodeComponent(item.value);
  }
  return out;
}

}  // namespace wirelark
