#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/transaction.h"

namespace wirelark {

// How one side of a WebSocket connection compresses its messages under permessage-deflate
// (RFC 7692), as the server's 101 answer settled it.
struct WSDeflateParameters {
  // The sender starts every message with an empty compression context.
  bool noContextTakeover = false;
  // The sender's LZ77 window, 8 to 15 bits, as agreed. Inflating does not narrow its own window
  // to it: a narrower zlib window would make the result depend on how the bytes were read.
  int maxWindowBits = 15;

  bool operator==(const WSDeflateParameters&) const = default;
};

// permessage-deflate as accepted for one connection: the parameters of each sender.
struct WSDeflateNegotiation {
  WSDeflateParameters client;  // messages the client sends
  WSDeflateParameters server;  // messages the server sends

  // Reads the "Sec-WebSocket-Extensions" headers of the server's 101 answer; none when the server
  // did not accept permessage-deflate. Only the answer counts: what the client offered may have
  // been declined. Parameter values out of range read as the widest window (15 bits), which
  // inflates whatever a sender produced within any smaller one.
  static std::optional<WSDeflateNegotiation> fromResponseHeaders(
      const std::vector<HeaderPair>& headers);

  bool operator==(const WSDeflateNegotiation&) const = default;
};

// Inflates the compressed messages of one direction, one message at a time, for the record: each
// message's compressed payload is fed as it arrives and the message is closed at its last frame.
// With context takeover the zlib stream (and its window) lives across messages; without it the
// stream is dropped after every message, so an idle connection holds no window.
//
// The output kept per message is capped; inflating goes on past the cap (counting, not keeping)
// so the shared context stays in step for the next message, up to a work bound per message.
// Once the context is lost (corrupt data, the work bound, a message abandoned midway) and the
// sender keeps its context, no later message of the direction can be inflated: `usable()` turns
// false and the owner records those messages as they travelled.
class WSMessageInflater {
 public:
  struct Limits {
    // Inflated bytes kept per message: a small compressed message cannot make the recorder hold
    // a huge one.
    std::size_t maxKeptBytes = 1048576;
    // Inflated bytes produced per message before giving up: a compression bomb cannot keep the
    // relay's loop thread busy inflating what nobody keeps.
    std::uint64_t maxInflatedBytes = 64ull * 1048576;
  };

  // One inflated message.
  struct Message {
    std::string payload;     // the first `maxKeptBytes` inflated bytes
    std::uint64_t size = 0;  // inflated bytes produced, kept or not
    // Less than the whole message is in `payload`: cut at the cap, or inflation stopped early.
    bool truncated = false;
  };

  WSMessageInflater(WSDeflateParameters parameters, Limits limits);
  ~WSMessageInflater();
  WSMessageInflater(const WSMessageInflater&) = delete;
  WSMessageInflater& operator=(const WSMessageInflater&) = delete;

  // Inflates more compressed bytes of the current message (a message begins with the first call
  // after the last `finishMessage`).
  void feed(std::string_view compressed);
  // The current message's last compressed byte has been fed: returns the message and gets ready
  // for the next one.
  Message finishMessage();
  // The current message will not be finished (its sender replaced it midway).
  void abandonMessage();

  // False once a later message can no longer be inflated (see above).
  bool usable() const { return usable_; }

 private:
  struct Stream;

  void inflateInto(std::string_view compressed);
  void endMessage();

  WSDeflateParameters parameters_;
  Limits limits_;
  std::unique_ptr<Stream> stream_;
  Message current_;
  bool messageFailed_ = false;  // this message's inflation stopped; its later bytes are ignored
  bool streamEnded_ = false;    // the sender closed the deflate stream inside this message
  bool usable_ = true;
};

}  // namespace wirelark
