#pragma once

#include <cstdint>

namespace wirelark {

// The pacing of one flow, from the rules' network condition: kilobits per second in each
// direction and a round-trip latency, of which each direction adds half.
struct ThrottleSettings {
  std::int64_t downloadKbps = 0;
  std::int64_t uploadKbps = 0;
  std::int64_t latencyMs = 0;

  bool operator==(const ThrottleSettings&) const = default;
};

}  // namespace wirelark
