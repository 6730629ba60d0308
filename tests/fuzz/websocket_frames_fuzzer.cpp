// One direction of an upgraded connection: WebSocket frames, masked or not, fragmented, with or
// without permessage-deflate.
#include <algorithm>
#include <vector>

#include "core/tap/websocket_frame_assembler.h"
#include "fuzz_support.h"

using namespace wirelark;

namespace {

std::vector<ParsedWSFrame> assemble(std::string_view bytes, uint8_t setup, size_t chunk) {
  // Small caps, so the fuzzer reaches them; the caps are what stop a huge message.
  WSFrameAssembler assembler(WSFrameAssembler::Options{4096, 65536});
  if (setup & 1) {
    assembler.enablePerMessageDeflate(
        WSDeflateParameters{(setup & 2) != 0, 8 + static_cast<int>((setup >> 2) % 8)});
  }
  std::vector<ParsedWSFrame> frames;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    for (ParsedWSFrame& frame : assembler.push(bytes.substr(at, chunk))) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces input(data, size);
  uint8_t setup = input.choice();
  size_t chunk = 1 + input.choice() % 64;
  std::string_view bytes = input.rest();
  auto whole = assemble(bytes, setup, bytes.size() + 1);
  for (const ParsedWSFrame& frame : whole) {
    FUZZ_CHECK(frame.payload.size() <= 4096);
    FUZZ_CHECK(frame.opcode <= 15);
    FUZZ_CHECK(frame.size >= frame.payload.size());
    FUZZ_CHECK(frame.truncated || frame.size == frame.payload.size());
  }
  // How the bytes were cut into reads never changes what is recorded.
  FUZZ_CHECK(assemble(bytes, setup, chunk) == whole);
  return 0;
}
