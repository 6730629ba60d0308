#pragma once

#include <cstdint>
#include <iostream>
#include <string_view>

namespace wirelark::testing {

// True in a build with AddressSanitizer. Its quarantine holds freed memory back for a while (256 MB
// by default), so a process's resident size then says nothing about what the code keeps: tests
// that bound memory by the resident size leave that bound out there, and check everything else.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

// Whether a bound on resident memory is checked in this build. Where it is not (AddressSanitizer),
// the run still says what was measured and which bound it would have met, so a sanitized run's log
// shows the figure instead of a silent pass:
//   if (residentBoundApplies("engine growth", peak - before, 16 << 20)) EXPECT_LT(...);
inline bool residentBoundApplies(std::string_view what, std::uint64_t measuredBytes,
                                 std::uint64_t boundBytes) {
  if constexpr (!addressSanitizer) {
    return true;
  } else {
    std::cout << "[ sanitized ] " << what << ": " << measuredBytes / 1024 << " KiB measured; "
              << "the bound of " << boundBytes / 1024 << " KiB is not checked: resident memory "
              << "here includes AddressSanitizer's quarantine and shadow memory\n";
    return false;
  }
}

}  // namespace wirelark::testing
