/*
 * Writes, reads and creates files and directories with plain POSIX calls, reporting failure either
 * by throwing std::system_error built from errno or by returning an empty or false result.
 * writeAtomically creates a uniquely named file beside the target with O_EXCL, writes all of it,
 * fsyncs and closes it, and only then renames it over the target. If any step fails, the temporary
 * file is unlinked first, so nothing partial is left beside the target.
 */
#include "shared/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "shared/base/unique_fd.h"

namespace wirelark::fileio {

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[generator() % 36];
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd;
  std::filesystem::path temp;
  // Up to 16 random names are tried, and only EEXIST (a name already taken) moves on to the next
  // one; any other open error throws at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = path;
    temp += ".tmp-" + randomSuffix();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) fail("create " + temp.string());
  }
  if (!fd) fail("create " + temp.string());
  ::fchmod(fd.get(), mode);  // the umask may have narrowed it further; never wider than asked
  size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close and unlink can overwrite it, so the thrown error reports the
      // write failure itself.
      int saved = errno;
      fd.reset();
      ::unlink(temp.c_str());
      errno = saved;
      fail("write " + temp.string());
    }
    written += static_cast<size_t>(n);
  }
  // Both always run: a failed flush must not leave the descriptor open.
  bool flushed = ::fsync(fd.get()) == 0;
  int flushError = errno;
  bool closed = fd.close();
  if (!flushed || !closed) {
    // When fsync succeeded the failure is close's, and its errno is still current; otherwise
    // fsync's saved code is the one reported.
    int saved = flushed ? errno : flushError;
    ::unlink(temp.c_str());
    errno = saved;
    fail("flush " + temp.string());
  }
  // rename replaces the target in one step, so a reader sees either the whole old content or the
  // whole new content.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("rename " + path.string());
  }
}

std::optional<std::string> read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[65536];
  while (true) {
    auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A zero-byte read marks end of file, so an empty file yields an empty string rather than
    // absent.
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

bool makeDirectory(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  // Errors here are ignored: if a parent could not be made, mkdir below fails with something other
  // than EEXIST and false is returned.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  // EEXIST also covers a non-directory already at the path, and this check turns that case into
  // false.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace wirelark::fileio
