/*
 * Splits one direction's bytes into recorded frames and messages across any number of pushes. Each
 * push loop reads a header, which may arrive over several calls and is kept in header_.
 * beginPayload then decodes it and picks a target, takePayload unmasks and collects whatever
 * payload has arrived, and endFrame emits once the frame's last byte is taken. Control frames and
 * one-frame messages collect in single_ and fragments in fragmented_, so a control frame between
 * fragments leaves the open message intact. Compressed messages go to the one shared inflater
 * instead of being kept, and complete swaps its result in.
 */
#include "core/tap/websocket_frame_assembler.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace wirelark {

namespace {

constexpr std::uint8_t continuationOpcode = 0;
constexpr std::uint8_t firstControlOpcode = 8;

bool isControl(std::uint8_t opcode) { return opcode >= firstControlOpcode; }

}  // namespace

WSFrameAssembler::WSFrameAssembler() : WSFrameAssembler(Options{}) {}

WSFrameAssembler::WSFrameAssembler(Options options) : options_(options) {}

WSFrameAssembler::~WSFrameAssembler() = default;

void WSFrameAssembler::enablePerMessageDeflate(WSDeflateParameters parameters) {
  // The inflated cap is the same maxMessageBytes that bounds uncompressed messages, so both kinds
  // are kept to the same size.
  inflater_ = std::make_unique<WSMessageInflater>(
      parameters, WSMessageInflater::Limits{options_.maxMessageBytes, options_.maxInflatedBytes});
}

std::string WSFrameAssembler::opcodeName(std::uint8_t opcode) {
  switch (opcode) {
    case 1:
      return "text";
    case 2:
      return "binary";
    case 8:
      return "close";
    case 9:
      return "ping";
    case 10:
      return "pong";
    default:
      return "op" + std::to_string(opcode);
  }
}

std::vector<ParsedWSFrame> WSFrameAssembler::push(std::string_view bytes) {
  std::vector<ParsedWSFrame> frames;
  // Ends only when bytes run out mid-header or mid-payload. A zero-length frame passes takePayload
  // with 0 == 0 and is ended at once, and the loop goes on to the next header.
  while (true) {
    if (!inPayload_) {
      if (!readHeader(bytes)) break;
      beginPayload();
    }
    takePayload(bytes);
    if (payloadRead_ < payloadLength_) break;  // every byte taken; the frame goes on later
    endFrame(frames);
  }
  return frames;
}

bool WSFrameAssembler::readHeader(std::string_view& bytes) {
  while (true) {
    // The length code and mask bit in the second byte decide the header size, so need is
    // recomputed each pass. For example, 0xFE gives code 126 plus a mask, so 2 + 2 + 4 = 8 bytes.
    // The largest is 2 + 8 + 4 = 14, the size of header_.
    std::size_t need = 2;
    if (headerBytes_ >= 2) {
      std::uint8_t lengthCode = header_[1] & 0x7f;
      need += lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
      need += (header_[1] & 0x80) ? 4 : 0;
    }
    if (headerBytes_ >= need) return true;
    if (bytes.empty()) return false;
    std::size_t take = std::min(need - headerBytes_, bytes.size());
    std::memcpy(header_.data() + headerBytes_, bytes.data(), take);
    headerBytes_ += take;
    bytes.remove_prefix(take);
  }
}

void WSFrameAssembler::beginPayload() {
  fin_ = (header_[0] & 0x80) != 0;
  rsv1_ = (header_[0] & 0x40) != 0;
  opcode_ = header_[0] & 0x0f;
  masked_ = (header_[1] & 0x80) != 0;
  std::uint8_t lengthCode = header_[1] & 0x7f;
  std::size_t offset = 2;
  if (lengthCode == 126) {
    // 16-bit big-endian extended length; for example, bytes 0x01 0x00 give 256.
    payloadLength_ = (std::uint64_t{header_[2]} << 8) | header_[3];
    offset = 4;
  } else if (lengthCode == 127) {
    payloadLength_ = 0;
    for (std::size_t i = 2; i < 10; ++i) payloadLength_ = (payloadLength_ << 8) | header_[i];
    offset = 10;
  } else {
    payloadLength_ = lengthCode;
  }
  if (masked_) std::memcpy(maskKey_.data(), header_.data() + offset, maskKey_.size());
  // Cleared here so the next frame's header starts at header_[0].
  headerBytes_ = 0;
  payloadRead_ = 0;
  inPayload_ = true;

  // Control frames and unfragmented data frames go to single_. A first fragment (FIN clear) opens
  // fragmented_. A continuation goes to the open message, or nowhere if none is open; its bytes
  // are then still counted by takePayload so the frame boundary holds.
  if (isControl(opcode_) || (opcode_ != continuationOpcode && fin_)) {
    startMessage(single_, opcode_);
    target_ = &single_;
  } else if (opcode_ != continuationOpcode) {
    // A new first fragment replaces a message still open.
    if (fragmented_ && fragmented_->inflating) inflater_->abandonMessage();
    fragmented_.emplace();
    startMessage(*fragmented_, opcode_);
    target_ = &*fragmented_;
  } else {
    target_ = fragmented_ ? &*fragmented_ : nullptr;
  }
}

