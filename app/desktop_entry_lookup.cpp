#include "app/desktop_entry_lookup.h"

#include <fstream>
#include <vector>

#include "core/desktop_entries.h"

namespace wirelark {

namespace fs = std::filesystem;

namespace {

std::optional<DesktopEntryInfo> read(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntryInfo info{file, {}, false};
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(equals + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (key == "Icon") {
      info.icon = value;
    } else if ((key == "NoDisplay" || key == "Hidden") && value == "true") {
      info.hidden = true;
    }
  }
  return info;
}

// "org-example-tool" may live at applications/org/example-tool.desktop and so on: every way of
// turning some of its dashes into folder separators, the flat name first.
void candidates(const std::string& id, size_t from, std::string current,
                std::vector<std::string>& out) {
  if (out.size() >= 16) return;  // bounded: an ID full of dashes cannot make us walk the tree
  size_t dash = id.find('-', from);
  if (dash == std::string::npos) {
    out.push_back(current + id.substr(from));
    return;
  }
  std::string head = current + id.substr(from, dash - from);
  candidates(id, dash + 1, head + "-", out);
  candidates(id, dash + 1, head + "/", out);
}

}  // namespace

std::optional<DesktopEntryInfo> DesktopEntryInfo::find(std::string_view id) {
  std::string name(id);
  // An ID is a file name, never a path of its own.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name == ".") {
    return std::nullopt;
  }
  std::vector<std::string> names;
  candidates(name, 0, {}, names);
  for (const auto& folder : DesktopEntries::defaultDirectories()) {
    for (const auto& candidate : names) {
      fs::path file = folder / (candidate + ".desktop");
      std::error_code error;
      if (fs::is_regular_file(file, error)) return read(file);
    }
  }
  return std::nullopt;
}

}  // namespace wirelark
