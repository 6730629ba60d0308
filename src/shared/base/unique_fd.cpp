#include "shared/base/unique_fd.h"

#include <fcntl.h>

namespace wirelark {

Pipe Pipe::make(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace wirelark
