#include "shared/rules/rewrite_regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wirelark {

struct RewriteRegex::Code {
  std::unique_ptr<const icu::RegexPattern> pattern;
  bool readsInChunks = false;  // holds a back-reference: see ChunkedSource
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
// replacement loop checks between matches too. Between two such points a back-reference compares
// its whole group; patterns that hold one are read through ChunkedSource, whose chunks check too.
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

// A back-reference compares its whole group without reaching one of ICU's check points, so a
// pattern with back-references reads the text through this provider instead: in chunks, each
// fetched through `access`, which checks the budget. Once the budget is spent every further
// chunk is one noncharacter, a different one for each copy of the text ICU reads from, so every
// comparison fails at once and the search soon reaches a check point, where it stops. Its
// result is thrown away then, so what it read no longer matters.
struct ChunkedSource {
  const char16_t* units = nullptr;
  int64_t length = 0;
  Budget* budget = nullptr;
  int64_t copies = 0;  // numbers each copy of the text, to give it its own noncharacter
};

constexpr int64_t chunkUnits = 4096;
constexpr char16_t spentUnits[] = {0xFDD0, 0xFDD1, 0xFDD2, 0xFDD3, 0xFDD4, 0xFDD5, 0xFDD6, 0xFDD7};

ChunkedSource& sourceOf(const UText* text) {
  return *static_cast<ChunkedSource*>(const_cast<void*>(text->context));
}

void setChunk(UText* text, const char16_t* contents, int64_t start, int64_t limit, int64_t index) {
  text->chunkContents = contents;
  text->chunkNativeStart = start;
  text->chunkNativeLimit = limit;
  text->chunkLength = static_cast<int32_t>(limit - start);
  text->nativeIndexingLimit = text->chunkLength;
  text->chunkOffset = static_cast<int32_t>(index - start);
}

UBool chunkedAccess(UText* text, int64_t index, UBool forward) noexcept {
  auto& source = sourceOf(text);
  const int64_t length = source.length;
  index = std::clamp<int64_t>(index, 0, length);
  // Out of bounds: the position is left at the end or the start.
  if (forward && index >= length) {
    int64_t start = length == 0 ? 0 : (length - 1) / chunkUnits * chunkUnits;
    setChunk(text, source.units + start, start, length, length);
    return false;
  }
  if (!forward && index <= 0) {
    setChunk(text, source.units, 0, std::min(length, chunkUnits), 0);
    return false;
  }
  if (source.budget->spent()) {
    const char16_t* spent = &spentUnits[text->a % std::size(spentUnits)];
    int64_t start = forward ? index : index - 1;
    setChunk(text, spent, start, start + 1, index);
    return true;
  }
  int64_t start = (forward ? index : index - 1) / chunkUnits * chunkUnits;
  int64_t limit = std::min(start + chunkUnits, length);
  // Chunks begin and end on code point boundaries.
  if (start > 0 && U16_IS_TRAIL(source.units[start]) && U16_IS_LEAD(source.units[start - 1])) {
    --start;
  }
  if (limit < length && U16_IS_LEAD(source.units[limit - 1]) && U16_IS_TRAIL(source.units[limit])) {
    ++limit;
  }
  setChunk(text, source.units + start, start, limit, index);
  return true;
}

int64_t chunkedLength(UText* text) noexcept { return sourceOf(text).length; }

int32_t chunkedExtract(UText* text, int64_t start, int64_t limit, UChar* dest, int32_t capacity,
                       UErrorCode* status) noexcept {
  if (U_FAILURE(*status)) return 0;
  if (capacity < 0 || (dest == nullptr && capacity > 0) || start > limit) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return 0;
  }
  const auto& source = sourceOf(text);
  start = std::clamp<int64_t>(start, 0, source.length);
  limit = std::clamp<int64_t>(limit, 0, source.length);
  auto length = static_cast<int32_t>(limit - start);
  std::copy_n(source.units + start, std::min(length, capacity), dest);
  if (length < capacity) {
    dest[length] = 0;
  } else if (length == capacity) {
    *status = U_STRING_NOT_TERMINATED_WARNING;
  } else {
    *status = U_BUFFER_OVERFLOW_ERROR;
  }
  return length;
}

