// Trust in every browser store of the user: the shared NSS database and each Firefox profile that
// a profiles.ini lists, written through certutil for real in a private HOME.

#include "ca/browser_trust_stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ca/nss_database.h"
#include "ca/root_ca.h"
#include "ca/trust_check.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "system/ca_trust_manager.h"

namespace wirelark {
namespace {

using Failure = CATrustManager::Failure;
namespace fs = std::filesystem;

// The real certutil, with every run recorded and the runs on one database refused the way
// certutil refuses a database it cannot write.
class RecordingRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    calls.push_back(arguments);
    if (unwritable && std::find(arguments.begin(), arguments.end(),
                                "sql:" + unwritable->string()) != arguments.end()) {
      return {255,
              {},
              "certutil: function failed: SEC_ERROR_READ_ONLY: security library: "
              "read-only database."};
    }
    return real_.run(path, arguments);
  }
  std::vector<std::vector<std::string>> calls;
  std::optional<fs::path> unwritable;

 private:
  ProcessRunner real_;
};

class BrowserTrustStoresTest : public testing::SharedRootTest {
 protected:
  BrowserTrustStoresTest()
      : SharedRootTest("shared"),
        homeDirectory(temp.path() / "home"),
        home("HOME", homeDirectory.string()),
        dataHome("XDG_DATA_HOME", (temp.path() / "data").string()) {
    fs::create_directories(homeDirectory);
  }

  fs::path legacyRoot() const { return homeDirectory / ".mozilla" / "firefox"; }
  fs::path configRoot() const { return homeDirectory / ".config" / "mozilla" / "firefox"; }

  static void createDatabase(const fs::path& directory) {
    fs::create_directories(directory);
    ASSERT_EQ(
        testing::runTool({"certutil", "-N", "-d", "sql:" + directory.string(), "--empty-password"})
            .status,
        0);
  }
  // The trust flags certutil lists for the nickname in that database, or "" when not listed.
  static std::string trustIn(const fs::path& directory, const std::string& nickname) {
    auto listed = testing::runTool({"certutil", "-L", "-d", "sql:" + directory.string()});
    std::smatch match;
    std::regex line("(^|\n)" + nickname + " +([A-Za-z]*,[A-Za-z]*,[A-Za-z]*)");
    return std::regex_search(listed.output, match, line) ? match[2].str() : "";
  }

  fs::path homeDirectory;
  testing::ScopedEnv home;
  testing::ScopedEnv dataHome;
};

TEST_F(BrowserTrustStoresTest, ProfilesIniListsRelativeAndAbsoluteProfilesUnderBothRoots) {
  fs::path elsewhere = temp.path() / "elsewhere profile";
  fs::create_directories(legacyRoot() / "abcd.default-esr");
  fs::create_directories(elsewhere);
  fs::create_directories(configRoot() / "Profiles" / "wxyz.work");
  testing::writeFile(legacyRoot() / "not-a-folder", "x");
  testing::writeFile(legacyRoot() / "profiles.ini",
                     "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                     "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n"
                     "Default=1\n\n"
                     "[Profile1]\r\nName=elsewhere\r\nIsRelative=0\r\nPath=" +
                         elsewhere.string() +
                         "\r\n\n"
                         // Relative without IsRelative=1: Firefox would not find it either.
                         "[Profile2]\nName=stray\nPath=stray\n\n"
                         // Listed, but its folder is gone: nothing reads it.
                         "[Profile3]\nName=gone\nIsRelative=1\nPath=gone.default\n\n"
                         "[Profile4]\nName=file\nIsRelative=1\nPath=not-a-folder\n\n"
                         "[Install4F96D1932A9F858E]\nDefault=abcd.default-esr\nLocked=1\n");
  testing::writeFile(configRoot() / "profiles.ini",
                     "[Profile0]\nName=work\nIsRelative=1\nPath=Profiles/wxyz.work\n"
                     // The same folder listed twice is one store.
                     "[Profile1]\nName=again\nIsRelative=0\nPath=" +
                         elsewhere.string() + "\n");

  auto stores = BrowserTrustStores::forCurrentUser();
  struct Expected {
    std::string name;
    fs::path directory;
    bool refused;
  } expected[] = {
      {"~/.pki/nssdb", homeDirectory / ".pki" / "nssdb", false},
      {"Firefox profile \"default-esr\" (~/.mozilla/firefox/abcd.default-esr)",
       legacyRoot() / "abcd.default-esr", false},
      {"Firefox profile \"elsewhere\" (" + elsewhere.string() + ")", elsewhere, false},
      {"Firefox profile \"file\" (~/.mozilla/firefox/not-a-folder)", legacyRoot() / "not-a-folder",
       true},
      {"Firefox profile \"work\" (~/.config/mozilla/firefox/Profiles/wxyz.work)",
       configRoot() / "Profiles" / "wxyz.work", false},
  };
  ASSERT_EQ(stores.size(), std::size(expected));
  for (size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(stores[i].name, expected[i].name);
    EXPECT_EQ(stores[i].directory, expected[i].directory);
    EXPECT_EQ(stores[i].refusal.has_value(), expected[i].refused);
  }
}

