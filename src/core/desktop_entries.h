#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// The installed desktop entries (".desktop" files) by the executable they start: how a process is
// named after its application. Read lazily, and again when an applications folder changed.
// Thread-safe.
class DesktopEntries {
 public:
  struct Entry {
    std::string id;    // the desktop-file ID, without ".desktop"
    std::string name;  // the entry's Name
    std::filesystem::path path;

    bool operator==(const Entry&) const = default;
  };

  // `directories` empty: $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS.
  DesktopEntries(std::vector<std::filesystem::path> directories, std::chrono::seconds recheck);

  // The entry whose Exec starts this executable (an absolute, resolved path): the same file, or,
  // for an application installed in a folder of its own, a program in that same folder.
  std::optional<Entry> match(const std::string& executable);

  static std::vector<std::filesystem::path> defaultDirectories();

  // The program an Exec value starts (first word, quoting undone, "env" and its assignments
  // skipped); absent for an empty value.
  static std::optional<std::string> execProgram(std::string_view exec);

 private:
  struct Indexed {
    Entry entry;
    bool noDisplay = false;
  };

  void refreshIfChanged();
  void rebuild();
  std::vector<std::filesystem::file_time_type> folderStamps() const;

  std::vector<std::filesystem::path> directories_;
  std::chrono::seconds recheck_;

  std::mutex lock_;
  bool built_ = false;
  std::chrono::steady_clock::time_point checkedAt_;
  std::vector<std::filesystem::file_time_type> stamps_;
  std::map<std::string, Indexed> byExecutable_;  // resolved program path -> entry
  std::map<std::string, Indexed> byFolder_;      // folder of a program outside the bin folders
};

}  // namespace wirelark
