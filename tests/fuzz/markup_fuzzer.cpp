// The markup pretty-printer of the inspector (HTML and XML bodies).
#include "fuzz_support.h"
#include "shared/inspect/markup_formatter.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces input(data, size);
  bool treatAsHTML = input.choice() & 1;
  auto text = input.rest();
  MarkupFormatter::tokenize(text, treatAsHTML);
  MarkupFormatter::pretty(text, treatAsHTML, "  ");
  return 0;
}
