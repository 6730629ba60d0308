#pragma once

#include <cstddef>
#include <optional>

#include "shared/base/unique_fd.h"

namespace wirelark {

// Moves bytes from one socket to another through a kernel pipe, so they never pass through the
// engine's memory: the origin's pages are handed to the client's socket as they are. Each call
// does one non-blocking step; the owner waits for readiness in between. The calling thread must
// block or ignore SIGPIPE: splicing into a closed socket raises it (the relay loops block it).
class SocketSplice {
 public:
  enum class Status {
    // Some bytes moved.
    moved,
    // Nothing to take (fill) or no room (drain) right now.
    wouldBlock,
    // The source sent its end (fill only).
    ended,
    // The socket failed; `error` says why.
    failed,
  };
  struct Step {
    Status status = Status::moved;
    std::size_t bytes = 0;
    int error = 0;
  };

  // A pipe of about `capacity` bytes (the kernel's default when it refuses the size), or nothing
  // when no pipe can be made (out of descriptors): the caller then copies as before.
  static std::optional<SocketSplice> open(std::size_t capacity);

  // Takes at most `most` bytes from `source` into the pipe, no more than it has room for.
  Step fill(int source, std::size_t most);
  // Hands what the pipe holds to `target`, as much as it takes.
  Step drain(int target);

  // A new pipe holding the same bytes as this one (its reading end; the writing end is closed),
  // for a capture that records what goes by: the kernel shares the pipe's pages, nothing is
  // copied, and the bytes stay here for drain(). Nothing when that cannot be done whole (no pipe
  // or one too small, past the user's pipe quota); the caller then takes the bytes out instead.
  std::optional<UniqueFd> duplicateHeld() const;
  // Reads every byte the pipe holds into `out` (room for held() bytes), emptying it. False when
  // the pipe failed to give them all.
  bool takeHeld(char* out);

  // Bytes taken from a source and not yet handed on.
  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }

 private:
  SocketSplice(Pipe pipe, std::size_t capacity);

  Pipe pipe_;
  std::size_t capacity_;
  std::size_t held_ = 0;
};

}  // namespace wirelark
