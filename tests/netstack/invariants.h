#pragma once

#include <string>

#include "netstack/stack.h"

namespace wirelark::netstack::testing {

// Cross-checks the stack's bookkeeping from the outside: queue lengths against the buffers
// queued, free send space against the data queued, out-of-order queues sorted and disjoint, and
// every segment record and pool buffer in use accounted for by some queue. Empty when all holds.
// `appHeldPoolBuffers`: pool buffers the application holds on to (0 for the test applications,
// which copy and free).
std::string checkInvariants(const Stack& stack, std::size_t appHeldPoolBuffers = 0);

}  // namespace wirelark::netstack::testing
