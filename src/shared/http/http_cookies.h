#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// One cookie as the inspector lists it. Values and attributes stay exactly as written: nothing is
// unquoted, decoded, parsed or validated.
struct ParsedCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::string> expires;
  std::optional<std::string> maxAge;
  std::optional<std::string> sameSite;
  bool isSecure = false;
  bool isHTTPOnly = false;

  // name|domain|path
  std::string id() const;
  // "Secure", "HttpOnly", "SameSite=<value>", for those that are set.
  std::vector<std::string> flags() const;
  bool operator==(const ParsedCookie&) const = default;
};

class HTTPCookies {
 public:
  HTTPCookies() = delete;

  // The cookies of a Cookie request header, in header order, duplicates included.
  static std::vector<ParsedCookie> request(std::string_view cookieHeader);
  // One Set-Cookie header value; absent when there is no piece or the first lacks "=".
  static std::optional<ParsedCookie> setCookie(std::string_view setCookieHeader);
};

}  // namespace wirelark
