/*
 * Implements the HTTPSyntax checks by scanning the text byte by byte.
 */
#include "shared/http/http_syntax.h"

#include <algorithm>

namespace wirelark {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool HTTPSyntax::isToken(std::string_view name) {
  // Each char converts to unsigned char, so bytes above 0x7F arrive as 128 to 255 and fail.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

bool HTTPSyntax::isSafeFieldValue(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HTTPSyntax::isSafeRequestTarget(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // This rejects every control byte, the space and DEL; bytes above 0x7F pass.
    return byte <= 0x20 || byte == 0x7F;
  });
}

}  // namespace wirelark
