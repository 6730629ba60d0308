#include "shared/base/diag_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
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

// Appends lines to the log under `root` and cuts the file to its newest 64 KiB once it passes
// 128 KiB. Under diagLock().
void writeLinesLocked(const std::filesystem::path& root, std::string_view lines) {
  int fd = appendTarget(logPath(root));
  if (fd < 0) return;
  writeAll(fd, lines);
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length > static_cast<off_t>(DiagLog::maxBytes)) {
    std::string contents;
    if (::lseek(fd, 0, SEEK_SET) == 0 && readAll(fd, contents) &&
        contents.size() > DiagLog::keepBytes) {
      std::string tail = contents.substr(contents.size() - DiagLog::keepBytes);
      if (::ftruncate(fd, 0) == 0) writeAll(fd, tail);  // O_APPEND: writes land at the new end
    }
  }
}

class DeferredQueue;
// Writes what the queue holds. Under diagLock().
void writeQueuedLocked(DeferredQueue& queue);

// Lines waiting for the writer thread, in the order they were logged, grouped by root.
class DeferredQueue {
 public:
  struct Batch {
    std::filesystem::path root;
    std::string lines;
  };

  DeferredQueue() {
    // Built first, so they outlive this queue's last write at exit.
    diagLock();
    heldLog();
  }
  ~DeferredQueue() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    std::lock_guard guard(diagLock());
    writeQueuedLocked(*this);
  }

  void push(const std::filesystem::path& root, std::string line) {
    bool first = false;
    {
      std::lock_guard guard(lock_);
      if (bytes_ + line.size() > DiagLog::maxQueuedBytes) {
        ++dropped_;
        return;
      }
      bytes_ += line.size();
      first = batches_.empty();
      if (first || batches_.back().root != root) {
        batches_.push_back({root, std::move(line)});
      } else {
        batches_.back().lines += line;
      }
      if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    }
    // One wake per batch: the writer then gathers for deferredDelay.
    if (first) wake_.notify_one();
  }

  // Takes what is queued; the caller writes it under diagLock().
  std::vector<Batch> take(std::uint64_t& dropped) {
    std::lock_guard guard(lock_);
    std::vector<Batch> taken;
    taken.swap(batches_);
    bytes_ = 0;
    dropped = std::exchange(dropped_, 0);
    return taken;
  }

 private:
  void run() {
    // Started from whichever thread logged first: it must not keep that thread's name.
    ::pthread_setname_np(::pthread_self(), "diag.writer");
    std::unique_lock guard(lock_);
    while (!stopping_) {
      wake_.wait(guard, [&] { return stopping_ || !batches_.empty(); });
      if (stopping_) return;
      wake_.wait_for(guard, DiagLog::deferredDelay, [&] { return stopping_; });
      guard.unlock();
      {
        std::lock_guard file(diagLock());
        writeQueuedLocked(*this);
      }
      guard.lock();
    }
  }

  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::vector<Batch> batches_;
  size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

DeferredQueue& deferredQueue() {
  static DeferredQueue queue;
  return queue;
}

void writeQueuedLocked(DeferredQueue& queue) {
  std::uint64_t dropped = 0;
  auto batches = queue.take(dropped);
  for (const auto& batch : batches) writeLinesLocked(batch.root, batch.lines);
  if (dropped > 0 && !batches.empty()) {
    writeLinesLocked(batches.back().root, DiagLog::stamp() + " " + DiagLog::paddedCategory("eng") +
                                              " " + std::to_string(dropped) +
                                              " lines dropped: the log fell behind\n");
  }
}

}  // namespace

std::string DiagLog::stamp() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // localtime_r takes libc's time-zone lock: each thread converts a second once.
  thread_local time_t convertedSecond = -1;
  thread_local std::tm local{};
  if (now.tv_sec != convertedSecond) {
    ::localtime_r(&now.tv_sec, &local);
    convertedSecond = now.tv_sec;
  }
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

std::string DiagLog::line(std::string_view category, const std::string& message) {
  return stamp() + " " + paddedCategory(category) + " " + message + "\n";
}

void DiagLog::append(const std::filesystem::path& root, std::string_view category,
                     const std::string& message) {
  std::string text = line(category, message);
  std::lock_guard guard(diagLock());
  writeQueuedLocked(deferredQueue());
  writeLinesLocked(root, text);
}

void DiagLog::appendDeferred(const std::filesystem::path& root, std::string_view category,
                             const std::string& message) {
  deferredQueue().push(root, line(category, message));
}

void DiagLog::flush() {
  std::lock_guard guard(diagLock());
  writeQueuedLocked(deferredQueue());
}

std::string DiagLog::read() {
  auto root = FileManager::appGroupContainerURL();
  if (!root) return {};
  flush();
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
  writeQueuedLocked(deferredQueue());
  UniqueFd truncated(
      ::open(logPath(*root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace wirelark
