#include "persistence/body_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "persistence/body_files.h"

namespace wirelark {

BodyWriter::BodyWriter(std::filesystem::path directory, const std::string& id,
                       const std::string& kind, int64_t cap)
    : fileName_(id + "." + kind), url_(std::move(directory) / fileName_), cap_(cap) {}

BodyWriter::~BodyWriter() { closeFile(); }

bool BodyWriter::openFile() {
  // A name that is not plain cannot be opened: it would land outside the bodies directory.
  if (!BodyFiles::isPlainName(fileName_)) return false;
  // Replace, never reuse, a file of that name: the new one is ours and 0600 from the start. A
  // name is almost always new, so the old file is removed only when one is in the way.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  handle_.reset(::open(url_.c_str(), flags, 0600));
  if (!handle_.valid() && errno == EEXIST) {
    ::unlink(url_.c_str());
    handle_.reset(::open(url_.c_str(), flags, 0600));
  }
  createdFile_ = createdFile_ || handle_.valid();
  return handle_.valid();
}

void BodyWriter::closeFile() { handle_.reset(); }

void BodyWriter::append(std::string_view data) {
  totalBytes_ += static_cast<int64_t>(data.size());
  if (storedBytes_ >= cap_) {
    truncated_ = true;
    return;
  }
  int64_t room = cap_ - storedBytes_;
  if (static_cast<int64_t>(data.size()) > room) {
    data = data.substr(0, static_cast<size_t>(room));
    truncated_ = true;
  }
  if (!handle_.valid() && !openFile()) {
    truncated_ = true;
    return;
  }
  // Written at the end of what was stored, so a failed write never leaves a gap that a later
  // write would skip over.
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::pwrite(handle_.get(), data.data() + written, data.size() - written,
                         static_cast<off_t>(storedBytes_ + static_cast<int64_t>(written)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      truncated_ = true;
      writeFailed_ = true;
      return;
    }
    written += static_cast<size_t>(n);
  }
  storedBytes_ += static_cast<int64_t>(written);
  // Only bytes whose write succeeded: the copy mirrors the file from its first byte.
  if (prefix_.size() < keepPrefix_) {
    prefix_.append(data.substr(0, std::min(data.size(), keepPrefix_ - prefix_.size())));
  }
}

std::optional<BodyRef> BodyWriter::finish(const std::optional<std::string>& contentEncoding,
                                          const std::optional<std::string>& mediaType) {
  if (handle_.valid() && writeFailed_) {
    // Drop the partial tail of a failed write: the file holds exactly what storedSize says.
    [[maybe_unused]] int ignored = ::ftruncate(handle_.get(), static_cast<off_t>(storedBytes_));
  }
  closeFile();
  if (totalBytes_ == 0) {
    if (createdFile_) ::unlink(url_.c_str());
    return std::nullopt;
  }
  return BodyRef{fileName_, storedBytes_, contentEncoding, truncated_, mediaType};
}

}  // namespace wirelark
