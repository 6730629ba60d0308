#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wirelark::base64 {

// Standard alphabet (RFC 4648), "=" fill, one line.
std::string encode(std::string_view bytes);
// Strict: standard alphabet, length a multiple of four, fill only at the end, no white space, and
// no stray bits in the last group. Absent otherwise.
std::optional<std::string> decode(std::string_view text);

}  // namespace wirelark::base64
