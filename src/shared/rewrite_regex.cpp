#include "shared/rewrite_regex.h"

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
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error,
                                       &errorOffset, context.get());
  if (!compiled) return std::nullopt;
  auto code = std::make_shared<Code>(compiled);
  uint32_t captures = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);
  code->groupCount = captures + 1;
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
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!context || !data) return std::nullopt;
  pcre2_set_match_limit(context.get(), matchLimit);
  pcre2_set_depth_limit(context.get(), depthLimit);
  pcre2_set_heap_limit(context.get(), heapLimitKiB);
  if (code_->jit) {
    if (auto* stack = threadJITStack()) pcre2_jit_stack_assign(context.get(), nullptr, stack);
  }

  const auto pieces = parseTemplate(replacementTemplate, code_->groupCount);
  auto subjectBytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  auto deadline = std::chrono::steady_clock::now() + replaceBudget;
  std::string out;
  size_t copiedUpTo = 0;
  size_t searchFrom = 0;
  bool checkedUTF = false;
  while (searchFrom <= subject.size()) {
    // The subject is checked for valid UTF-8 once; later searches of the same text skip it.
    int rc = pcre2_match(code_->code, subjectBytes, subject.size(), searchFrom,
                         checkedUTF ? PCRE2_NO_UTF_CHECK : 0, data.get(), context.get());
    checkedUTF = true;
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;  // invalid UTF-8, a limit, or any other failure
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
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
      // After an empty match the platform's engine searches on from the next character (one code
      // point, CR and LF apart) without retrying a longer match at the same place.
      if (end >= subject.size()) break;
      searchFrom = end + sequenceLength(static_cast<unsigned char>(subject[end]));
    }
  }
  out.append(subject.substr(copiedUpTo));
  return out;
}

}  // namespace wirelark
