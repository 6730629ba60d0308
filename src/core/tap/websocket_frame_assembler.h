#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tap/websocket_deflate.h"

namespace wirelark {

// One complete WebSocket message or control frame, as recorded.
struct ParsedWSFrame {
  std::uint8_t opcode = 0;  // of the frame, or of a fragmented message's first frame (1 to 15)
  // Unmasked; fragments joined in order; inflated when the message was compressed. At most the
  // assembler's `maxMessageBytes`.
  std::string payload;
  // The whole payload's length (inflated length for an inflated message), also when only a part
  // of it is in `payload`.
  std::uint64_t size = 0;
  // `payload` holds less than the whole message: cut at the cap, or its inflation stopped early.
  bool truncated = false;
  // `payload` is still permessage-deflate data, as it travelled: the direction's compression
  // context was lost, so the message could not be inflated.
  bool compressed = false;

  bool operator==(const ParsedWSFrame&) const = default;
};

// Cuts one direction of an upgraded connection (client or server bytes) into WebSocket messages
// for the capture record, sans-IO: the tap pushes every byte of the direction in order and gets
// back the control frames and messages they complete. It reads RFC 6455 base framing, removes the
// client's masking and joins fragmented messages; a control frame between fragments comes out on
// its own without disturbing the message. With permessage-deflate enabled for the direction,
// messages whose first frame has RSV1 set are inflated. The relayed bytes are never touched; only
// what is recorded depends on this.
//
// Payload bytes are taken as they arrive, so memory stays bounded by the message cap however long
// a frame claims to be: past the cap a message keeps counting its size and is marked truncated,
// and the rest of an oversized frame is skipped, keeping frame boundaries (it is never read as
// frame headers).
//
// Never fails; one assembler per direction, confined to the tap's loop.
class WSFrameAssembler {
 public:
  struct Options {
    // Payload bytes kept per message or control frame: a peer cannot make the recorder hold a
    // huge frame or an endless fragmented message.
    std::size_t maxMessageBytes = 1048576;
    // Inflated bytes produced per compressed message before inflating stops: a compression bomb
    // cannot keep the loop thread busy.
    std::uint64_t maxInflatedBytes = 64ull * 1048576;
  };

  WSFrameAssembler();
  explicit WSFrameAssembler(Options options);
  ~WSFrameAssembler();
  WSFrameAssembler(const WSFrameAssembler&) = delete;
  WSFrameAssembler& operator=(const WSFrameAssembler&) = delete;

  // The direction's sender compresses with permessage-deflate (the server's 101 answer accepted
  // it; see WSDeflateNegotiation). Call before the first push.
  void enablePerMessageDeflate(WSDeflateParameters parameters);

  // Takes the direction's next bytes; returns the messages and control frames they complete, in
  // stream order (often none).
  std::vector<ParsedWSFrame> push(std::string_view bytes);

  // The name a captured frame carries: "text", "binary", "close", "ping", "pong", else "op" and
  // the decimal opcode ("op3").
  static std::string opcodeName(std::uint8_t opcode);

 private:
  // A message (or control frame) being collected.
  struct Collecting {
    // Spelled out: clang cannot default-construct a nested type with member initializers
    // inside std::optional's checks while the enclosing class is being defined.
    Collecting() : inflating(false) {}
    ParsedWSFrame frame;
    bool inflating;  // compressed, and fed to the inflater
  };

  bool readHeader(std::string_view& bytes);
  void beginPayload();
  void takePayload(std::string_view& bytes);
  void collect(Collecting& into, std::string_view payload);
  void endFrame(std::vector<ParsedWSFrame>& out);
  void startMessage(Collecting& into, std::uint8_t opcode);
  ParsedWSFrame complete(Collecting& collecting);

  Options options_;
  std::unique_ptr<WSMessageInflater> inflater_;

  // The header of the frame being read: up to 14 bytes.
  std::array<unsigned char, 14> header_{};
  std::size_t headerBytes_ = 0;
  bool inPayload_ = false;

  // The frame whose payload is being read.
  bool fin_ = false;
  bool rsv1_ = false;
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  std::array<unsigned char, 4> maskKey_{};
  std::uint64_t payloadLength_ = 0;
  std::uint64_t payloadRead_ = 0;
  // Where the frame's payload goes: the frame itself, the open fragmented message, or nowhere (a
  // continuation with no message open).
  Collecting* target_ = nullptr;

  Collecting single_;                     // a control frame or a one-frame message
  std::optional<Collecting> fragmented_;  // the fragmented message being joined
  std::string unmasked_;                  // scratch for unmasking, reused
};

}  // namespace wirelark
