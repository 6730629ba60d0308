// Room memory/: the engine's memory levels. The rules from measurements to levels and body caps,
// and the monitor that measures the system's memory pressure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wirelark {

// The engine's memory levels and the pure rules between measurements, levels and the body
// capture cap. Holds no state: the flow router keeps the current level.
struct MemoryGuard {
  enum class Level { normal, warning, critical };

  static std::string_view rawValue(Level level);
  // Only the exact raw texts make a level.
  static std::optional<Level> fromRaw(std::string_view raw);

  static constexpr uint64_t warningFootprint = 37748736;   // 36 MiB
  static constexpr uint64_t criticalFootprint = 46137344;  // 44 MiB
  static constexpr uint64_t recoverFootprint = 29360128;   // 28 MiB

  // Bits of a memory-pressure event mask.
  static constexpr unsigned pressureNormal = 0x1;
  static constexpr unsigned pressureWarning = 0x2;
  static constexpr unsigned pressureCritical = 0x4;

  // A raised level holds until the footprint falls below `recoverFootprint`; critical never
  // steps down to warning.
  static Level level(uint64_t footprint, Level current);
  static Level level(unsigned pressureMask);
  // Bytes of each body the capture keeps: 5 MiB, 512 KiB, and none at all when critical.
  static int64_t bodyCap(Level level);

  // The process's resident set (VmRSS of /proc/self/status) in bytes; 0 when unknown.
  static uint64_t currentFootprint();
};

}  // namespace wirelark
