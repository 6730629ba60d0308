#include "shared/base/text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

namespace wirelark {
namespace {

std::string icuLowercased(const std::string& s) {
  auto u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ASCII takes a short way past ICU (rule matching lower-cases and trims every pattern on every
// request); it must give what ICU gives, character by character.
TEST(TextTest, ASCIIShortcutsAgreeWithICUForEveryCharacter) {
  std::string all;
  for (char32_t c = 0; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    all += one;
    EXPECT_EQ(text::lowercased(one), icuLowercased(one)) << static_cast<int>(c);
    EXPECT_EQ(text::isBlank(c),
              c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR)
        << static_cast<int>(c);
    EXPECT_EQ(text::isNumeric(c), u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE)
        << static_cast<int>(c);
  }
  EXPECT_EQ(text::lowercased(all), icuLowercased(all));
  struct Trim {
    std::string in;
    std::string whitespaceAndNewlines;
    std::string blanks;
  } trims[] = {
      {" \t\r\n API.Example.COM:443/Path \n", "API.Example.COM:443/Path",
       "\r\n API.Example.COM:443/Path \n"},
      {"", "", ""},
      {" \t \n", "", "\n"},
      {"a b", "a b", "a b"},
      {"\x0b\x0cx\x1c", "x\x1c", "\x0b\x0cx\x1c"},
  };
  for (const auto& t : trims) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines(t.in), t.whitespaceAndNewlines) << t.in;
    EXPECT_EQ(text::trimBlanks(t.in), t.blanks) << t.in;
  }
}

// Outside ASCII the full rules still hold: case folding, other spaces and digits.
TEST(TextTest, TextBeyondASCIIStillGoesThroughICU) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"GET", "get", true},
      {"GET", "got", false},
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       true},                                            // "ß" folds to "ss"
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},  // "ÉTÉ" and "été"
      {"K", "\xE2\x84\xAA", true},                       // the Kelvin sign folds to "k"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(text::lowercased("\xC3\x89T\xC3\x89 Caf\xC3\x89"), "\xC3\xA9t\xC3\xA9 caf\xC3\xA9");
  EXPECT_TRUE(text::isBlank(U'\u00A0'));
  EXPECT_TRUE(text::isBlank(U'\u3000'));
  EXPECT_TRUE(text::isNumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_EQ(text::trimWhitespaceAndNewlines("\xC2\xA0host\xE2\x80\xA8"), "host");
}

}  // namespace
}  // namespace wirelark
