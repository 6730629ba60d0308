#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wirelark {

// Collects the origin's bytes while the answer to a WebSocket upgrade request is awaited, up to the
// end of the first header block (CR LF CR LF), so that the bytes after a 101 head are never taken
// for HTTP. Sans-IO: the tap pushes each origin chunk; once the block is complete it gets the head
// bytes and whatever followed them, and the buffer is empty again. The head is capped: an origin
// that never ends its header block gets `overLimit` instead of an ever-growing buffer, and the tap
// then stops reading responses on the connection (a response parse error) and relays the rest raw.
class UpgradeResponseBuffer {
 public:
  struct Options {
    // The decoders' header-block limit: a head that never ends cannot grow the buffer without
    // bound.
    std::size_t maxHeadBytes = 81920;
  };

  struct Result {
    enum class Status { waiting, complete, overLimit };
    Status status = Status::waiting;
    std::string head;  // complete: up to and including the blank line
    std::string rest;  // complete: the bytes after it; overLimit: everything collected
  };

  UpgradeResponseBuffer() = default;
  explicit UpgradeResponseBuffer(Options options) : options_(options) {}

  Result push(std::string_view bytes);

  std::size_t size() const { return buffer_.size(); }

 private:
  Options options_;
  std::string buffer_;
};

}  // namespace wirelark
