#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wirelark::text {

// Unicode helpers over UTF-8 text. Invalid sequences count as U+FFFD.

// Each code point's UTF-8 bytes, in order.
std::vector<std::string> codePoints(std::string_view utf8);
// Decoded code points.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view codePoints);
std::string encode(char32_t codePoint);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repairUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

// Blanks: the Unicode space separators (Zs) and tab.
bool isBlank(char32_t c);
// Line breaks: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isNewline(char32_t c);
bool isWhitespaceOrNewline(char32_t c);
// Has a Unicode numeric value (decimal digits and other numerals).
bool isNumeric(char32_t c);

std::string trimBlanks(std::string_view utf8);
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Locale-independent Unicode case mappings.
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
// Case-insensitive equality by Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The texts joined by `separator`.
std::string joined(const std::vector<std::string>& texts, std::string_view separator);

// ASCII-only helpers for protocol text (header names, methods, schemes).
bool isASCII(std::string_view text);
std::string asciiLowercased(std::string_view text);
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace wirelark::text