// Install & Trust through every kind of listed profile, one that fails among them, then removal.
TEST_F(BrowserTrustStoresTest, InstallCoversEveryProfileNamesTheOneThatFailsAndRemovalUndoesIt) {
  RootCA root = RootCA::loadOrCreate();
  auto der = root.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);

  fs::path relative = legacyRoot() / "rel.default-esr";         // has a database already
  fs::path absolute = temp.path() / "abs profile; $(touch x)";  // absolute, hostile to a shell
  fs::path fresh = configRoot() / "new.fresh";                  // made by -CreateProfile, never run
  fs::path locked = configRoot() / "locked.ro";                 // cannot be written
  createDatabase(relative);
  createDatabase(absolute);
  fs::create_directories(fresh);
  createDatabase(locked);
  testing::writeFile(legacyRoot() / "profiles.ini",
                     "[Profile0]\nName=rel\nIsRelative=1\nPath=rel.default-esr\n"
                     "[Profile1]\nName=abs\nIsRelative=0\nPath=" +
                         absolute.string() + "\n");
  testing::writeFile(configRoot() / "profiles.ini",
                     "[Profile0]\nName=fresh\nIsRelative=1\nPath=new.fresh\n"
                     "[Profile1]\nName=locked\nIsRelative=1\nPath=locked.ro\n");
  std::string lockedName = "Firefox profile \"locked\" (~/.config/mozilla/firefox/locked.ro)";
  std::vector<fs::path> written = {homeDirectory / ".pki" / "nssdb", relative, absolute, fresh};

  RecordingRunner runner;
  runner.unwritable = locked;
  try {
    CATrustManager::install(der, runner);
    ADD_FAILURE() << "the unwritable profile was not reported";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.failedStores(), std::vector<std::string>{lockedName});
    EXPECT_EQ(failure.errorDescription().rfind(lockedName + ": Keychain error", 0), 0u)
        << failure.errorDescription();
    EXPECT_EQ(failure.changedStores().size(), written.size());
  }
  for (const auto& directory : written) {
    EXPECT_EQ(trustIn(directory, nickname), "C,,") << directory;
  }
  EXPECT_EQ(trustIn(locked, nickname), "");
  // Every path reached certutil as one argument of its own, behind the sql: prefix.
  for (const auto& call : runner.calls) {
    auto database = std::find(call.begin(), call.end(), "-d");
    ASSERT_NE(database, call.end());
    ASSERT_NE(database + 1, call.end());
    EXPECT_EQ((database + 1)->rfind("sql:/", 0), 0u) << *(database + 1);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "x"));

  // The trust check names the one store that does not trust the root.
  auto report = TrustCheck::check();
  EXPECT_EQ(report.state, TrustCheck::State::untrusted);
  EXPECT_EQ(report.untrustedStores, std::vector<std::string>{lockedName});

  // Once it can be written, installing again covers it too and the root is trusted everywhere.
  auto outcome = CATrustManager::install(der);
  EXPECT_EQ(outcome.changed.size(), written.size() + 1);
  EXPECT_EQ(trustIn(locked, nickname), "C,,");
  EXPECT_EQ(TrustCheck::check().state, TrustCheck::State::trusted);
  EXPECT_TRUE(CATrustManager::isInKeychain(der));

  auto removed = CATrustManager::uninstall(der);
  EXPECT_EQ(removed.changed.size(), written.size() + 1);
  written.push_back(locked);
  for (const auto& directory : written) {
    EXPECT_EQ(trustIn(directory, nickname), "") << directory;
  }
  EXPECT_TRUE(CATrustManager::storesHolding(der).empty());
  EXPECT_EQ(TrustCheck::check().untrustedStores.size(), written.size());
  // Removing again changes nothing and is no failure.
  EXPECT_TRUE(CATrustManager::uninstall(der).changed.empty());
}

