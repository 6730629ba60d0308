// Cookie and Set-Cookie header values.
#include "fuzz_support.h"
#include "shared/http/http_cookies.h"

using namespace wirelark;

// Both parsers read the whole input; nothing is asserted, so only crashes and sanitizer reports
// fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::text(data, size);
  HTTPCookies::request(text);
  HTTPCookies::setCookie(text);
  return 0;
}
