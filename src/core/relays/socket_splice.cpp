#include "core/relays/socket_splice.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace wirelark {

std::optional<SocketSplice> SocketSplice::open(std::size_t capacity) {
  Pipe pipe = Pipe::make(O_CLOEXEC | O_NONBLOCK);
  if (!pipe.read || !pipe.write) return std::nullopt;
  // A larger pipe moves a whole origin read per call. Past the user's pipe quota the kernel
  // refuses the size; the default pipe still works, in smaller steps.
  int granted = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
  if (granted <= 0) granted = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  if (granted <= 0) return std::nullopt;
  return SocketSplice(std::move(pipe), static_cast<std::size_t>(granted));
}

SocketSplice::SocketSplice(Pipe pipe, std::size_t capacity)
    : pipe_(std::move(pipe)), capacity_(capacity) {}

SocketSplice::Step SocketSplice::fill(int source, std::size_t most) {
  std::size_t room = capacity_ - std::min(held_, capacity_);
  std::size_t want = std::min(most, room);
  if (want == 0) return {Status::wouldBlock, 0, 0};
  ssize_t got;
  do {
    got = ::splice(source, nullptr, pipe_.write.get(), nullptr, want,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    held_ += static_cast<std::size_t>(got);
    return {Status::moved, static_cast<std::size_t>(got), 0};
  }
  if (got == 0) return {Status::ended, 0, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Status::wouldBlock, 0, 0};
  return {Status::failed, 0, errno};
}

SocketSplice::Step SocketSplice::drain(int target) {
  if (held_ == 0) return {Status::moved, 0, 0};
  ssize_t put;
  do {
    put = ::splice(pipe_.read.get(), nullptr, target, nullptr, held_,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (put < 0 && errno == EINTR);
  if (put > 0) {
    held_ -= static_cast<std::size_t>(put);
    return {Status::moved, static_cast<std::size_t>(put), 0};
  }
  if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Status::wouldBlock, 0, 0};
  return {Status::failed, 0, put < 0 ? errno : EPIPE};
}

std::optional<UniqueFd> SocketSplice::duplicateHeld() const {
  if (held_ == 0) return std::nullopt;
  Pipe copy = Pipe::make(O_CLOEXEC | O_NONBLOCK);
  if (!copy.read || !copy.write) return std::nullopt;
  // As large as this pipe, so it has a slot for every page this one holds.
  int granted = ::fcntl(copy.write.get(), F_SETPIPE_SZ, static_cast<int>(capacity_));
  if (granted < static_cast<int>(capacity_)) return std::nullopt;
  // tee always starts at the pipe's first byte, so the copy must be whole in one call.
  ssize_t copied;
  do {
    copied = ::tee(pipe_.read.get(), copy.write.get(), held_, SPLICE_F_NONBLOCK);
  } while (copied < 0 && errno == EINTR);
  if (copied < 0 || static_cast<std::size_t>(copied) != held_) return std::nullopt;
  return std::move(copy.read);
}

bool SocketSplice::takeHeld(char* out) {
  bool read = readHeldBytes(pipe_.read.get(), out, held_);
  if (read) held_ = 0;
  return read;
}

}  // namespace wirelark