UText* chunkedClone(UText* dest, const UText* source, UBool deep, UErrorCode* status) noexcept {
  if (U_FAILURE(*status)) return dest;
  if (deep) {
    *status = U_UNSUPPORTED_ERROR;
    return dest;
  }
  dest = utext_setup(dest, 0, status);
  if (U_FAILURE(*status)) return dest;
  dest->providerProperties = source->providerProperties;
  dest->pFuncs = source->pFuncs;
  dest->context = source->context;
  dest->a = ++sourceOf(source).copies;
  setChunk(dest, source->chunkContents, source->chunkNativeStart, source->chunkNativeLimit,
           source->chunkNativeStart + source->chunkOffset);
  return dest;
}

const UTextFuncs chunkedFunctions = {sizeof(UTextFuncs),
                                     0,
                                     0,
                                     0,
                                     chunkedClone,
                                     chunkedLength,
                                     chunkedAccess,
                                     chunkedExtract,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// Owns an opened UText.
struct UTextCloser {
  void operator()(UText* text) const noexcept { utext_close(text); }
};
using UTextOwner = std::unique_ptr<UText, UTextCloser>;

UTextOwner openChunked(ChunkedSource& source, UErrorCode& status) {
  UTextOwner text(utext_setup(nullptr, 0, &status));
  if (U_FAILURE(status)) return nullptr;
  text->pFuncs = &chunkedFunctions;
  text->context = &source;
  setChunk(text.get(), source.units, 0, 0, 0);
  return text;
}

// Whether the pattern may hold a back-reference ("\1", "\k<name>"); a false yes only costs speed.
bool mayHoldBackReference(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    char next = pattern[i + 1];
    if ((next >= '1' && next <= '9') || next == 'k') return true;
    ++i;
  }
  return false;
}

// Where group `group` of the current match lies in the text, in UTF-16 units; an empty range at 0
// for a group that took no part in the match.
std::pair<int64_t, int64_t> matchedRange(const icu::RegexMatcher& matcher, int32_t group) {
  UErrorCode status = U_ZERO_ERROR;
  int64_t start = matcher.start64(group, status);
  int64_t end = matcher.end64(group, status);
  if (U_FAILURE(status) || start < 0 || end < start) return {0, 0};
  return {start, end};
}

// A replacement template read once per find and replace. "$" and digits insert a group: as many
// digits as still name a group of the pattern, the first always, so "$12" with one group is group
// 1 and a "2", and "$9" with fewer groups inserts nothing. "\" makes the next character literal
// (a "\" at the very end is dropped). Any other "$" is itself, so a price such as "US$ $1" or a
// "$" at the end is written as it stands: a rule the user wrote never silently does nothing.
class ReplacementTemplate {
 public:
  static ReplacementTemplate read(const icu::UnicodeString& text, int32_t groupCount) {
    ReplacementTemplate result;
    icu::UnicodeString literal;
    auto isDigit = [](char16_t unit) { return unit >= u'0' && unit <= u'9'; };
    const int32_t length = text.length();
    for (int32_t i = 0; i < length; ++i) {
      char16_t unit = text.charAt(i);
      if (unit == u'\\') {
        if (i + 1 < length) literal.append(text.charAt(++i));
        continue;
      }
      if (unit != u'$' || i + 1 >= length || !isDigit(text.charAt(i + 1))) {
        literal.append(unit);
        continue;
      }
      int64_t group = text.charAt(++i) - u'0';
      while (i + 1 < length && isDigit(text.charAt(i + 1)) &&
             group * 10 + (text.charAt(i + 1) - u'0') <= groupCount) {
        group = group * 10 + (text.charAt(++i) - u'0');
      }
      if (group > groupCount) continue;  // a group the pattern lacks is empty
      result.literalUnits_ += static_cast<size_t>(literal.length());
      result.pieces_.push_back(Piece{std::move(literal), static_cast<int32_t>(group)});
      literal.remove();
    }
    result.literalUnits_ += static_cast<size_t>(literal.length());
    result.pieces_.push_back(Piece{std::move(literal), -1});
    return result;
  }

