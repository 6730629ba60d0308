#pragma once

#include <cstddef>
#include <string_view>

namespace wirelark {

// Hash of text that outside input cannot aim at: SipHash-1-3 under a key drawn once per process.
// An unkeyed hash lets a sender pick thousands of keys that share one bucket and turn every lookup
// of a hash table into a scan.
struct KeyedHash {
  size_t operator()(std::string_view text) const noexcept;
};

}  // namespace wirelark
