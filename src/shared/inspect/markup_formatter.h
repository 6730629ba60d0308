#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// Re-indents XML and HTML for display: one line per tag or text run, indented by nesting depth.
// It does not parse markup: a tag ends at the first terminator, whatever quotes surround it.
class MarkupFormatter {
 public:
  MarkupFormatter() = delete;

  struct Token {
    enum class Kind { open, close, standalone, text };
    Kind kind;
    // The tag exactly as written, or for text the run trimmed of white space and line breaks.
    std::string raw;
    // Lower-cased element name of open and close tokens; empty otherwise.
    std::string name;

    static Token open(std::string raw, std::string name) {
      return {Kind::open, std::move(raw), std::move(name)};
    }
    static Token close(std::string raw, std::string name) {
      return {Kind::close, std::move(raw), std::move(name)};
    }
    static Token standalone(std::string raw) { return {Kind::standalone, std::move(raw), {}}; }
    static Token text(std::string run) { return {Kind::text, std::move(run), {}}; }
    bool operator==(const Token&) const = default;
  };

  // Elements that never have content in HTML.
  static const std::set<std::string, std::less<>>& voidElements();

  static std::vector<Token> tokenize(std::string_view text, bool treatAsHTML);
  static std::string elementName(std::string_view rawTag);
  static Token classify(std::string_view rawTag, bool treatAsHTML);
  // Absent when the text holds no opening tag. Levels past maxIndentDepth are indented as that
  // level, so the result stays within a fixed multiple of the input.
  static std::optional<std::string> pretty(std::string_view text, bool treatAsHTML,
                                           std::string_view indent);

  // Text between matching tags stays on their line up to this many characters.
  static constexpr size_t maxInlineTextCharacters = 120;
  // Indentation stops growing at this depth; deeper levels line up with it. Tags nested without
  // end would otherwise make the output grow with the square of the input (90 KB of nested tags
  // gave 900 MB); with the cap each line gains at most this many indent units.
  static constexpr size_t maxIndentDepth = 32;
};

}  // namespace wirelark
