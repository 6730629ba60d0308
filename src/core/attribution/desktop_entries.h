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
    // The entry keeps out of menus (NoDisplay): a helper or background service.
    bool noDisplay = false;

    bool operator==(const Entry&) const = default;
  };

  // `directories` empty: $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS.
  DesktopEntries(std::vector<std::filesystem::path> directories, std::chrono::seconds recheck);

  // The entry whose Exec starts this executable (an absolute, resolved path): the same file, or
  // the program a wrapper script there runs ("/usr/bin/chromium" runs
  // "/usr/lib/chromium/chromium"); for an application installed in a folder of its own, a program
  // in that same folder; for a program in a private folder (under /usr/lib, /opt, ...), an entry
  // named after it (its Exec program's name, its StartupWMClass or its ID).
  std::optional<Entry> match(const std::string& executable);

  // A program folder shared by unrelated programs (/usr/bin, /usr/lib, /opt, ...).
  static bool isSharedFolder(const std::filesystem::path& folder);
  // A folder of commands on the PATH (/usr/bin, /usr/local/bin, ...): a program there is a
  // command of its own, not some application's private part.
  static bool isCommandFolder(const std::filesystem::path& folder);
  // The programs a wrapper script runs, as far as its text names them by absolute paths (shell
  // variables set to plain text in the script are expanded): resolved executables outside the
  // command folders. Empty for a program that is not a script.
  static std::vector<std::filesystem::path> wrapperTargets(const std::filesystem::path& script);

  // Reads the entries now if they were never read.
  void prepare();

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
  std::map<std::string, Indexed> byName_;        // lowercased program name, WM class or ID
};

// One ".desktop" file's main group ("[Desktop Entry]"), as far as Wirelark reads it. Blanks around
// the "=" and at the end of a value are dropped.
struct DesktopFile {
  std::filesystem::path path;
  std::string name;     // escapes ("\s", "\n", …) undone
  std::string exec;     // escapes undone; the quoting of its words stays
  std::string tryExec;  // escapes undone
  std::string type;
  std::string icon;  // a theme name or an absolute path; empty when absent
  std::string startupWMClass;
  bool noDisplay = false;
  bool hidden = false;

  // Kept out of menus: a helper or background service (NoDisplay), or an entry deleted (Hidden).
  bool keepsOutOfMenus() const { return noDisplay || hidden; }

  // Absent when the file cannot be read.
  static std::optional<DesktopFile> read(const std::filesystem::path& file);
  // The installed entry of a desktop-file ID: the first in the applications folders
  // `directories`; an ID with "-" also matches the entry in the subfolder its parts name
  // ("org-example-tool" may be "org/example-tool.desktop"). An ID is a file name, never a path.
  static std::optional<DesktopFile> find(
      std::string_view id,
      const std::vector<std::filesystem::path>& directories = DesktopEntries::defaultDirectories());
};

}  // namespace wirelark
