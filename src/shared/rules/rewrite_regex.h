#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/limits.h"

namespace wirelark {

// A compiled find-and-replace expression of a rewrite rule, on ICU's regular-expression engine:
// the engine the platform's regular expressions are built on, so a pattern and a line ending mean
// exactly what they mean there; replacement templates follow the platform's rules (replaceAll).
// Patterns are user input and subjects are traffic, so one replacement runs under a time budget, a
// backtracking limit and a cap on its result; a replacement that runs into any of them is abandoned
// whole and the caller keeps the text it had.
class RewriteRegex {
 public:
  // The limits on one find and replace; tests shrink them.
  struct Options {
    // A pattern that backtracks exponentially ("(a+)+b") or retries a long scan at every start
    // position would hold a relay's loop thread for seconds or hours per message. The budget
    // covers the whole find and replace and counts the searching thread's processor time, so a
    // hostile pattern over a held message at its 4 MiB cap ends after about this long, while an
    // ordinary expression over such a body needs a fraction of it even on a busy machine.
    std::chrono::milliseconds budget{250};
    // A pattern that keeps a backtracking state per character ("(a|b)*" over a large body) would
    // grow the engine's stack with the body (ICU's own default, in bytes).
    int32_t backtrackStackBytes = 8'000'000;
    // A template that multiplies the text (a one-byte match replaced by a long value, or many
    // "$0") must not exhaust memory: a result larger than four held messages abandons the
    // replacement.
    size_t maxResultBytes = 4 * limits::heldMessageBytes;
  };

  enum class Failure {
    notUTF8,         // the subject is not UTF-8 text; bytes are never matched as text
    timeBudget,      // the search ran past Options::budget
    backtrackLimit,  // the search needed more than Options::backtrackStackBytes
    resultTooLarge,  // the result would pass Options::maxResultBytes
    badTemplate,     // the replacement template is not UTF-8
    engine,          // any other failure ICU reported
  };
  // A short phrase for notes and logs: "the search ran past its 250 ms time budget".
  static std::string describe(Failure failure);
  static std::string describe(Failure failure, const Options& options);

  struct Replacement {
    std::optional<std::string> text;  // absent when the replacement was abandoned
    std::optional<Failure> failure;
    std::string icuError;  // ICU's error name where ICU reported the failure
  };

  // No options: case-sensitive, "." stops at line breaks, "^" and "$" anchor at the ends of the
  // whole text, "#" and blanks are ordinary characters. Absent when ICU refuses the pattern;
  // `error` then receives ICU's message ("U_REGEX_MISMATCHED_PAREN at offset 9").
  static std::optional<RewriteRegex> compile(std::string_view pattern,
                                             std::string* error = nullptr);
  // As `compile`, from a small per-thread cache: the same rules run against every message.
  static std::optional<RewriteRegex> cached(std::string_view pattern, std::string* error = nullptr);
  // ICU's message for a pattern it refuses, absent for one it accepts: what makes a regular
  // expression action an invalid rule in the editors.
  static std::optional<std::string> compileError(std::string_view pattern);

  // Every match, from the start and never overlapping, replaced by the template: "$n" inserts
  // group n (the first digit always, further digits while they still name a group; a group the
  // pattern lacks or one that took no part is empty), "\" makes the next character literal and
  // any other "$" is itself. ICU's own expander refuses "US$ $1" or "$9" with fewer groups, which
  // would make a rule silently do nothing, so templates are expanded here. After an empty match
  // the search goes on one character further, so every position between two characters, inside
  // a CR LF too, is tried.
  Replacement replaceAll(std::string_view subject, std::string_view replacementTemplate) const;
  Replacement replaceAll(std::string_view subject, std::string_view replacementTemplate,
                         const Options& options) const;

 private:
  struct Code;
  explicit RewriteRegex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace wirelark
