/*
 * Encodes and decodes TunnelStatus through the shared tunnel JSON helpers, and reads the process's
 * resident memory from the kernel's status file. Decoding throws at the first member that fails,
 * so no partly filled status escapes.
 */
#include "shared/documents/tunnel_status.h"

#include <charconv>
#include <fstream>

#include "shared/documents/tunnel_coding_error.h"

namespace wirelark {

std::string TunnelStatus::encoded() const {
  json::Value object = json::Value::object();
  object["isActive"] = isActive;
  object["uptimeSeconds"] = uptimeSeconds;
  object["flowsHandled"] = flowsHandled;
  object["approxMemoryBytes"] = approxMemoryBytes;
  object["mode"] = mode;
  // Absent optional members are left out; decode reads a missing or null one back as absent.
  if (memoryPressure) object["memoryPressure"] = *memoryPressure;
  if (bodyCapBytes) object["bodyCapBytes"] = *bodyCapBytes;
  if (captureNotSaved) object["captureNotSaved"] = *captureNotSaved;
  return tunnel_json::write(object);
}

TunnelStatus TunnelStatus::decode(std::string_view bytes) {
  auto object = tunnel_json::parseObject(bytes);
  TunnelStatus status;
  status.isActive = tunnel_json::requiredBool(object, "isActive");
  status.uptimeSeconds = tunnel_json::requiredDouble(object, "uptimeSeconds");
  status.flowsHandled = tunnel_json::requiredInt64(object, "flowsHandled");
  status.approxMemoryBytes = tunnel_json::requiredUInt64(object, "approxMemoryBytes");
  status.mode = tunnel_json::requiredString(object, "mode");
  status.memoryPressure = tunnel_json::optionalString(object, "memoryPressure");
  status.bodyCapBytes = tunnel_json::optionalInt64(object, "bodyCapBytes");
  status.captureNotSaved = tunnel_json::optionalString(object, "captureNotSaved");
  return status;
}

uint64_t TunnelStatus::currentApproxMemoryBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    // "VmRSS:     12345 kB"
    auto digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return 0;
    uint64_t kibibytes = 0;
    auto [end, error] = std::from_chars(line.data() + digits, line.data() + line.size(), kibibytes);
    if (error != std::errc()) return 0;
    // Example: "VmRSS:     12345 kB" gives 12345 × 1024 = 12641280 bytes; a line with no digits or
    // an unparseable number gives 0.
    return kibibytes * 1024;
  }
  // An unreadable file, or one with no VmRSS line, also gives 0.
  return 0;
}

}  // namespace wirelark
