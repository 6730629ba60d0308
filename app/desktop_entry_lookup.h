#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// An installed desktop entry found by its desktop-file ID, as far as the window needs it: where
// it is, its icon, and whether it hides itself from menus (a background service).
struct DesktopEntryInfo {
  std::filesystem::path path;
  std::string icon;     // the Icon key: a theme name or an absolute path; empty when absent
  bool hidden = false;  // NoDisplay or Hidden is true

  // The first entry of that ID in the applications folders ($XDG_DATA_HOME, then
  // $XDG_DATA_DIRS); an ID with "-" also matches the entry in the subfolder its parts name.
  static std::optional<DesktopEntryInfo> find(std::string_view id);
};

}  // namespace wirelark