TEST_F(BrowserTrustStoresTest, ListedPathThatIsNotAFolderIsNamedAndNeverWritten) {
  RootCA root = RootCA::loadOrCreate();
  fs::create_directories(legacyRoot());
  testing::writeFile(legacyRoot() / "profiles.ini",
                     "[Profile0]\nName=file\nIsRelative=1\nPath=plain\n");
  testing::writeFile(legacyRoot() / "plain", "not a profile");
  RecordingRunner runner;
  try {
    CATrustManager::install(root.certificateDER(), runner);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.errorDescription(),
              "Firefox profile \"file\" (~/.mozilla/firefox/plain): Keychain error -1: not a "
              "directory");
    EXPECT_EQ(failure.changedStores(), std::vector<std::string>{"~/.pki/nssdb"});
  }
  for (const auto& call : runner.calls) {
    EXPECT_EQ(std::find(call.begin(), call.end(), "sql:" + (legacyRoot() / "plain").string()),
              call.end());
  }
  EXPECT_EQ(testing::readFile(legacyRoot() / "plain"), "not a profile");
}

// A profile made after Install & Trust is covered at the next start of capture; a root the user
// never trusted is never trusted behind their back.
TEST_F(BrowserTrustStoresTest, ProfilesMadeLaterAreCoveredOnlyOnceTheUserTrustedTheRoot) {
  RootCA root = RootCA::loadOrCreate();
  auto der = root.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  fs::path later = legacyRoot() / "later.default";
  fs::create_directories(later);
  testing::writeFile(legacyRoot() / "profiles.ini",
                     "[Profile0]\nName=later\nIsRelative=1\nPath=later.default\n");

  EXPECT_TRUE(CATrustManager::extendToNewStores(der).changed.empty());
  EXPECT_FALSE(fs::exists(later / "cert9.db"));
  EXPECT_FALSE(fs::exists(homeDirectory / ".pki" / "nssdb" / "cert9.db"));

  fs::remove(legacyRoot() / "profiles.ini");
  CATrustManager::install(der);
  testing::writeFile(legacyRoot() / "profiles.ini",
                     "[Profile0]\nName=later\nIsRelative=1\nPath=later.default\n");
  auto report = TrustCheck::check();
  EXPECT_EQ(
      report.untrustedStores,
      std::vector<std::string>{"Firefox profile \"later\" (~/.mozilla/firefox/later.default)"});

  auto outcome = CATrustManager::extendToNewStores(der);
  EXPECT_EQ(outcome.changed, std::vector<std::string>{
                                 "Firefox profile \"later\" (~/.mozilla/firefox/later.default)"});
  EXPECT_EQ(trustIn(later, nickname), "C,,");
  EXPECT_EQ(TrustCheck::check().state, TrustCheck::State::trusted);
  EXPECT_TRUE(CATrustManager::extendToNewStores(der).changed.empty());
}

}  // namespace
}  // namespace wirelark
