#pragma once

#include <cstdint>
#include <string_view>

namespace wirelark {

// Checks for text that will be written into an HTTP/1 message head. Rewrites, local responses and
// scripts produce header fields, request targets and status codes from user input; anything that
// fails these checks would let that input split or corrupt the message on the wire, so producers
// skip it and serialisers refuse it.
struct HTTPSyntax {
  // A header field name: one or more token characters (letters, digits, "!#$%&'*+-.^_`|~").
  static bool isToken(std::string_view name);
  // A header field value without CR, LF or NUL.
  static bool isSafeFieldValue(std::string_view value);
  // A request target: not empty, no control characters, no space (the request line is split at
  // spaces) and no DEL.
  static bool isSafeRequestTarget(std::string_view target);
  // Three-digit codes from 100 to 599.
  static bool isValidStatusCode(int64_t code) { return code >= 100 && code <= 599; }
};

}  // namespace wirelark