  // UTF-16 units the expansion adds for the current match.
  size_t length(const icu::RegexMatcher& matcher) const {
    size_t units = literalUnits_;
    for (const Piece& piece : pieces_) {
      if (piece.group < 0) continue;
      auto [start, end] = matchedRange(matcher, piece.group);
      units += static_cast<size_t>(end - start);
    }
    return units;
  }

  void appendTo(icu::UnicodeString& out, const icu::UnicodeString& subject,
                const icu::RegexMatcher& matcher) const {
    for (const Piece& piece : pieces_) {
      out.append(piece.literal);
      if (piece.group < 0) continue;
      auto [start, end] = matchedRange(matcher, piece.group);
      out.append(subject, static_cast<int32_t>(start), static_cast<int32_t>(end - start));
    }
  }

 private:
  struct Piece {
    icu::UnicodeString literal;  // written first
    int32_t group;               // then this group, when not negative
  };
  std::vector<Piece> pieces_;
  size_t literalUnits_ = 0;
};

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
      return "the replacement template is not UTF-8";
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
  code->readsInChunks = mayHoldBackReference(pattern);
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
  ChunkedSource source{input->getBuffer(), input->length(), &budget};
  UTextOwner chunked;
  std::unique_ptr<icu::RegexMatcher> matcher;
  if (code_->readsInChunks) {
    chunked = openChunked(source, status);
    matcher.reset(code_->pattern->matcher(status));
    if (matcher && U_SUCCESS(status)) matcher->reset(chunked.get());
  } else {
    matcher.reset(code_->pattern->matcher(*input, status));
  }
  if (U_FAILURE(status) || !matcher) return abandon(Failure::engine, status);
  matcher->setStackLimit(options.backtrackStackBytes, status);
  matcher->setMatchCallback(onMatchSteps, &budget, status);
  matcher->setFindProgressCallback(onFindProgress, &budget, status);
  if (U_FAILURE(status)) return abandon(Failure::engine, status);

  const ReplacementTemplate expansion =
      ReplacementTemplate::read(*replacement, matcher->groupCount());
  const auto inputUnits = static_cast<size_t>(input->length());
  icu::UnicodeString out;
  int64_t copiedUpTo = 0;  // the text before this has been written out
  size_t matches = 0;
  while (matcher->find(status)) {
    if (++matches == 1) {
      // Room for about the text's own length up front: growing step by step copies the result
      // over and over.
      out.getBuffer(
          static_cast<int32_t>(std::min(inputUnits + inputUnits / 8 + 16, options.maxResultBytes)));
      out.releaseBuffer(0);
    }
    if (budget.spentSampled()) return abandon(Failure::timeBudget);
    auto [start, end] = matchedRange(*matcher, 0);
    // UTF-16 never has more code units than the UTF-8 form has bytes, so a result over the cap
    // in code units is over it in bytes too: checked before anything is copied.
    auto growth = static_cast<size_t>(start - copiedUpTo) + expansion.length(*matcher);
    if (static_cast<size_t>(out.length()) + growth > options.maxResultBytes) {
      return abandon(Failure::resultTooLarge);
    }
    out.append(*input, static_cast<int32_t>(copiedUpTo), static_cast<int32_t>(start - copiedUpTo));
    expansion.appendTo(out, *input, *matcher);
    copiedUpTo = end;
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
  out.append(*input, static_cast<int32_t>(copiedUpTo),
             static_cast<int32_t>(static_cast<int64_t>(inputUnits) - copiedUpTo));
  result.text.emplace();
  out.toUTF8String(*result.text);
  if (result.text->size() > options.maxResultBytes) return abandon(Failure::resultTooLarge);
  return result;
}

}  // namespace wirelark
