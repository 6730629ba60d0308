/*
 * Re-indents XML and HTML for display: it tokenises at character boundaries and prints one tag or
 * text run per line. CharacterText holds the input with its boundary offsets and answers
 * whole-character matches and searches by binary search. tokenize walks those boundaries one
 * character at a time and hands each complete tag to classify, which uses elementName to sort it
 * into open, close or standalone. pretty then folds short elements onto one line and indents by
 * nesting depth.
 */
#include "shared/markup_formatter.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "shared/characters.h"
#include "shared/text.h"

namespace wirelark {

namespace {

// The text with its character boundaries, so that "<", ">" and friends match only as whole
// characters (a ">" that a combining mark joins is not a terminator).
class CharacterText {
 public:
  // Boundaries are computed once per text. text_ is a view, so the caller's buffer must outlive
  // the object.
  explicit CharacterText(std::string_view text)
      : text_(text), bounds_(text::characterBoundaries(text)) {}

  std::string_view text() const { return text_; }
  const std::vector<size_t>& bounds() const { return bounds_; }

  bool isBoundary(size_t offset) const {
    return std::binary_search(bounds_.begin(), bounds_.end(), offset);
  }

  // `pattern` occurs at `offset` and both its ends fall on character boundaries.
  bool matchesAt(size_t offset, std::string_view pattern) const {
    // With ">" followed by a combining mark, the bytes match, but offset + 1 is not a boundary, so
    // there is no match.
    return text_.substr(offset).starts_with(pattern) && isBoundary(offset) &&
           isBoundary(offset + pattern.size());
  }

  // First whole-character occurrence of `pattern` at or after `from`.
  std::optional<size_t> find(std::string_view pattern, size_t from) const {
    // A rejected hit resumes one byte further on, so overlapping occurrences are still tried.
    for (size_t at = text_.find(pattern, from); at != std::string_view::npos;
         at = text_.find(pattern, at + 1)) {
      if (matchesAt(at, pattern)) return at;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::vector<size_t> bounds_;
};

// Takes one character's bytes: ">" and "/" end a name only alone, while white space decides by its
// first code point, so a space carrying a mark still ends the name.
bool isNameTerminator(std::string_view character) {
  if (character == ">" || character == "/") return true;
  return u_isUWhiteSpace(static_cast<UChar32>(text::decode(character).front()));
}

}  // namespace

const std::set<std::string, std::less<>>& MarkupFormatter::voidElements() {
  static const std::set<std::string, std::less<>> names{"area",  "base",   "br",    "col",  "embed",
                                                        "hr",    "img",    "input", "link", "meta",
                                                        "param", "source", "track", "wbr"};
  return names;
}

std::string MarkupFormatter::elementName(std::string_view rawTag) {
  auto bounds = text::characterBoundaries(rawTag);
  // Character i spans bounds[i] to bounds[i + 1], so index 1 is the character after "<".
  size_t index = 1;  // past the "<"
  auto character = [&](size_t i) { return rawTag.substr(bounds[i], bounds[i + 1] - bounds[i]); };
  // "</a>" moves index to 2, past the slash.
  if (index + 1 < bounds.size() && character(index) == "/") ++index;
  size_t start = index < bounds.size() ? bounds[index] : rawTag.size();
  size_t end = start;
  for (; index + 1 < bounds.size(); ++index) {
    // "<a href>" gives "a"; "<Item/>" gives "Item" before lowering.
    if (isNameTerminator(character(index))) break;
    end = bounds[index + 1];
  }
  // Lowering lets pretty pair open and close tags regardless of case.
  return text::lowercased(rawTag.substr(start, end - start));
}

MarkupFormatter::Token MarkupFormatter::classify(std::string_view rawTag, bool treatAsHTML) {
  CharacterText tag(rawTag);
  if (tag.matchesAt(0, "<!") || tag.matchesAt(0, "<?"))
    return Token::standalone(std::string(rawTag));
  if (tag.matchesAt(0, "</")) return Token::close(std::string(rawTag), elementName(rawTag));
  // The "/>" itself must be whole characters at the end of the tag.
  if (rawTag.size() >= 2 && tag.matchesAt(rawTag.size() - 2, "/>")) {
    return Token::standalone(std::string(rawTag));
  }
  auto name = elementName(rawTag);
  if (treatAsHTML && voidElements().contains(name)) return Token::standalone(std::string(rawTag));
  return Token::open(std::string(rawTag), std::move(name));
}

std::vector<MarkupFormatter::Token> MarkupFormatter::tokenize(std::string_view input,
                                                              bool treatAsHTML) {
  CharacterText source(input);
  const auto& bounds = source.bounds();
  std::vector<Token> tokens;
  std::string pending;
  auto flush = [&] {
    auto run = text::trimWhitespaceAndNewlines(pending);
    pending.clear();
    if (!run.empty()) tokens.push_back(Token::text(std::move(run)));
  };

  size_t index = 0;
  while (index + 1 < bounds.size()) {
    size_t start = bounds[index];
    size_t next = bounds[index + 1];
    // A "<" joined by a mark is a longer character, so it differs from "<" and stays text.
    if (input.substr(start, next - start) != "<") {
      pending.append(input.substr(start, next - start));
      ++index;
      continue;
    }
    std::string_view terminator = ">";
    if (source.matchesAt(start, "<!--")) {
      terminator = "-->";
    } else if (source.matchesAt(start, "<![CDATA[")) {
      terminator = "]]>";
    }
    // Searching from the "<" itself lets "<!-->" close at once, as the desktop reader does.
    auto found = source.find(terminator, start);
    if (!found) {
      // An unterminated tag makes the rest of the input text and ends the scan.
      pending.append(input.substr(start));
      break;
    }
    flush();
    size_t end = *found + terminator.size();
    tokens.push_back(classify(input.substr(start, end - start), treatAsHTML));
    // Scanning resumes at the first boundary at or after the tag's end; because terminators match
    // whole characters, that end is itself a boundary.
    index =
        static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), end) - bounds.begin());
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
  // Text-only input, or input with no opening tag, gives absent so the caller can show it
  // unchanged.
  if (!anyOpen) return std::nullopt;

  size_t depth = 0;
  std::string out;
  bool firstLine = true;
  auto emit = [&](std::string_view line) {
    if (!firstLine) out += '\n';
    firstLine = false;
    // Each unclosed level adds one indent unit to every following line.
    for (size_t i = 0; i < depth; ++i) out += indent;
    out += line;
  };

  for (size_t i = 0; i < tokens.size();) {
    const Token& token = tokens[i];
    switch (token.kind) {
      case Kind::open: {
        const Token* first = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        const Token* second = i + 2 < tokens.size() ? &tokens[i + 2] : nullptr;
        // "<b>", "hi", "</b>" becomes "<b>hi</b>"; names are compared lower-cased, so "<B>hi</b>"
        // folds too.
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
        // Depth drops before emitting, so a close lines up with its opener; a stray close cannot
        // take depth below zero.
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
