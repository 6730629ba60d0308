#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/base/shared_storage.h"

namespace wirelark {

// "diag.log" in the shared root: one short timestamped line per engine event, kept under 128 KiB.
// The file stays open between lines and is opened afresh once the file at its path is another one
// (removed, rotated, replaced) or the root changes.
//
// `log` writes its line before it returns. `logDeferred` is for the lines the relay loops write for
// every exchange: the line is stamped and queued, and the log's writer thread appends what is
// queued within `deferredDelay`, in one write; a loop then never waits on the file, nor on another
// loop's write or the 128 KiB cut. Queued lines keep their order with the immediate ones (an
// immediate line writes the queue first), and `read`, `clear` and `flush` write the queue first.
class DiagLog {
 public:
  static constexpr size_t maxBytes = 131072;
  static constexpr size_t keepBytes = 65536;
  static constexpr std::chrono::milliseconds deferredDelay{50};
  // Queued bytes at most: a disk that stops taking writes cannot grow the queue without end; past
  // it lines are dropped and a count of them is written once the queue moves again.
  static constexpr size_t maxQueuedBytes = 1048576;

  // The message is produced only when a line will really be written (a root is set).
  template <std::invocable F>
  static void log(std::string_view category, F&& message) {
    auto root = FileManager::appGroupContainerURL();
    if (!root) return;
    append(*root, category, std::string(std::forward<F>(message)()));
  }
  static void log(std::string_view category, std::string_view message) {
    log(category, [&] { return std::string(message); });
  }
  template <std::invocable F>
  static void logDeferred(std::string_view category, F&& message) {
    auto root = FileManager::appGroupContainerURL();
    if (!root) return;
    appendDeferred(*root, category, std::string(std::forward<F>(message)()));
  }
  // Writes the queued lines now.
  static void flush();

  static std::string read();
  static void clear();

  // "HH:MM:SS.mmm" in local time.
  static std::string stamp();
  // The category padded with spaces, or cut, to exactly 6 characters.
  static std::string paddedCategory(std::string_view category);

 private:
  static void append(const std::filesystem::path& root, std::string_view category,
                     const std::string& message);
  static void appendDeferred(const std::filesystem::path& root, std::string_view category,
                             const std::string& message);
  static std::string line(std::string_view category, const std::string& message);
};

}  // namespace wirelark
