/*
 * The stateless memory rules: level texts, levels from a footprint or a pressure mask, the body
 * cap for each level, and the process's resident size read from procfs.
 */
#include "core/memory/memory_guard.h"

#include <array>
#include <charconv>
#include <fstream>
#include <string>

#include "shared/base/raw_value.h"

namespace wirelark {

std::string_view MemoryGuard::rawValue(Level level) {
  switch (level) {
    case Level::normal:
      return "normal";
    case Level::warning:
      return "warning";
    case Level::critical:
      return "critical";
  }
  // Only an out-of-range Level value reaches here.
  return "normal";
}

std::optional<MemoryGuard::Level> MemoryGuard::fromRaw(std::string_view raw) {
  static constexpr std::array allLevels{Level::normal, Level::warning, Level::critical};
  return fromRawValue(allLevels, raw, rawValue);
}

MemoryGuard::Level MemoryGuard::level(uint64_t footprint, Level current) {
  if (footprint >= criticalFootprint) return Level::critical;
  if (footprint >= warningFootprint) {
    return current == Level::critical ? Level::critical : Level::warning;
  }
  // Between 28 and 36 MiB the current level holds: at 30 MiB a warning stays warning and normal
  // stays normal.
  if (footprint < recoverFootprint) return Level::normal;
  return current;
}

MemoryGuard::Level MemoryGuard::level(unsigned pressureMask) {
  // Critical is tested first, so a mask with both bits set reads as critical.
  if (pressureMask & pressureCritical) return Level::critical;
  if (pressureMask & pressureWarning) return Level::warning;
  return Level::normal;
}

int64_t MemoryGuard::bodyCap(Level level) {
  switch (level) {
    case Level::normal:
      return 5242880;
    case Level::warning:
      return 524288;
    case Level::critical:
      return 0;
  }
  return 0;
}

uint64_t MemoryGuard::currentFootprint() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:     12345 kB"
    if (!line.starts_with("VmRSS:")) continue;
    size_t at = line.find_first_of("0123456789");
    if (at == std::string::npos) return 0;
    uint64_t kib = 0;
    auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), kib);
    if (error != std::errc()) return 0;
    // VmRSS is given in KiB: 12345 becomes 12641280 bytes. A missing line or an unparsable figure
    // gives 0.
    return kib * 1024;
  }
  return 0;
}

}  // namespace wirelark
