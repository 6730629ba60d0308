#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "support/tool_process.h"

namespace wirelark::testing {

std::string hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytesOf(const std::string& text);

// The DER value of the extension with `nid`, and whether it is marked critical.
struct ExtensionValue {
  bool present = false;
  bool critical = false;
  std::vector<std::uint8_t> der;
};
ExtensionValue extension(X509* certificate, int nid);

// The generated root is costly in a Debug build; the suites share one made once per process.
const RootCA& sharedRoot();
// An issuer of that root, likewise made once; issue() is safe from several threads.
const LeafIssuer& sharedIssuer();

}  // namespace wirelark::testing
