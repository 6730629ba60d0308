/*
 * Parses Cookie request headers and Set-Cookie response headers into ParsedCookie values for
 * listing. Both split the header at ";", dropping empty pieces, and trim blanks from each piece.
 * request keeps every piece as a cookie. setCookie takes the name and value from the first piece
 * and reads the remaining pieces as attributes, matching their keys case-insensitively.
 */
#include "shared/http/http_cookies.h"

#include "shared/base/characters.h"
#include "shared/base/text.h"

namespace wirelark {

// An absent domain or path joins as "", so a cookie "sid" with only Path=/ gives "sid||/".
std::string ParsedCookie::id() const {
  return name + "|" + domain.value_or("") + "|" + path.value_or("");
}

// Words come in a fixed order: Secure, HttpOnly, then SameSite.
std::vector<std::string> ParsedCookie::flags() const {
  std::vector<std::string> words;
  if (isSecure) words.emplace_back("Secure");
  if (isHTTPOnly) words.emplace_back("HttpOnly");
  if (sameSite) words.push_back("SameSite=" + *sameSite);
  return words;
}

std::vector<ParsedCookie> HTTPCookies::request(std::string_view cookieHeader) {
  std::vector<ParsedCookie> cookies;
  for (auto rawPiece : text::splitOmittingEmpty(cookieHeader, ';')) {
    auto piece = text::trimBlanks(rawPiece);
    // A piece made only of blanks trims to empty and yields no cookie.
    if (piece.empty()) continue;
    ParsedCookie cookie;
    // Blanks around the "=" belong to the name and the value as the client sent them.
    auto equals = piece.find('=');
    // A piece without "=" becomes a cookie with that name and an empty value.
    if (equals == std::string::npos) {
      cookie.name = piece;
    } else {
      cookie.name = piece.substr(0, equals);
      cookie.value = piece.substr(equals + 1);
    }
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

std::optional<ParsedCookie> HTTPCookies::setCookie(std::string_view setCookieHeader) {
  auto pieces = text::splitOmittingEmpty(setCookieHeader, ';');
  if (pieces.empty()) return std::nullopt;
  auto first = text::trimBlanks(pieces.front());
  auto equals = first.find('=');
  // A first piece without "=" makes the whole header absent, whatever attributes follow.
  if (equals == std::string::npos) return std::nullopt;
  ParsedCookie cookie;
  cookie.name = first.substr(0, equals);
  cookie.value = first.substr(equals + 1);

  for (size_t i = 1; i < pieces.size(); ++i) {
    auto piece = text::trimBlanks(pieces[i]);
    std::string key;
    std::optional<std::string> value;
    if (auto at = piece.find('='); at != std::string::npos) {
      key = text::trimBlanks(std::string_view(piece).substr(0, at));
      auto written = text::trimBlanks(std::string_view(piece).substr(at + 1));
      // A value written as "Domain=" stays absent, so it clears an earlier Domain.
      if (!written.empty()) value = std::move(written);
    } else {
      key = piece;
    }
    // A later attribute wins; one written without a value clears the field it names.
    auto lower = text::lowercased(key);
    if (lower == "domain") {
      cookie.domain = value;
    } else if (lower == "path") {
      cookie.path = value;
    } else if (lower == "expires") {
      cookie.expires = value;
    } else if (lower == "max-age") {
      cookie.maxAge = value;
    } else if (lower == "samesite") {
      cookie.sameSite = value;
    } else if (lower == "secure") {
      cookie.isSecure = true;
    } else if (lower == "httponly") {
      cookie.isHTTPOnly = true;
    }
  }
  return cookie;
}

}  // namespace wirelark
