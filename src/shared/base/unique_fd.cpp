/*
 * Creates pipes whose ends are owned by UniqueFd, and reads bytes already held in a descriptor,
 * retrying reads that a signal interrupted.
 */
#include "shared/base/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

namespace wirelark {

Pipe Pipe::make(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool readHeldBytes(int fd, char* out, std::size_t count) {
  while (count > 0) {
    ssize_t got = ::read(fd, out, count);
    if (got < 0 && errno == EINTR) continue;
    // A return of zero means end of file before count bytes arrived, which fails the same way as
    // an error.
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace wirelark
