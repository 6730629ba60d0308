// Form bodies: URL-encoded and multipart, with the boundary from the request's media type.
#include "fuzz_support.h"
#include "shared/http/form_body.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto whole = fuzz::text(data, size);
  FormBody::urlEncoded(whole);
  FormBody::parsePart(whole);
  fuzz::Pieces input(data, size, '\n');
  auto boundary = input.next();
  FormBody::multipart(input.rest(), boundary);
  return 0;
}
