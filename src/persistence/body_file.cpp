#include "persistence/body_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "persistence/body_files.h"

namespace wirelark {

BodyFile::BodyFile(const std::filesystem::path& directory, const std::string& fileName)
    : url_(directory.native() + "/" + fileName), plainName_(BodyFiles::isPlainName(fileName)) {}

bool BodyFile::open() {
  // A name that is not plain cannot be opened: it would land outside the bodies directory.
  if (!plainName_) return false;
  // Replace, never reuse, a file of that name: the new one is ours and 0600 from the start. A
  // name is almost always new, so the old file is removed only when one is in the way.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  handle_.reset(::open(url_.c_str(), flags, 0600));
  if (!handle_.valid() && errno == EEXIST) {
    ::unlink(url_.c_str());
    handle_.reset(::open(url_.c_str(), flags, 0600));
  }
  created_ = created_ || handle_.valid();
  return handle_.valid();
}

bool BodyFile::write(std::string_view bytes) {
  return writeAtEnd(bytes.size(), [&](size_t written, int64_t at) {
    return ::pwrite(handle_.get(), bytes.data() + written, bytes.size() - written,
                    static_cast<off_t>(at));
  });
}

bool BodyFile::writeFrom(int pipe, size_t count) {
  return writeAtEnd(count, [&](size_t written, int64_t at) {
    loff_t offset = at;
    return ::splice(pipe, nullptr, handle_.get(), &offset, count - written, SPLICE_F_MOVE);
  });
}

bool BodyFile::writeAtEnd(size_t count,
                          const std::function<ssize_t(size_t written, int64_t at)>& step) {
  // Once a piece is lost, later ones are too: written after it they would sit where the lost
  // bytes belong, and the file would no longer be the body's first bytes.
  if (failed_) return false;
  if (!handle_.valid() && !open()) {
    failed_ = true;
    return false;
  }
  // Written at the end of what was stored, so a failed write never leaves a gap that a later
  // write would skip over.
  size_t written = 0;
  while (written < count) {
    ssize_t n = step(written, storedBytes_ + static_cast<int64_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      writeFailed_ = true;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  storedBytes_ += static_cast<int64_t>(written);
  return true;
}

void BodyFile::close() {
  if (handle_.valid() && writeFailed_) {
    // Drop the partial tail of a failed write: the file holds exactly what storedSize says.
    [[maybe_unused]] int ignored = ::ftruncate(handle_.get(), static_cast<off_t>(storedBytes_));
  }
  handle_.reset();
}

void BodyFile::remove() {
  close();
  if (created_) ::unlink(url_.c_str());
  created_ = false;
}

void BodyFile::settle(std::optional<BodyRef>& ref, std::optional<std::string>& keptPrefix) const {
  if (!failed_) return;
  // The kept prefix was taken from what was offered and may run past what the file holds.
  keptPrefix.reset();
  if (!ref) return;
  ref->storedSize = storedBytes_;
  ref->truncated = true;
}

}  // namespace wirelark
