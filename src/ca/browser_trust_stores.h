#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirelark {

// One NSS certificate database of this user that a browser reads when it checks a server.
struct TrustStore {
  enum class Kind { sharedDatabase, firefoxProfile };
  Kind kind = Kind::sharedDatabase;
  // How people are shown the store: "~/.pki/nssdb" or "Firefox profile "default-esr"
  // (~/.mozilla/firefox/abcd.default-esr)".
  std::string name;
  std::filesystem::path directory;
  // Why the place a profiles.ini names cannot hold a database (it is not a directory). Such a
  // store is reported, never written.
  std::optional<std::string> refusal;

  bool operator==(const TrustStore&) const = default;
};

// Where this user's browsers keep their certificate databases: the shared one (~/.pki/nssdb, read
// by Chromium and other NSS clients) and every Firefox profile listed in "profiles.ini" under
// ~/.mozilla/firefox/ and ~/.config/mozilla/firefox/ (where newer Firefox makes its profiles).
// Read afresh on every call, so profiles made since the last call are found.
class BrowserTrustStores {
 public:
  // Firefox's own places for "profiles.ini", relative to HOME, in the order they are read.
  static constexpr std::string_view firefoxRoots[] = {".mozilla/firefox",
                                                      ".config/mozilla/firefox"};

  // The shared database first, then the profiles in the order they are listed, each directory
  // once. Empty when HOME is not set (or not absolute).
  static std::vector<TrustStore> forCurrentUser();
  static std::vector<TrustStore> forHome(const std::filesystem::path& home);

  struct ListedProfile {
    std::string name;
    std::filesystem::path directory;
    bool operator==(const ListedProfile&) const = default;
  };
  // The [ProfileN] sections of a profiles.ini in `root`: Path= relative to `root` when
  // IsRelative=1, else absolute (a relative path without IsRelative=1 is skipped: Firefox itself
  // would not find it). Sections without a Path= are skipped.
  static std::vector<ListedProfile> parseProfilesIni(std::string_view text,
                                                     const std::filesystem::path& root);
};

}  // namespace wirelark
