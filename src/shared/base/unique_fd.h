#pragma once

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace wirelark {

// The owner of one file descriptor: closed when the owner goes, so no early return or exception
// leaks one. -1 means none. Move-only; `release()` hands the descriptor on without closing it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held now (if any) and takes `fd`.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and says whether the close succeeded: a write is only known to have reached the
  // file system once close() returns 0 (NFS and quotas report late).
  bool close() noexcept {
    int old = release();
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe(2), created with `flags` (O_CLOEXEC, O_NONBLOCK); invalid ends on failure,
// with errno set.
struct Pipe {
  UniqueFd read;
  UniqueFd write;

  static Pipe make(int flags);
};

// Reads exactly `count` bytes into `out` from a descriptor that already holds them (a pipe filled
// beforehand); false when it gave fewer.
bool readHeldBytes(int fd, char* out, std::size_t count);

}  // namespace wirelark
