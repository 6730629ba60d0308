#include "ca/browser_trust_stores.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "shared/base/file_io.h"

namespace wirelark {

namespace {

std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// "~/..." for places inside the home folder, so messages stay short.
std::string shown(const std::filesystem::path& path, const std::filesystem::path& home) {
  auto relative = path.lexically_relative(home);
  if (!relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
  return path.string();
}

}  // namespace

std::vector<BrowserTrustStores::ListedProfile> BrowserTrustStores::parseProfilesIni(
    std::string_view text, const std::filesystem::path& root) {
  std::vector<ListedProfile> profiles;
  struct Section {
    bool isProfile = false;
    std::string name;
    std::optional<std::string> path;
    bool isRelative = false;
  } section;
  auto finish = [&] {
    if (section.isProfile && section.path && !section.path->empty()) {
      std::filesystem::path listed(*section.path);
      if (section.isRelative && listed.is_relative()) {
        profiles.push_back({section.name, (root / listed).lexically_normal()});
      } else if (!section.isRelative && listed.is_absolute()) {
        profiles.push_back({section.name, listed.lexically_normal()});
      }
    }
    section = Section{};
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      finish();
      std::string_view header = line.substr(1, line.size() - 2);
      // Firefox names its profile sections "Profile0", "Profile1", …; "General" and
      // "Install…" sections only point at profiles listed there too.
      section.isProfile = header.size() > 7 && header.substr(0, 7) == "Profile" &&
                          std::all_of(header.begin() + 7, header.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Name") {
      section.name = std::string(value);
    } else if (key == "Path") {
      section.path = std::string(value);
    } else if (key == "IsRelative") {
      section.isRelative = value == "1";
    }
  }
  finish();
  return profiles;
}

std::vector<TrustStore> BrowserTrustStores::forCurrentUser() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  return forHome(home);
}

std::vector<TrustStore> BrowserTrustStores::forHome(const std::filesystem::path& home) {
  std::vector<TrustStore> stores;
  auto shared = home / ".pki" / "nssdb";
  stores.push_back({TrustStore::Kind::sharedDatabase, shown(shared, home), shared, std::nullopt});
  for (std::string_view relativeRoot : firefoxRoots) {
    auto root = home / relativeRoot;
    auto text = fileio::read(root / "profiles.ini");
    if (!text) continue;
    for (auto& profile : parseProfilesIni(*text, root)) {
      bool known = std::any_of(stores.begin(), stores.end(), [&](const TrustStore& store) {
        return store.directory == profile.directory;
      });
      if (known) continue;
      std::error_code ec;
      auto status = std::filesystem::status(profile.directory, ec);
      // A listed profile whose folder is gone holds nothing a browser reads: Firefox makes it
      // afresh on its next start, and the next install or capture start covers it then.
      if (status.type() == std::filesystem::file_type::not_found) continue;
      TrustStore store{
          TrustStore::Kind::firefoxProfile,
          "Firefox profile \"" + profile.name + "\" (" + shown(profile.directory, home) + ")",
          profile.directory, std::nullopt};
      // The path comes from a file anyone with this user's rights may write: only a real folder
      // is ever handed to certutil.
      if (status.type() != std::filesystem::file_type::directory) {
        store.refusal = "not a directory";
      }
      stores.push_back(std::move(store));
    }
  }
  return stores;
}

}  // namespace wirelark
