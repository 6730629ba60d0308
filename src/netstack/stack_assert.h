#pragma once

namespace wirelark::netstack {

// A broken internal invariant: prints "clwip/lwip assertion failed: <message> (<file>:<line>)" to
// standard error and aborts the process. Continuing would corrupt connection state.
[[noreturn]] void assertionFailed(const char* message, const char* file, int line) noexcept;

}  // namespace wirelark::netstack

#define NETSTACK_ASSERT(message, condition)                                               \
  do {                                                                                    \
    if (!(condition)) ::wirelark::netstack::assertionFailed(message, __FILE__, __LINE__); \
  } while (0)
