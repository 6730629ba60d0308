#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "persistence/time_point.h"

namespace wirelark {

// One capture run.
struct CaptureSession {
  std::string id;
  TimePoint startedAt;
  std::optional<TimePoint> endedAt;
  std::optional<std::string> name;

  bool operator==(const CaptureSession&) const = default;
};

// A session with the size of what it captured.
struct SessionSummary {
  CaptureSession session;
  int64_t transactionCount = 0;
  int64_t bodyBytes = 0;  // request plus response body sizes as seen on the wire

  bool operator==(const SessionSummary&) const = default;
};

}  // namespace wirelark
