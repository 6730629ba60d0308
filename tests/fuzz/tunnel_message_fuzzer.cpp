// The tunnel's command and status records. What decodes must encode and decode to the same value.
#include "fuzz_support.h"
#include "shared/documents/tunnel_coding_error.h"
#include "shared/documents/tunnel_message.h"
#include "shared/documents/tunnel_status.h"

using namespace wirelark;

namespace {

template <typename Record>
void roundTrip(std::string_view bytes) {
  std::optional<Record> record;
  try {
    record = Record::decode(bytes);
  } catch (const TunnelCodingError&) {
    return;
  }
  // Decoded text is UTF-8 and numbers are finite, so encoding cannot fail.
  auto again = Record::decode(record->encoded());
  FUZZ_CHECK(again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = fuzz::text(data, size);
  roundTrip<TunnelMessage>(bytes);
  roundTrip<TunnelStatus>(bytes);
  return 0;
}
