// Stored bodies in their content encoding: gzip, deflate (raw or zlib) and Brotli.
#include "fuzz_support.h"
#include "persistence/body_decoding.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view encodings[] = {"gzip", "x-gzip", "deflate",
                                                   "br",   "GZIP",   "identity"};
  fuzz::Pieces input(data, size);
  auto encoding = encodings[input.choice() % std::size(encodings)];
  // A small cap keeps a decompression bomb from ending the run; the cap itself is what stops it.
  constexpr int64_t cap = 1 << 20;
  auto plain = BodyDecoding::decompress(input.rest(), encoding, cap);
  if (plain) FUZZ_CHECK(static_cast<int64_t>(plain->size()) <= cap);
  return 0;
}
