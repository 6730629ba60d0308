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

// Splits at every occurrence of `separator` (a whole character, so a separator that a combining
// mark joins is not one), dropping empty pieces. Empty pieces do not count against `maxSplits`:
// "??a" split at "?" once gives {"a"}, "a??b" gives {"a", "?b"}.
std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                 size_t maxSplits = SIZE_MAX);

}  // namespace wirelark::text
