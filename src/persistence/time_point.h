#pragma once

#include <chrono>

namespace wirelark {

// An instant with sub-second precision: seconds as a double since the Unix epoch.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline TimePoint currentTime() {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
}

inline TimePoint timePointFromSeconds(double secondsSince1970) {
  return TimePoint(TimePoint::duration(secondsSince1970));
}

}  // namespace wirelark
