#include "netstack/stack_assert.h"

#include <cstdio>
#include <cstdlib>

namespace wirelark::netstack {

// Prints the failed condition and its source location to standard error, flushes the stream and
// aborts; it never returns.
void assertionFailed(const char* message, const char* file, int line) noexcept {
  std::fprintf(stderr, "clwip/lwip assertion failed: %s (%s:%d)\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace wirelark::netstack
