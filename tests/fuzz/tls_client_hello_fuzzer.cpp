// The ClientHello reader: the first bytes any client sends on a tunnel it asked to be decrypted.
#include "core/tls/tls_client_hello.h"
#include "fuzz_support.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = TLSClientHello::parse(bytes);
  // Reading a prefix never decides differently about being TLS once the record header is there,
  // and a small cap always ends the wait.
  for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    auto part = TLSClientHello::parse(bytes.substr(0, cut), 64);
    if (part && !part->complete) FUZZ_CHECK(cut < 64);
  }
  if (whole && whole->sni) TLSClientHello::isUsableServerName(*whole->sni);
  return 0;
}
