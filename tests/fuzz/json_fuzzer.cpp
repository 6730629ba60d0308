// The shared JSON reader (request bodies, WebSocket frames, GraphQL, script values, documents).
// What it accepts must write in every form the writers use and read back as the same value.
#include "fuzz_support.h"
#include "shared/base/json.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::parse(fuzz::text(data, size));
  if (!value) return 0;
  for (json::WriteOptions options :
       {json::WriteOptions{}, json::WriteOptions{.pretty = true, .escapeSlashes = false},
        json::WriteOptions{.sortedKeys = true}}) {
    auto again = json::parse(json::write(*value, options));
    FUZZ_CHECK(again);
    // Sorting changes the order of members, and ordered objects compare in order.
    if (!options.sortedKeys) FUZZ_CHECK(*again == *value);
  }
  return 0;
}
