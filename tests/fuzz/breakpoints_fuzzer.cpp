// "breakpoints.json", the paused-message list another process may have written. What reads must
// write and read back as the same list, and every record's time converts without overflow.
#include "fuzz_support.h"
#include "shared/documents/breakpoint_store.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = BreakpointStore::decode(fuzz::text(data, size));
  if (!list) return 0;
  for (const auto& record : *list) PendingBreakpoint::timePoint(record.createdAt);
  auto again = BreakpointStore::decode(BreakpointStore::encode(*list));
  FUZZ_CHECK(again == list);
  return 0;
}
