#include "shared/rules/rewrite_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unordered_map>

namespace wirelark {

struct RewriteRegex::Code {
  explicit Code(pcre2_code* compiled) : code(compiled) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  pcre2_code* code;
  uint32_t groupCount = 0;  // including group 0
  bool jit = false;
  // The pattern names neither CR nor LF, so PCRE2 never starts a match at the LF of a CR LF.
  bool skipsLineFeedAfterCR = false;
};

namespace {

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct JITStackDeleter {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

// One JIT stack per thread: JIT matching may not share a stack between threads, and a bounded
// stack is one of the limits on a hostile pattern.
pcre2_jit_stack* threadJITStack() {
  thread_local std::unique_ptr<pcre2_jit_stack, JITStackDeleter> stack(
      pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
  return stack.get();
}

// Length of the UTF-8 sequence that starts with this byte (1 for a stray continuation byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::optional<RewriteRegex> RewriteRegex::compile(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) return std::nullopt;
  // Every Unicode line break ends a line, as in the platform's regular expressions.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);
  // Bounds the pattern's own nesting so compiling hostile text stays cheap.
  pcre2_set_parens_nest_limit(context.get(), 250);
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  // No start-of-match optimisations: the library's first and required code unit shortcuts miss
  // real matches of some patterns with lookaheads or empty alternatives ("(?=b)a*b" in "ba").
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_NO_START_OPTIMIZE,
                    &error, &errorOffset, context.get());
  if (!compiled) return std::nullopt;
  auto code = std::make_shared<Code>(compiled);
  uint32_t captures = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);
  code->groupCount = captures + 1;
  uint32_t namesCRorLF = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_HASCRORLF, &namesCRorLF);
  code->skipsLineFeedAfterCR = namesCRorLF == 0;
  code->jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
  return RewriteRegex(std::move(code));
}

std::vector<RewriteRegex::TemplatePiece> RewriteRegex::parseTemplate(
    std::string_view replacementTemplate, size_t groupCount) {
  // Digits needed to write the highest group number.
  size_t maxDigits = 1;
  for (size_t magnitude = 10; magnitude < groupCount && maxDigits < 20; magnitude *= 10) {
    ++maxDigits;
  }
  std::vector<TemplatePiece> pieces(1);
  for (size_t i = 0; i < replacementTemplate.size(); ++i) {
    char c = replacementTemplate[i];
    if (c == '\\') {
      if (i + 1 < replacementTemplate.size()) pieces.back().literal += replacementTemplate[++i];
      continue;
    }
    if (c != '$') {
      pieces.back().literal += c;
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
      pieces.back().literal += '$';
      continue;
    }
    // A group that does not exist inserts nothing.
    if (group < groupCount) {
      pieces.back().group = group;
      pieces.emplace_back();
    }
    i = digitsEnd - 1;
  }
  return pieces;
}

std::optional<RewriteRegex> RewriteRegex::cached(std::string_view pattern) {
  constexpr size_t capacity = 64;
  // Patterns that do not compile are remembered too, as absent.
  thread_local std::unordered_map<std::string, std::optional<RewriteRegex>> cache;
  std::string key(pattern);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  if (cache.size() >= capacity) cache.clear();
  auto compiled = compile(pattern);
  cache.emplace(std::move(key), compiled);
  return compiled;
}

std::optional<std::string> RewriteRegex::replaceAll(std::string_view subject,
                                                    std::string_view replacementTemplate) const {
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
      pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> found(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> atLineFeed(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!context || !found || !atLineFeed) return std::nullopt;
  pcre2_set_match_limit(context.get(), matchLimit);
  pcre2_set_depth_limit(context.get(), depthLimit);
  pcre2_set_heap_limit(context.get(), heapLimitKiB);
  if (code_->jit) {
    if (auto* stack = threadJITStack()) pcre2_jit_stack_assign(context.get(), nullptr, stack);
  }

  const auto pieces = parseTemplate(replacementTemplate, code_->groupCount);
  auto subjectBytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  auto deadline = std::chrono::steady_clock::now() + replaceBudget;
  bool checkedUTF = false;
  // The leftmost match at or after `from`, in the match data returned; null for no match, absent
  // on a failure. PCRE2 steps over the LF of a CR LF when it moves its start along; the platform's
  // engine tries a match there too, so those starts are tried one by one, anchored.
  auto search = [&](size_t from) -> std::optional<pcre2_match_data*> {
    // The subject is checked for valid UTF-8 once; later searches of the same text skip it.
    uint32_t options = checkedUTF ? PCRE2_NO_UTF_CHECK : 0;
    int rc = pcre2_match(code_->code, subjectBytes, subject.size(), from, options, found.get(),
                         context.get());
    checkedUTF = true;
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return std::nullopt;
    pcre2_match_data* result = rc >= 0 ? found.get() : nullptr;
    if (!code_->skipsLineFeedAfterCR) return result;
    size_t limit = result ? pcre2_get_ovector_pointer(result)[0] : subject.size();
    for (size_t cr = subject.find("\r\n", from); cr != std::string_view::npos && cr + 1 < limit;
         cr = subject.find("\r\n", cr + 1)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      int anchored =
          pcre2_match(code_->code, subjectBytes, subject.size(), cr + 1,
                      PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED, atLineFeed.get(), context.get());
      if (anchored >= 0) return atLineFeed.get();
      if (anchored != PCRE2_ERROR_NOMATCH) return std::nullopt;
    }
    return result;
  };

  std::string out;
  size_t copiedUpTo = 0;
  size_t searchFrom = 0;
  while (searchFrom <= subject.size()) {
    auto match = search(searchFrom);
    if (!match) return std::nullopt;  // invalid UTF-8, a limit, or any other failure
    if (!*match) break;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(*match);
    size_t start = ovector[0];
    size_t end = ovector[1];
    // "\K" can report a match that ends before it starts; refuse rather than misbehave.
    if (end < start || start < copiedUpTo) return std::nullopt;
    out.append(subject.substr(copiedUpTo, start - copiedUpTo));
    for (const auto& piece : pieces) {
      out += piece.literal;
      if (!piece.group) continue;
      size_t group = *piece.group;
      // Groups that did not take part in the match are unset and insert nothing.
      if (ovector[2 * group] == PCRE2_UNSET) continue;
      out.append(subject.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
    }
    if (out.size() > maxResultBytes) return std::nullopt;
    copiedUpTo = end;
    searchFrom = end;
    if (start == end) {
      // After an empty match the platform's engine searches on from the next character without
      // retrying a longer match at the same place. A CR LF is stepped over whole: inside it PCRE2
      // would find "$" before the lone LF at the end, where the platform's engine finds none.
      if (end >= subject.size()) break;
      searchFrom = end + sequenceLength(static_cast<unsigned char>(subject[end]));
      if (subject.substr(end, 2) == "\r\n") searchFrom = end + 2;
    }
  }
  out.append(subject.substr(copiedUpTo));
  return out;
}

}  // namespace wirelark
