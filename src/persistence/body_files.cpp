/*
 * Reads and deletes the body files whose names the database stores, keeping each name to one entry
 * of the given directory. isPlainName screens every name before remove or readPrefix builds a path
 * from it, and read is readPrefix with no practical limit.
 */
#include "persistence/body_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/unique_fd.h"

namespace wirelark {

// find("..") matches anywhere, so a name such as "a..b" is refused as well.
bool BodyFiles::isPlainName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name != ".";
}

void BodyFiles::remove(const std::vector<std::string>& names,
                       const std::filesystem::path& directory) {
  for (const auto& name : names) {
    if (!isPlainName(name)) continue;
    ::unlink((directory / name).c_str());
  }
}

std::optional<std::string> BodyFiles::readPrefix(std::string_view name,
                                                 const std::filesystem::path& directory,
                                                 size_t maxBytes) {
  if (!isPlainName(name)) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so a link in the directory is
  // never followed.
  UniqueFd fd(::open((directory / std::string(name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  bool failed = false;
  while (bytes.size() < maxBytes) {
    // Each read asks for at most 64 KiB and never more than is left under maxBytes: with maxBytes
    // 100000 it reads 65536, then 34464.
    size_t want = std::min(sizeof chunk, maxBytes - bytes.size());
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  // A read error drops the bytes already read rather than returning a short prefix that looks
  // complete.
  if (failed) return std::nullopt;
  return bytes;
}

std::optional<std::string> BodyFiles::read(const BodyRef& ref,
                                           const std::filesystem::path& directory) {
  // Half of npos is a limit far above any real file size, so the whole file is read.
  return readPrefix(ref.fileName, directory, std::string::npos / 2);
}

}  // namespace wirelark
