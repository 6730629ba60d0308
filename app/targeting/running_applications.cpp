/*
 * Lists the desktop applications this user is running. It scans the process directory, resolves
 * each process with the same ClientProcessResolver the engine uses, and keeps those whose desktop
 * entry menus show. Desktop entries are read by a small parser that looks only at the [Desktop
 * Entry] group.
 */
#include "app/targeting/running_applications.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>

namespace wirelark {

namespace fs = std::filesystem;

namespace {

// The desktops' own file managers, which are always running and never what is being debugged.
const char* const fileManagers[] = {"org.gnome.Nautilus",
                                    "nautilus",
                                    "org.kde.dolphin",
                                    "thunar",
                                    "org.xfce.Thunar",
                                    "nemo",
                                    "pcmanfm",
                                    "pcmanfm-qt",
                                    "caja"};

// Returns the value of the first `wanted` key in the [Desktop Entry] group, with spaces trimmed
// before '=' and after it. If the file can't be read or lacks the key, it returns an empty string.
// For example, "NoDisplay = true" in that group gives "true"; the same line under another group is
// ignored.
std::string mainGroupValue(const fs::path& path, std::string_view wanted) {
  std::ifstream in(path);
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    // Stripping a trailing CR makes files with CRLF line ends compare the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string_view key(line.data(), equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != wanted) continue;
    std::string value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return {};
}

}  // namespace

// options_ is declared before resolver_, so it is copied before resolver_ receives the moved
// value.
RunningApplications::RunningApplications(ClientProcessResolver::Options options)
    : options_(options), resolver_(std::move(options)) {}

// Only the exact value "true" counts; anything else leaves the entry shown.
bool RunningApplications::isHiddenEntry(const fs::path& path) {
  return mainGroupValue(path, "NoDisplay") == "true" || mainGroupValue(path, "Hidden") == "true";
}

// One entry per app ID, in scan order: `seen` keeps the first process of each ID, so several
// instances give one entry. If iterating the directory fails, the scan ends with what it found so
// far.
std::vector<RunningApplication> RunningApplications::list() {
  std::vector<RunningApplication> apps;
  std::set<std::string> seen;
  uid_t self = ::getuid();
  std::error_code error;
  for (fs::directory_iterator it(options_.procRoot, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // from_chars must use the whole name: "123abc" parses to 123 but fails the end check. This
    // process is skipped too.
    if (parsed != std::errc() || last != name.data() + name.size() || pid == ::getpid()) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != self) continue;
    auto app = resolver_.app(pid);
    // Processes with no desktop entry path, system processes and IDs already listed are dropped
    // before the entry file is read.
    if (!app || !app->bundlePath || app->isSystemProcess || seen.count(app->id)) continue;
    if (isHiddenEntry(*app->bundlePath)) continue;
    seen.insert(app->id);
    apps.push_back({app->id, app->name});
  }
  return apps;
}

std::vector<std::string> RunningApplications::excluded() {
  std::vector<std::string> ids(std::begin(fileManagers), std::end(fileManagers));
  // This program's own ID is added only when the resolver can attribute this process.
  if (auto own = resolver_.app(::getpid())) ids.push_back(own->id);
  return ids;
}

}  // namespace wirelark
