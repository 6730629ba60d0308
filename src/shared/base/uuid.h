#pragma once

#include <string>

namespace wirelark {

// A random version 4 UUID in upper-case canonical form ("8-4-4-4-12" hexadecimal digits), the
// form stored identifiers and profiles use.
std::string makeUUID();

}  // namespace wirelark
