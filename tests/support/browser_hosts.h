#pragma once

#include <string>
#include <vector>

namespace wirelark::testing {

// The hosts Chromium asks for on its own (sign-in, updates, components) even with its quiet
// flags. Tests that drive a browser through the engine block them, so that the engine never looks
// up a name off this machine.
inline std::vector<std::string> browserServiceHosts() {
  return {"google.com",    "*.google.com", "googleapis.com",         "*.googleapis.com",
          "*.gstatic.com", "*.gvt1.com",   "*.googleusercontent.com"};
}

}  // namespace wirelark::testing
