#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace wirelark {

// An instant with sub-second precision: seconds as a double since the Unix epoch.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline TimePoint currentTime() {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
}

inline TimePoint timePointFromSeconds(double secondsSince1970) {
  return TimePoint(TimePoint::duration(secondsSince1970));
}

// The instants the stored date form can hold, to the millisecond: the years 0000 to 9999 UTC.
// Outside them the form has no text, and the conversion to whole milliseconds would overflow.
constexpr int64_t earliestStoredMillis = -62'167'219'200'000;  // 0000-01-01 00:00:00.000
constexpr int64_t latestStoredMillis = 253'402'300'799'999;    // 9999-12-31 23:59:59.999

// The time point of a stored number of seconds since 1970; absent when it is not finite or lies
// outside the stored range.
inline std::optional<TimePoint> storedTimePoint(double secondsSince1970) {
  double millis = std::round(secondsSince1970 * 1000.0);
  if (!(millis >= static_cast<double>(earliestStoredMillis) &&
        millis <= static_cast<double>(latestStoredMillis))) {
    return std::nullopt;
  }
  return timePointFromSeconds(secondsSince1970);
}

}  // namespace wirelark
