#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wirelark {

// Turns one captured request into a short program that repeats it. Pure: no state, no failure.
class CodeGen {
 public:
  CodeGen() = delete;

  class Language {
   public:
    enum Case { curl, swift, python, javascript, kotlin };
    constexpr Language(Case value) : value_(value) {}

    static const std::array<Language, 5>& allCases();
    // Exact match of a raw value (the stored user default); anything else gives no language.
    static std::optional<Language> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view caption() const;
    Case value() const { return value_; }

    bool operator==(const Language&) const = default;

   private:
    Case value_;
  };

  struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // wire order, duplicates kept
    std::optional<std::string> body;
  };

  // Lower-case names of headers no snippet writes: the client library sets them itself.
  static const std::set<std::string, std::less<>>& skippedHeaders();

  static std::string snippet(const Request& request, Language language);
  static std::string curl(const Request& request);
  static std::string swift(const Request& request);
  static std::string python(const Request& request);
  static std::string javascript(const Request& request);
  static std::string kotlin(const Request& request);

  // A double-quoted literal valid in Python, JavaScript and Kotlin (before Kotlin's "$" rule):
  // \t \n \r \" \\ and \u00XX for other control characters; everything else as is.
  static std::string quoted(std::string_view text);
  // A Swift raw string literal, or an escaped one where raw text cannot stand in Swift source.
  static std::string rawSwiftString(std::string_view text);
};

}  // namespace wirelark

template <>
struct std::hash<wirelark::CodeGen::Language> {
  size_t operator()(const wirelark::CodeGen::Language& language) const {
    return std::hash<std::string_view>{}(language.rawValue());
  }
};
