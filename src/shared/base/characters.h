#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark::text {

// User-perceived characters (extended grapheme clusters) of UTF-8 text, and splitting by a
// one-character separator the way the readers of message contents expect it.

// Byte offsets where characters begin, followed by the text's size; {0} for empty text.
std::vector<size_t> characterBoundaries(std::string_view utf8);
size_t characterCount(std::string_view utf8);

// Whether a character boundary lies at `offset`, for an offset next to an ASCII character (the
// only place the readers ask): a combining mark after it, a prepended mark before it, or CR LF
// joins the neighbours into one character.
bool isBoundaryNextToASCII(std::string_view utf8, size_t offset);
// `pattern` (ASCII) occurs at `offset` as whole characters.
bool matchesCharactersAt(std::string_view utf8, size_t offset, std::string_view pattern);

// Splits at every occurrence of `separator` (a whole character, so a separator that a combining
// mark joins is not one), dropping empty pieces. Empty pieces do not count against `maxSplits`:
// "??a" split at "?" once gives {"a"}, "a??b" gives {"a", "?b"}.
std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 size_t maxSplits = SIZE_MAX);

}  // namespace wirelark::text
