#pragma once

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

}  // namespace wirelark::testing
