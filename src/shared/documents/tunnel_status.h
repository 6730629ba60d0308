#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// A snapshot of an engine's state: filled by the engine facade and the tunnel engine, copied by
// the capture controller, and the status record of the packet-tunnel host's vocabulary.
struct TunnelStatus {
  bool isActive = false;
  double uptimeSeconds = 0;
  int64_t flowsHandled = 0;
  uint64_t approxMemoryBytes = 0;
  std::string mode;
  std::optional<std::string> memoryPressure;  // "normal", "warning" or "critical"
  std::optional<int64_t> bodyCapBytes;
  // Why captured exchanges are not reaching the disk (the store refuses them), while that lasts.
  std::optional<std::string> captureNotSaved;

  // Compact JSON; throws TunnelCodingError for a value JSON cannot hold (a non-finite uptime).
  std::string encoded() const;
  // Throws TunnelCodingError; never yields a partial value.
  static TunnelStatus decode(std::string_view bytes);

  // The process's resident memory as the kernel reports it (VmRSS); 0 when it cannot be read.
  static uint64_t currentApproxMemoryBytes();

  bool operator==(const TunnelStatus&) const = default;
};

}  // namespace wirelark
