#include "shared/rules/rewrite_regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <unordered_map>

namespace wirelark {

struct RewriteRegex::Code {
  std::unique_ptr<const icu::RegexPattern> pattern;
};

namespace {

using Clock = std::chrono::steady_clock;

// Strict conversion: a text that is not well-formed UTF-8 is refused, never patched with U+FFFD.
std::optional<icu::UnicodeString> toUTF16(std::string_view utf8) {
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  icu::UnicodeString out;
  if (utf8.empty()) return out;
  // UTF-16 never needs more code units than UTF-8 has bytes.
  auto capacity = static_cast<int32_t>(utf8.size());
  char16_t* buffer = out.getBuffer(capacity);
  if (!buffer) return std::nullopt;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(buffer, capacity, &length, utf8.data(), capacity, &status);
  out.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

Clock::duration threadCPUTime() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return Clock::duration::max();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time budget of one replacement, counted in the processor time of the searching thread:
// time the thread spends waiting for a processor on a busy machine is not the search's. Reading
// that clock is a system call, so the fast monotonic clock runs a deadline, and only once it has
// passed is the processor time read: when some budget is left, the deadline moves on by that much.
//
// ICU lets a search be stopped at two places: every 10,000 backtracking states (the match
// callback) and every start position it gives up on (the find-progress callback); the
// replacement loop checks between matches too.
class Budget {
 public:
  explicit Budget(Clock::duration budget)
      : budget_(budget),
        cpuAtStart_(threadCPUTime()),
        deadline_(Clock::now() + budget),
        lastCheck_(Clock::now()) {}

  bool spent() noexcept {
    auto now = Clock::now();
    lastCheck_ = now;
    if (spent_ || now <= deadline_) return spent_;
    auto cpu = threadCPUTime();
    auto used = cpu == Clock::duration::max() ? budget_ : cpu - cpuAtStart_;
    if (used >= budget_) {
      spent_ = true;
    } else {
      deadline_ = now + (budget_ - used);
    }
    return spent_;
  }

  // For callers that come once per start position or per match: reading even the fast clock
  // costs about as much as trying a cheap start position, so while checks come quickly the clock
  // is read only every `stride_` calls; once a stretch between two checks took long, every call
  // reads it.
  bool spentSampled() noexcept {
    if (++calls_ < nextCheck_) return false;
    auto previous = lastCheck_;
    if (spent()) return true;
    stride_ = lastCheck_ - previous < quickStretch ? std::min(stride_ * 2, maxStride) : 1;
    nextCheck_ = calls_ + stride_;
    return false;
  }

  bool isSpent() const { return spent_; }

 private:
  static constexpr Clock::duration quickStretch = std::chrono::microseconds(50);
  static constexpr uint64_t maxStride = 64;

  Clock::duration budget_;
  Clock::duration cpuAtStart_;
  Clock::time_point deadline_;
  Clock::time_point lastCheck_;
  uint64_t calls_ = 0;
  uint64_t nextCheck_ = 1;
  uint64_t stride_ = 1;
  bool spent_ = false;
};

// Handed to ICU, which calls them from inside its matching loop: they must not throw.
UBool onMatchSteps(const void* context, int32_t /*steps*/) noexcept {
  auto* budget = static_cast<Budget*>(const_cast<void*>(context));
  return !budget->spent();
}

UBool onFindProgress(const void* context, int64_t /*matchIndex*/) noexcept {
  auto* budget = static_cast<Budget*>(const_cast<void*>(context));
  return !budget->spentSampled();
}

std::string compileMessage(UErrorCode status, const UParseError& where) {
  std::string message = u_errorName(status);
  if (where.line > 1) {
    message +=
        " at line " + std::to_string(where.line) + ", offset " + std::to_string(where.offset);
  } else if (where.offset >= 0) {
    message += " at offset " + std::to_string(where.offset);
  }
  return message;
}

}  // namespace

std::string RewriteRegex::describe(Failure failure) { return describe(failure, Options{}); }

std::string RewriteRegex::describe(Failure failure, const Options& options) {
  switch (failure) {
    case Failure::notUTF8:
      return "the text is not UTF-8";
    case Failure::timeBudget:
      return "the search ran past its " + std::to_string(options.budget.count()) +
             " ms time budget";
    case Failure::backtrackLimit:
      return "the search ran past its backtracking limit";
    case Failure::resultTooLarge:
      return "the result would pass " + std::to_string(options.maxResultBytes) + " bytes";
    case Failure::badTemplate:
      return "the replacement template is not valid";
    case Failure::engine:
      return "the regular expression engine failed";
  }
  return "the replacement failed";
}

std::optional<RewriteRegex> RewriteRegex::compile(std::string_view pattern, std::string* error) {
  auto source = toUTF16(pattern);
  if (!source) {
    if (error) *error = "the pattern is not valid UTF-8";
    return std::nullopt;
  }
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(*source, 0, where, status));
  if (U_FAILURE(status) || !compiled) {
    if (error) *error = compileMessage(status, where);
    return std::nullopt;
  }
  auto code = std::make_shared<Code>();
  code->pattern = std::move(compiled);
  return RewriteRegex(std::move(code));
}

std::optional<RewriteRegex> RewriteRegex::cached(std::string_view pattern, std::string* error) {
  struct Entry {
    std::optional<RewriteRegex> regex;
    std::string error;  // ICU's message when the pattern does not compile
  };
  constexpr size_t capacity = 64;
  thread_local std::unordered_map<std::string, Entry> cache;
  std::string key(pattern);
  auto found = cache.find(key);
  if (found == cache.end()) {
    if (cache.size() >= capacity) cache.clear();
    Entry entry;
    entry.regex = compile(pattern, &entry.error);
    found = cache.emplace(std::move(key), std::move(entry)).first;
  }
  if (error) *error = found->second.error;
  return found->second.regex;
}

std::optional<std::string> RewriteRegex::compileError(std::string_view pattern) {
  std::string error;
  if (compile(pattern, &error)) return std::nullopt;
  return error;
}

RewriteRegex::Replacement RewriteRegex::replaceAll(std::string_view subject,
                                                   std::string_view replacementTemplate) const {
  return replaceAll(subject, replacementTemplate, Options{});
}

RewriteRegex::Replacement RewriteRegex::replaceAll(std::string_view subject,
                                                   std::string_view replacementTemplate,
                                                   const Options& options) const {
  Budget budget(options.budget);
  auto abandon = [](Failure failure, UErrorCode status = U_ZERO_ERROR) {
    Replacement result;
    result.failure = failure;
    if (U_FAILURE(status)) result.icuError = u_errorName(status);
    return result;
  };

  auto input = toUTF16(subject);
  if (!input) return abandon(Failure::notUTF8);
  auto replacement = toUTF16(replacementTemplate);
  if (!replacement) return abandon(Failure::badTemplate);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(code_->pattern->matcher(*input, status));
  if (U_FAILURE(status) || !matcher) return abandon(Failure::engine, status);
  matcher->setStackLimit(options.backtrackStackBytes, status);
  matcher->setMatchCallback(onMatchSteps, &budget, status);
  matcher->setFindProgressCallback(onFindProgress, &budget, status);
  if (U_FAILURE(status)) return abandon(Failure::engine, status);

  // ICU expands a whole template in one call, so before each expansion its growth is bounded:
  // the template's own length plus, for every "$", the longest group.
  const auto references =
      static_cast<size_t>(std::count(replacementTemplate.begin(), replacementTemplate.end(), '$'));
  const auto templateUnits = static_cast<size_t>(replacement->length());
  const auto inputUnits = static_cast<size_t>(input->length());
  auto longestGroup = [&]() -> size_t {
    size_t longest = 0;
    UErrorCode groupStatus = U_ZERO_ERROR;
    for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
      int64_t start = matcher->start64(group, groupStatus);
      int64_t end = matcher->end64(group, groupStatus);
      if (U_FAILURE(groupStatus)) return inputUnits;
      if (start >= 0) longest = std::max(longest, static_cast<size_t>(end - start));
    }
    return longest;
  };
  // UTF-16 never has more code units than the UTF-8 form has bytes, so a result over the cap
  // in code units is over it in bytes too.
  auto mayPassCap = [&](size_t written) {
    if (written + templateUnits + references * inputUnits <= options.maxResultBytes) return false;
    return written + templateUnits + references * longestGroup() > options.maxResultBytes;
  };

  icu::UnicodeString out;
  size_t matches = 0;
  while (matcher->find(status)) {
    ++matches;
    if (budget.spentSampled()) return abandon(Failure::timeBudget);
    if (mayPassCap(static_cast<size_t>(out.length()))) return abandon(Failure::resultTooLarge);
    matcher->appendReplacement(out, *replacement, status);
    if (status == U_REGEX_INVALID_CAPTURE_GROUP_NAME || status == U_INDEX_OUTOFBOUNDS_ERROR) {
      return abandon(Failure::badTemplate, status);
    }
    if (U_FAILURE(status)) return abandon(Failure::engine, status);
  }
  if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT || budget.isSpent()) {
    return abandon(Failure::timeBudget);
  }
  if (status == U_REGEX_STACK_OVERFLOW) return abandon(Failure::backtrackLimit, status);
  if (U_FAILURE(status)) return abandon(Failure::engine, status);

  Replacement result;
  if (matches == 0) {
    result.text = std::string(subject);
    return result;
  }
  matcher->appendTail(out);
  result.text.emplace();
  out.toUTF8String(*result.text);
  if (result.text->size() > options.maxResultBytes) return abandon(Failure::resultTooLarge);
  return result;
}

}  // namespace wirelark
