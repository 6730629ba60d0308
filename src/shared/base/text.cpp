/*
 * Implements the text helpers over UTF-8, decoding one code point at a time with ICU's U8_NEXT.
 * Any ill-formed sequence maps to U+FFFD, so decode, repairUTF8, codePoints and trimming all count
 * bad bytes the same way. Case mapping and case folding go through an ICU UnicodeString in the
 * root locale. Pure-ASCII input takes byte-wise shortcuts in trim, lowercased and
 * equalsIgnoringCase.
 */
#include "shared/base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace wirelark::text {

namespace {

// Decodes one code point at `offset`, advancing it; invalid sequences yield U+FFFD.
char32_t next(std::string_view s, size_t& offset) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  offset = static_cast<size_t>(i);
  // A negative c from U8_NEXT marks an ill-formed sequence. The offset has still moved past it, so
  // loops over next always make progress.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

template <typename Predicate>
std::string trim(std::string_view s, Predicate shouldTrim) {
  if (isASCII(s)) {
    // One byte, one character: only the ends are looked at.
    size_t first = 0;
    while (first < s.size() && shouldTrim(static_cast<char32_t>(s[first]))) ++first;
    size_t last = s.size();
    while (last > first && shouldTrim(static_cast<char32_t>(s[last - 1]))) --last;
    return std::string(s.substr(first, last - first));
  }
  // On the non-ASCII path, begin stops at the first code point to keep. The probe decodes into a
  // copy, `after`, so a kept code point is not consumed.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t after = begin;
    if (!shouldTrim(next(s, after))) break;
    begin = after;
  }
  // end marks the byte just past the last kept code point. For "a" followed by U+00A0 with
  // trimBlanks, begin is 0, 'a' sets end to 1, the no-break space is skipped, and the result is
  // "a". If every code point is trimmed, begin reaches the size and the result is empty.
  size_t end = begin;
  for (size_t offset = begin; offset < s.size();) {
    char32_t c = next(s, offset);
    if (!shouldTrim(c)) end = offset;
  }
  return std::string(s.substr(begin, end - begin));
}

icu::UnicodeString toICU(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string fromICU(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> codePoints(std::string_view s) {
  std::vector<std::string> out;
  for (size_t offset = 0; offset < s.size();) {
    size_t start = offset;
    char32_t c = next(s, offset);
    // An ill-formed sequence yields the three bytes of U+FFFD rather than its original bytes, so
    // every piece is valid UTF-8.
    out.push_back(c == U'\uFFFD' ? encode(c) : std::string(s.substr(start, offset - start)));
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Reserving by byte count is enough, since there are never more code points than bytes.
  out.reserve(s.size());
  for (size_t offset = 0; offset < s.size();) out.push_back(next(s, offset));
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  // The code point's range picks the byte count: one byte below 0x80, two below 0x800, three below
  // 0x10000, otherwise four. For example, U+00E9 gives 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode(std::u32string_view codePoints) {
  std::string out;
  for (char32_t c : codePoints) out += encode(c);
  return out;
}

// Decoding turns each ill-formed sequence into U+FFFD, and re-encoding writes every valid code
// point back as it was.
std::string repairUTF8(std::string_view bytes) { return encode(decode(bytes)); }

bool isValidUTF8(std::string_view bytes) {
  for (size_t offset = 0; offset < bytes.size();) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(offset);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, static_cast<int32_t>(bytes.size()),
            c);
    // Uses the same decoding as next, but stops at the first ill-formed sequence instead of
    // replacing it.
    if (c < 0) return false;
    offset = static_cast<size_t>(i);
  }
  return true;
}

bool isBlank(char32_t c) {
  // In ASCII the only space separator is the space itself; rule matching asks this for every
  // character of every pattern on every request.
  if (c < 0x80) return c == U'\t' || c == U' ';
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c) { return isBlank(c) || isNewline(c); }

bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}

std::string trimBlanks(std::string_view s) { return trim(s, isBlank); }

std::string trimWhitespaceAndNewlines(std::string_view s) { return trim(s, isWhitespaceOrNewline); }

std::string lowercased(std::string_view s) {
  // ASCII lower-cases to ASCII in the root locale: no trip through UTF-16.
  if (isASCII(s)) return asciiLowercased(s);
  auto u = toICU(s);
  u.toLower(icu::Locale::getRoot());
  return fromICU(u);
}

std::string uppercased(std::string_view s) {
  auto u = toICU(s);
  // There is no ASCII shortcut here: every input makes the trip through UTF-16.
  u.toUpper(icu::Locale::getRoot());
  return fromICU(u);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Only when both are ASCII: full case folding may match ASCII with other letters ("ss", "ß").
  if (isASCII(a) && isASCII(b)) return asciiEqualsIgnoringCase(a, b);
  return toICU(a).caseCompare(toICU(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

bool isASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string asciiLowercased(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Lengths must match first. ASCII case mapping never changes a byte count, so texts of unequal
  // length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace wirelark::text
