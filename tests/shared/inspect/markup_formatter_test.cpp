/*
 * Tests a markup pretty-printer through a `pretty` wrapper fixed to a two-space indent, and also
 * calls its tokenizer, tag classifier and element-name reader directly. The cases set when any
 * output is produced at all, how opening and closing tags move the depth, when text stays inline,
 * how HTML void elements differ from XML, and the cap on indentation. They also check that a tag
 * ends at its first terminator and that names are compared without regard to case.
 */
#include "shared/inspect/markup_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wirelark {
namespace {

using Token = MarkupFormatter::Token;

// XML mode by default; nullopt means the formatter declined to reformat the text.
std::optional<std::string> pretty(std::string_view text, bool html = false) {
  return MarkupFormatter::pretty(text, html, "  ");
}

TEST(MarkupFormatterTest, TextWithoutOpeningTagIsNotPrettyPrinted) {
  // None of these holds an opening element tag: plain text, a self-closing tag, declarations with
  // a comment and doctype, bare closing tags, and the empty string.
  for (auto text :
       {"plain text", "<br/>", "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x>", "</a></b>", ""}) {
    EXPECT_EQ(pretty(text), std::nullopt) << text;
  }
}

TEST(MarkupFormatterTest, NestsElementsAndKeepsShortTextInline) {
  EXPECT_EQ(pretty("<a><b>x</b></a>"), "<a>\n  <b>x</b>\n</a>");
  // Whitespace-only text between tags is dropped, so `<b> \n </b>` collapses to `<b></b>`.
  EXPECT_EQ(pretty("<a>\n  <b> \n </b>\n</a>"), "<a>\n  <b></b>\n</a>");
  // The XML declaration is a standalone token, kept on its own line at depth zero before the root.
  EXPECT_EQ(pretty("<?xml version=\"1.0\"?>\n<root><item id=\"1\">one</item><empty/></root>"),
            "<?xml version=\"1.0\"?>\n<root>\n  <item id=\"1\">one</item>\n  <empty/>\n</root>");
  EXPECT_EQ(MarkupFormatter::pretty("<a><b><c/></b></a>", false, "\t"),
            "<a>\n\t<b>\n\t\t<c/>\n\t</b>\n</a>");
}

TEST(MarkupFormatterTest, InlineTextLimitIs120Characters) {
  std::string exact(120, 'x');
  // Exactly 120 characters of text still fits inline between the tags.
  EXPECT_EQ(pretty("<p>" + exact + "</p>"), "<p>" + exact + "</p>");
  std::string longer(121, 'x');
  // One more character moves the text onto its own line, indented one level, with the closing tag
  // on the next line.
  EXPECT_EQ(pretty("<p>" + longer + "</p>"), "<p>\n  " + longer + "\n</p>");
  // Characters, not bytes: 120 accented letters (two bytes each, or three code points with a
  // combining mark) still fit.
  std::string accented;
  // Each step adds a base letter and a combining mark, which count together as one character.
  for (int i = 0; i < 120; ++i) accented += "e\u0301";
  EXPECT_EQ(pretty("<p>" + accented + "</p>"), "<p>" + accented + "</p>");
}

TEST(MarkupFormatterTest, HtmlVoidElementsStandAloneButOpenLevelsInXml) {
  const char* list = "<ul><li>a<br>b</li></ul>";
  // In HTML mode `<br>` is void, so "b" stays at the depth of `<li>`'s content.
  EXPECT_EQ(pretty(list, true), "<ul>\n  <li>\n    a\n    <br>\n    b\n  </li>\n</ul>");
  // In XML mode `<br>` opens a level that never closes, so "b" sits one level deeper and every
  // later closing tag lands one level short.
  EXPECT_EQ(pretty(list, false), "<ul>\n  <li>\n    a\n    <br>\n      b\n    </li>\n  </ul>");
}

TEST(MarkupFormatterTest, DepthNeverGoesBelowZeroAndUnclosedTagsKeepNesting) {
  // A closing tag at depth zero leaves the depth at zero, so the following `<a>` also starts at
  // column zero.
  EXPECT_EQ(pretty("</x><a>t</a>"), "</x>\n<a>t</a>");
  EXPECT_EQ(pretty("<a><b><c>"), "<a>\n  <b>\n    <c>");
  // Any closing tag pops one level, whatever its name.
  EXPECT_EQ(pretty("<a><b></c></a>"), "<a>\n  <b>\n  </c>\n</a>");
}

TEST(MarkupFormatterTest, IndentationStopsGrowingPastTheDepthCap) {
  constexpr size_t cap = MarkupFormatter::maxIndentDepth;
  // 40 levels, closed again: the deepest lines sit at the cap, and every closing tag still lines
  // up with its opening tag.
  std::string nested;
  for (size_t i = 0; i < 40; ++i) nested += "<a>";
  nested += "<b>x</b>";
  for (size_t i = 0; i < 40; ++i) nested += "</a>";
  auto out = pretty(nested);
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  // Splits on '\n' and keeps the final piece; the output has no trailing newline, so it gives 40
  // opens + 1 inner line + 40 closes = 81 lines.
  for (size_t start = 0; start <= out->size();) {
    size_t end = std::min(out->find('\n', start), out->size());
    lines.push_back(out->substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 81u);
  // Levels past the cap print as the cap, e.g. any level above it gets exactly 2 * cap spaces.
  auto indentOf = [&](size_t level) { return std::string(2 * std::min(level, cap), ' '); };
  for (size_t level = 0; level < 40; ++level) {
    EXPECT_EQ(lines[level], indentOf(level) + "<a>") << level;
    EXPECT_EQ(lines[80 - level], indentOf(level) + "</a>") << level;
  }
  EXPECT_EQ(lines[40], indentOf(40) + "<b>x</b>");
}

TEST(MarkupFormatterTest, NestedTagsWithoutEndGiveOutputLinearInTheInput) {
  // 90 KB of "<a>" once became 900 MB; twice that more than 2 GB.
  for (size_t opens : {30'000u, 60'000u}) {
    std::string input;
    for (size_t i = 0; i < opens; ++i) input += "<a>";
    auto out = pretty(input);
    ASSERT_TRUE(out);
    // Per "<a>" at most one line: 3 tag characters, at most 2 * cap indent spaces and 1 newline,
    // so total size grows linearly with the number of opens.
    const size_t lineBound = 3 + 2 * MarkupFormatter::maxIndentDepth + 1;
    EXPECT_LE(out->size(), opens * lineBound);
    // After this many unclosed opens the last line sits at the capped indent.
    EXPECT_TRUE(
        out->ends_with("\n" + std::string(2 * MarkupFormatter::maxIndentDepth, ' ') + "<a>"));
  }
}

TEST(MarkupFormatterTest, TagsEndAtTheFirstTerminator) {
  // An unterminated `<b` is still emitted, on its own line.
  EXPECT_EQ(pretty("<a>x</a><b"), "<a>x</a>\n<b");
  // A comment ends at "-->" and CDATA at "]]>", so the ">" and "<x>" inside them neither split a
  // token nor open a level.
  EXPECT_EQ(pretty("<r><!-- a > b --><![CDATA[ <x> ]]></r>"),
            "<r>\n  <!-- a > b -->\n  <![CDATA[ <x> ]]>\n</r>");
  // A ">" inside a quoted attribute ends the tag there, so `y">z` becomes text and `<b/>` lands
  // one level deeper.
  EXPECT_EQ(pretty("<r><a title=\"x>y\">z<b/></a></r>"),
            "<r>\n  <a title=\"x>\n    y\">z\n    <b/>\n  </a>\n</r>");
  // The "-->" search overlaps "<!--", so "<!-->" is already a complete comment and "x" is text.
  EXPECT_EQ(MarkupFormatter::tokenize("<!-->x", false),
            (std::vector<Token>{Token::standalone("<!-->"), Token::text("x")}));
}

TEST(MarkupFormatterTest, NamesCompareAfterLowerCasing) {
  // `</ITEM>` closes `<Item>` because names are lowercased, so "v" stays inline.
  EXPECT_EQ(pretty("<Item>v</ITEM>"), "<Item>v</ITEM>");
  // The name is read after "<" or "</" and stops at a space, "/" or ">"; a space right after "<"
  // gives an empty name, and a no-break space also ends it.
  EXPECT_EQ(MarkupFormatter::elementName("</Foo:Bar attr>"), "foo:bar");
  EXPECT_EQ(MarkupFormatter::elementName("<BR/>"), "br");
  EXPECT_EQ(MarkupFormatter::elementName("< a>"), "");
  EXPECT_EQ(MarkupFormatter::elementName("<a\u00A0b>"), "a");
}

TEST(MarkupFormatterTest, TextKeepsInnerLineBreaksAndOnlyItsFirstLineIsIndented) {
  EXPECT_EQ(pretty("<a><b/>line one\n  line two\n</a>"),
            "<a>\n  <b/>\n  line one\n  line two\n</a>");
}

TEST(MarkupFormatterTest, TokenizeClassifiesEveryKind) {
  // With html true, `img` is void and so standalone, like the self-closing `<br/>` and the
  // declaration.
  auto tokens = MarkupFormatter::tokenize("<?xml?><a x='1'>t</a><img src=x><br/>", true);
  EXPECT_EQ(tokens, (std::vector<Token>{
                        Token::standalone("<?xml?>"),
                        Token::open("<a x='1'>", "a"),
                        Token::text("t"),
                        Token::close("</a>", "a"),
                        Token::standalone("<img src=x>"),
                        Token::standalone("<br/>"),
                    }));
  // In XML mode the same tag is an opening tag named "img".
  EXPECT_EQ(MarkupFormatter::classify("<img src=x>", false), Token::open("<img src=x>", "img"));
}

TEST(MarkupFormatterTest, CombiningMarkJoinedToBracketIsText) {
  // "<" followed by a combining mark is one character that is not "<".
  EXPECT_EQ(MarkupFormatter::tokenize("<\u0301a>", false),
            (std::vector<Token>{Token::text("<\u0301a>")}));
}

}  // namespace
}  // namespace wirelark
