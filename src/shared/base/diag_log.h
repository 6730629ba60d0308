#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/base/shared_storage.h"

namespace wirelark {

// "diag.log" in the shared root: one short timestamped line per engine event, kept under 128 KiB.
// The file stays open between lines and is opened afresh once the file at its path is another one
// (removed, rotated, replaced) or the root changes.
class DiagLog {
 public:
  static constexpr size_t maxBytes = 131072;
  static constexpr size_t keepBytes = 65536;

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

  static std::string read();
  static void clear();

  // "HH:MM:SS.mmm" in local time.
  static std::string stamp();
  // The category padded with spaces, or cut, to exactly 6 characters.
  static std::string paddedCategory(std::string_view category);

 private:
  static void append(const std::filesystem::path& root, std::string_view category,
                     const std::string& message);
};

}  // namespace wirelark
