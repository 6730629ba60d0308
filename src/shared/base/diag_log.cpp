#include "shared/base/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "shared/base/text.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

std::mutex& diagLock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path logPath(const std::filesystem::path& root) { return root / "diag.log"; }

// The log file held open between lines, so an append under the lock is a write instead of an
// open, a write and a close (the engine logs a few lines per exchange from every loop). Guarded by
// diagLock().
struct HeldLog {
  std::filesystem::path path;
  UniqueFd file;
  dev_t device = 0;
  ino_t inode = 0;
};

HeldLog& heldLog() {
  static HeldLog held;
  return held;
}

// The descriptor to append to, or -1. The held one serves while the file at `path` is still the
// one it opened; a removed file, one renamed away (rotated) or replaced, or a new shared root opens
// the file at the path afresh: created 0600, never through a symbolic link.
int appendTarget(const std::filesystem::path& path) {
  auto& held = heldLog();
  struct stat atPath {};
  if (held.file && held.path == path && ::lstat(path.c_str(), &atPath) == 0 &&
      atPath.st_dev == held.device && atPath.st_ino == held.inode) {
    return held.file.get();
  }
  held.file.reset();
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) return -1;
  held.path = path;
  held.device = opened.st_dev;
  held.inode = opened.st_ino;
  held.file = std::move(file);
  return held.file.get();
}

bool readAll(int fd, std::string& out) {
  char chunk[16384];
  while (true) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string DiagLog::stamp() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::string DiagLog::paddedCategory(std::string_view category) {
  auto characters = text::codePoints(category);
  std::string out;
  for (size_t i = 0; i < characters.size() && i < 6; ++i) out += characters[i];
  for (size_t i = characters.size(); i < 6; ++i) out += ' ';
  return out;
}

void DiagLog::append(const std::filesystem::path& root, std::string_view category,
                     const std::string& message) {
  std::string line = stamp() + " " + paddedCategory(category) + " " + message + "\n";
  auto path = logPath(root);

  std::lock_guard guard(diagLock());
  int fd = appendTarget(path);
  if (fd < 0) return;
  writeAll(fd, line);
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length > static_cast<off_t>(maxBytes)) {
    std::string contents;
    if (::lseek(fd, 0, SEEK_SET) == 0 && readAll(fd, contents) && contents.size() > keepBytes) {
      std::string tail = contents.substr(contents.size() - keepBytes);
      if (::ftruncate(fd, 0) == 0) writeAll(fd, tail);  // O_APPEND: writes land at the new end
    }
  }
}

std::string DiagLog::read() {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return {};
  UniqueFd file(::open(logPath(*root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return {};
  std::string contents;
  if (!readAll(file.get(), contents)) return {};
  return text::repairUTF8(contents);
}

void DiagLog::clear() {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return;
  std::lock_guard guard(diagLock());
  UniqueFd truncated(
      ::open(logPath(*root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace wirelark
