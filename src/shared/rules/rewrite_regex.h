#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // A template that multiplies the text (a one-byte match replaced by a long value) must not
  // exhaust memory; a larger result (four times the largest message the proxy buffers) counts
  // as a failed replacement.
  static constexpr size_t maxResultBytes = 16 * 1024 * 1024;

  // Case-sensitive, Unicode-aware ("\w", "\d" and case folding cover every script), "." stops at
  // any line break, "^"/"$" anchor at the ends of the whole text. Absent when it does not compile.
  static std::optional<RewriteRegex> compile(std::string_view pattern);
  // As `compile`, from a small per-thread cache: the same rules run against every message.
  static std::optional<RewriteRegex> cached(std::string_view pattern);

  // Every non-overlapping match replaced by the expanded template. Absent when the subject is not
  // valid UTF-8 or a search ran into a bound: the caller then leaves the text alone.
  std::optional<std::string> replaceAll(std::string_view subject,
                                        std::string_view replacementTemplate) const;

  // The template syntax: "$" and up to as many digits as the largest group number needs insert
  // that group (empty when it did not take part or does not exist; further digits are ordinary
  // text; "$" without a digit is itself); a backslash makes the next character literal and a
  // trailing backslash is dropped.
  struct TemplatePiece {
    std::string literal;
    std::optional<size_t> group;  // inserted after the literal text
  };
  // `groupCount` includes group 0.
  static std::vector<TemplatePiece> parseTemplate(std::string_view replacementTemplate,
                                                  size_t groupCount);

 private:
  struct Code;
  explicit RewriteRegex(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::shared_ptr<Code> code_;
};

}  // namespace wirelark
