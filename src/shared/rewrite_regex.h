#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// A compiled find-and-replace expression for rewrite rules. Patterns are user input and subjects
// are traffic, so every search is bounded: a match limit, a depth and heap limit for the
// interpreter, a fixed JIT stack, and a wall-clock budget for one whole replacement. A search
// that hits any bound counts as no match.
class RewriteRegex {
 public:
  static constexpr uint32_t matchLimit = 1'000'000;
  static constexpr uint32_t depthLimit = 100'000;
  static constexpr uint32_t heapLimitKiB = 64 * 1024;
  static constexpr std::chrono::milliseconds replaceBudget{2000};

  // Case-sensitive, Unicode-aware ("\w", "\d" and case folding cover every script), "." stops at
  // any line break, "^"/"$" anchor at the ends of the whole text. Absent when it does not compile.
  static std::optional<RewriteRegex> compile(std::string_view pattern);

  // Every non-overlapping match replaced by the expanded template. Absent when the subject is not
  // valid UTF-8 or a search ran into a bound: the caller then leaves the text alone.
  std::optional<std::string> replaceAll(std::string_view subject,
                                        std::string_view replacementTemplate) const;

  // The template syntax: "$" and up to as many digits as the largest group number needs insert
  // that group (empty when it did not take part or does not exist; further digits are ordinary
  // text; "$" without a digit is itself); a backslash makes the next character literal and a
  // trailing backslash is dropped. `groups(n)` gives group n or absent.
  template <typename Groups>
  static std::string expand(std::string_view replacementTemplate, size_t groupCount, Groups groups);

 private:
  struct Code;
  explicit RewriteRegex(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::shared_ptr<Code> code_;
};

template <typename Groups>
std::string RewriteRegex::expand(std::string_view replacementTemplate, size_t groupCount,
                                 Groups groups) {
  // Digits needed to write the highest group number (groupCount includes group 0).
  size_t maxDigits = 1;
  for (size_t magnitude = 10; magnitude < groupCount && maxDigits < 20; magnitude *= 10) {
    ++maxDigits;
  }
  std::string out;
  out.reserve(replacementTemplate.size());
  for (size_t i = 0; i < replacementTemplate.size(); ++i) {
    char c = replacementTemplate[i];
    if (c == '\\') {
      if (i + 1 < replacementTemplate.size()) out += replacementTemplate[++i];
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    size_t digitsEnd = i + 1;
    size_t group = 0;
    while (digitsEnd < replacementTemplate.size() && digitsEnd - (i + 1) < maxDigits &&
           replacementTemplate[digitsEnd] >= '0' && replacementTemplate[digitsEnd] <= '9') {
      group = group * 10 + static_cast<size_t>(replacementTemplate[digitsEnd] - '0');
      ++digitsEnd;
    }
    if (digitsEnd == i + 1) {
      out += '$';
      continue;
    }
    if (group < groupCount) {
      if (std::optional<std::string_view> captured = groups(group)) out += *captured;
    }
    i = digitsEnd - 1;
  }
  return out;
}

}  // namespace wirelark
