#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"
#include "shared/documents/bp_header.h"

namespace wirelark {

// One paused request or response, as the engine hands it to the window through
// "breakpoints.json".
struct PendingBreakpoint {
  enum class Direction { request, response };

  static std::string_view rawValue(Direction direction);
  // "request" and "response" only, exact case.
  static std::optional<Direction> directionFromRaw(std::string_view raw);

  // Seconds since 2001-01-01 00:00:00 UTC: the epoch of the file's "createdAt" numbers.
  static constexpr double referenceDateUnixOffset = 978307200.0;
  static double referenceTime(std::chrono::system_clock::time_point time);
  // Absent when the seconds are not finite or lie beyond what the system clock can hold: a
  // damaged "createdAt" gives no time, never an overflow.
  static std::optional<std::chrono::system_clock::time_point> timePoint(double referenceSeconds);
  static double now() { return referenceTime(std::chrono::system_clock::now()); }

  // An upper-case random UUID (8-4-4-4-12), the form the engine gives each pause.
  static std::string newID();

  std::string id;
  Direction direction = Direction::request;
  double createdAt = 0;  // seconds since the reference date above
  std::string method;    // "-" for a response whose request the engine does not hold
  std::string host;
  std::string path;  // "-" likewise
  std::optional<int64_t> statusCode;
  std::vector<BPHeader> headers;          // wire order, duplicates kept
  std::optional<std::string> bodyBase64;  // absent when the body is empty

  bool operator==(const PendingBreakpoint&) const = default;

  json::Value toJSON() const;
  // Absent when a required key is missing or any known key has the wrong type.
  static std::optional<PendingBreakpoint> fromJSON(const json::Value& object);
};

}  // namespace wirelark