void WSFrameAssembler::startMessage(Collecting& into, std::uint8_t opcode) {
  into = Collecting{};
  into.frame.opcode = opcode;
  // Only a data message's first frame carries the compressed bit.
  if (!inflater_ || !rsv1_ || isControl(opcode)) return;
  into.frame.compressed = true;
  // One message at a time goes through the shared context: a one-frame message that arrives
  // inside a compressed fragmented message (a broken sender) is kept as it travelled.
  bool contextBusy = fragmented_ && &into != &*fragmented_ && fragmented_->inflating;
  // With the inflater unusable, compressed stays true and the raw deflate bytes are kept as they
  // travelled.
  into.inflating = inflater_->usable() && !contextBusy;
}

void WSFrameAssembler::takePayload(std::string_view& bytes) {
  std::uint64_t remaining = payloadLength_ - payloadRead_;
  // Bounded by bytes.size(), so the value fits size_t whatever length the header claimed.
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
  std::string_view chunk = bytes.substr(0, take);
  // With no target the chunk is skipped, but payloadRead_ still advances below, so the skipped
  // bytes are never read as a header.
  if (target_ && !chunk.empty()) {
    if (masked_) {
      unmasked_.assign(chunk);
      for (std::size_t i = 0; i < unmasked_.size(); ++i) {
        // The key index counts from the frame's start, not the chunk's. If a frame splits after 3
        // bytes, the next push's first byte uses maskKey_[3].
        unmasked_[i] = static_cast<char>(unmasked_[i] ^ maskKey_[(payloadRead_ + i) % 4]);
      }
      chunk = unmasked_;
    }
    collect(*target_, chunk);
  }
  payloadRead_ += take;
  bytes.remove_prefix(take);
}

void WSFrameAssembler::collect(Collecting& into, std::string_view payload) {
  if (into.inflating) {
    inflater_->feed(payload);
    return;
  }
  into.frame.size += payload.size();
  std::size_t kept = into.frame.payload.size();
  // Room left under the cap, zero once it is reached. For example, cap 10, kept 8 and a 5-byte
  // chunk give room 2: 2 bytes are appended, size grows by 5, and the frame is marked truncated.
  std::size_t room = options_.maxMessageBytes - std::min(options_.maxMessageBytes, kept);
  into.frame.payload.append(payload.substr(0, std::min(room, payload.size())));
  if (payload.size() > room) into.frame.truncated = true;
}

void WSFrameAssembler::endFrame(std::vector<ParsedWSFrame>& out) {
  assert(inPayload_ && payloadRead_ == payloadLength_);
  inPayload_ = false;
  // single_ is emitted every frame. The fragmented message is emitted and cleared only at the
  // frame with FIN set, and a continuation with no open message emits nothing.
  if (target_ == &single_) {
    out.push_back(complete(single_));
  } else if (target_ && fin_) {
    out.push_back(complete(*fragmented_));
    fragmented_.reset();
  }
  target_ = nullptr;
}

ParsedWSFrame WSFrameAssembler::complete(Collecting& collecting) {
  if (collecting.inflating) {
    // Size becomes the inflated count, and compressed is cleared because the payload is no longer
    // deflate data.
    WSMessageInflater::Message inflated = inflater_->finishMessage();
    collecting.frame.payload = std::move(inflated.payload);
    collecting.frame.size = inflated.size;
    collecting.frame.truncated = inflated.truncated;
    collecting.frame.compressed = false;
  }
  return std::move(collecting.frame);
}

}  // namespace wirelark
