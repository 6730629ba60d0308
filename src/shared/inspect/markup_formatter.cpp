/*
 * Re-indents XML and HTML text by splitting it into tag and text tokens and printing them one per
 * line. tokenize looks for a "<" that stands as a whole character, picks the terminator from the
 * tag's opening, and hands each tag to classify, which uses elementName to sort it into open,
 * close or standalone. pretty walks the tokens, folds short open–text–close and empty open–close
 * runs onto one line, and indents by nesting depth. Every markup-character match goes through
 * text::matchesCharactersAt, so a character joined by a combining mark counts as text.
 */
#include "shared/inspect/markup_formatter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "shared/base/characters.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// "<", ">" and the other markup characters count only as whole characters: a ">" that a combining
// mark joins is text.
bool matchesAt(std::string_view text, size_t offset, std::string_view pattern) {
  return text::matchesCharactersAt(text, offset, pattern);
}

// After a rejected hit the search resumes one byte further on, so overlapping occurrences are
// still tried.
std::optional<size_t> find(std::string_view text, std::string_view pattern, size_t from) {
  for (size_t at = text.find(pattern, from); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    if (matchesAt(text, at, pattern)) return at;
  }
  return std::nullopt;
}

}  // namespace

const std::set<std::string, std::less<>>& MarkupFormatter::voidElements() {
  static const std::set<std::string, std::less<>> names{"area",  "base",   "br",    "col",  "embed",
                                                        "hr",    "img",    "input", "link", "meta",
                                                        "param", "source", "track", "wbr"};
  return names;
}

std::string MarkupFormatter::elementName(std::string_view rawTag) {
  // The leading "<" is skipped without being checked; an empty tag starts at 0 and gives an empty
  // name.
  size_t start = rawTag.empty() ? 0 : 1;  // past the "<"
  if (matchesAt(rawTag, start, "/")) ++start;
  size_t end = start;
  // A white-space character ends the name even when a mark joins it; ">" and "/" only alone.
  while (end < rawTag.size()) {
    auto next = static_cast<int64_t>(end);
    UChar32 c = 0;
    // U8_NEXT decodes one code point and moves next past it. On malformed bytes c is negative,
    // which is neither white space nor a terminator, so those bytes join the name.
    U8_NEXT(reinterpret_cast<const uint8_t*>(rawTag.data()), next,
            static_cast<int64_t>(rawTag.size()), c);
    if (c >= 0 && u_isUWhiteSpace(c)) break;
    if ((c == '>' || c == '/') &&
        matchesAt(rawTag, end, std::string_view(rawTag.data() + end, 1))) {
      break;
    }
    end = static_cast<size_t>(next);
  }
  auto name = rawTag.substr(start, end - start);
  // Lowering lets "<DIV>" and "</div>" pair up in pretty.
  return text::isASCII(name) ? text::asciiLowercased(name) : text::lowercased(name);
}

MarkupFormatter::Token MarkupFormatter::classify(std::string_view rawTag, bool treatAsHTML) {
  // Declarations, comments, CDATA and processing instructions are standalone and never change
  // depth.
  if (matchesAt(rawTag, 0, "<!") || matchesAt(rawTag, 0, "<?")) {
    return Token::standalone(std::string(rawTag));
  }
  if (matchesAt(rawTag, 0, "</")) return Token::close(std::string(rawTag), elementName(rawTag));
  // Checked after "</", so "</a/>" is a close; "<br/>" is standalone in both modes.
  if (rawTag.size() >= 2 && matchesAt(rawTag, rawTag.size() - 2, "/>")) {
    return Token::standalone(std::string(rawTag));
  }
  auto name = elementName(rawTag);
  // Void names count only in HTML mode: "<br>" is standalone there but opens a level in XML.
  if (treatAsHTML && voidElements().contains(name)) return Token::standalone(std::string(rawTag));
  return Token::open(std::string(rawTag), std::move(name));
}

std::vector<MarkupFormatter::Token> MarkupFormatter::tokenize(std::string_view input,
                                                              bool treatAsHTML) {
  std::vector<Token> tokens;
  std::string pending;
  auto flush = [&] {
    auto run = text::trimWhitespaceAndNewlines(pending);
    pending.clear();
    if (!run.empty()) tokens.push_back(Token::text(std::move(run)));
  };

  size_t position = 0;
  while (position < input.size()) {
    // Everything up to the next "<" that stands alone is text.
    size_t start = input.find('<', position);
    // A "<" joined by a combining mark is skipped and stays in the text run.
    while (start != std::string_view::npos && !matchesAt(input, start, "<")) {
      start = input.find('<', start + 1);
    }
    if (start == std::string_view::npos) {
      pending.append(input.substr(position));
      break;
    }
    pending.append(input.substr(position, start - position));
    std::string_view terminator = ">";
    if (matchesAt(input, start, "<!--")) {
      terminator = "-->";
    } else if (matchesAt(input, start, "<![CDATA[")) {
      terminator = "]]>";
    }
    // Searching from the "<" itself lets "<!-->" close at once, as the desktop reader does.
    auto found = find(input, terminator, start);
    // An unterminated tag turns the rest of the input, from its "<", into text.
    if (!found) {
      pending.append(input.substr(start));
      break;
    }
    // The text before the tag is flushed first, so tokens keep input order.
    flush();
    size_t end = *found + terminator.size();
    tokens.push_back(classify(input.substr(start, end - start), treatAsHTML));
    position = end;
  }
  flush();
  return tokens;
}

std::optional<std::string> MarkupFormatter::pretty(std::string_view input, bool treatAsHTML,
                                                   std::string_view indent) {
  auto tokens = tokenize(input, treatAsHTML);
  using Kind = Token::Kind;
  bool anyOpen = std::any_of(tokens.begin(), tokens.end(),
                             [](const Token& token) { return token.kind == Kind::open; });
  // Text-only input, or input with only standalone or close tags, gives absent so the caller can
  // show it unchanged.
  if (!anyOpen) return std::nullopt;

  size_t depth = 0;
  std::string out;
  bool firstLine = true;
  auto emit = [&](std::string_view line) {
    if (!firstLine) out += '\n';
    firstLine = false;
    // Only the indentation is capped; depth itself keeps counting, so closes still line up
    // correctly once the level falls back under the cap.
    for (size_t i = 0; i < std::min(depth, maxIndentDepth); ++i) out += indent;
    out += line;
  };

  for (size_t i = 0; i < tokens.size();) {
    const Token& token = tokens[i];
    switch (token.kind) {
      case Kind::open: {
        const Token* first = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        const Token* second = i + 2 < tokens.size() ? &tokens[i + 2] : nullptr;
        // "<b>", "hi", "</b>" becomes "<b>hi</b>" at the current depth; names are compared
        // lower-cased, so "<B>hi</b>" folds too.
        if (first && second && first->kind == Kind::text && second->kind == Kind::close &&
            second->name == token.name &&
            text::characterCount(first->raw) <= maxInlineTextCharacters) {
          emit(token.raw + first->raw + second->raw);
          i += 3;
        } else if (first && first->kind == Kind::close && first->name == token.name) {
          emit(token.raw + first->raw);
          i += 2;
        } else {
          emit(token.raw);
          ++depth;
          ++i;
        }
        break;
      }
      case Kind::close:
        // Depth drops before emitting, so a close lines up with its opener; a stray close stays at
        // zero.
        if (depth > 0) --depth;
        emit(token.raw);
        ++i;
        break;
      case Kind::standalone:
      case Kind::text:
        emit(token.raw);
        ++i;
        break;
    }
  }
  return out;
}

}  // namespace wirelark
