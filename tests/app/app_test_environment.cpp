/*
 * Sets up the private desktop that every window-test program runs in, and wraps the gsettings tool
 * for tests that read and write its proxy store. The constructor builds a per-process folder tree
 * under the build directory's test-tmp/app, points HOME and the XDG variables into it, selects the
 * keyfile settings backend, drops the session bus address and installs a URL handler that records
 * instead of opening. The destructor removes the handler and deletes the tree. The root path and
 * the recorded URLs live in function-local statics, so the static accessors need no instance but
 * reflect only the last constructor run.
 */
#include <unistd.h>

#include <QDir>
#include <cstdlib>
#include <system_error>

#include "app/url_opener.h"
#include "app_test_main.h"
#include "support/build_paths.h"

namespace wirelark::testing {

namespace {

// A function-local static, so the list exists on first use and stays valid for the recording
// handler, which calls back into it rather than capturing it.
std::vector<QUrl>& recordedUrls() {
  static std::vector<QUrl> urls;
  return urls;
}

// Empty until the constructor runs, so root() and every path built from it are empty or relative
// before that.
std::filesystem::path& rootPath() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

AppTestEnvironment::AppTestEnvironment() {
  // The process id in the path keeps two test programs running at once from sharing or deleting
  // each other's tree.
  auto root = std::filesystem::path(wirelark::testing::binaryDirectory()) / "test-tmp" / "app" /
              std::to_string(::getpid());
  std::error_code ec;
  // Clears a tree left by an earlier process with the same id; the error-code overload keeps a
  // missing folder from throwing.
  std::filesystem::remove_all(root, ec);
  for (auto folder : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(root / folder);
  }
  // The runtime folder is narrowed to the owner's read, write and search bits, as a runtime
  // directory is expected to be private to its user.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  rootPath() = root;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  // With the keyfile backend, gsettings stores its values under XDG_CONFIG_HOME, which now points
  // into the private tree.
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A platform chosen by the caller, for example to watch a run on screen, is kept; offscreen is
  // only the fallback.
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Returning true reports the URL as handled, so the window behaves as if the desktop had opened
  // it.
  UrlOpener::setHandler([](const QUrl& url) {
    recordedUrls().push_back(url);
    return true;
  });
}

AppTestEnvironment::~AppTestEnvironment() {
  // Removed before the tree goes so nothing is recorded once the environment is gone.
  UrlOpener::setHandler({});
  std::error_code ec;
  std::filesystem::remove_all(rootPath(), ec);
}

const std::filesystem::path& AppTestEnvironment::root() { return rootPath(); }

std::vector<QUrl>& AppTestEnvironment::openedUrls() { return recordedUrls(); }

}  // namespace wirelark::testing

#include "shared/base/command_runner.h"
#include "system/network_setup.h"

namespace wirelark::testing {

std::string gsettingsGet(const std::string& schema, const std::string& key) {
  // gsettings get prints the value in its text form, so a string comes back quoted, e.g. 'manual';
  // only the trailing line feed is removed.
  auto result = ProcessRunner().run(std::string(NetworkSetup::toolPath), {"get", schema, key});
  auto out = result.standardOutput;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value) {
  auto result =
      ProcessRunner().run(std::string(NetworkSetup::toolPath), {"set", schema, key, value});
  // A failed set only warns; the test carries on and its own checks on the settings catch the
  // value that is missing.
  if (result.status != 0) qWarning("gsettings set failed: %s", result.standardError.c_str());
}

void prepareAutoConfiguration() {
  // Reset first, so hosts and ports from an earlier test do not linger under the automatic mode.
  resetProxySettings();
  gsettingsSet("org.gnome.system.proxy", "mode", "'auto'");
  // The inner quotes are the string syntax gsettings set parses; numbers such as ports are passed
  // bare.
  gsettingsSet("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/wpad.dat'");
}

void resetProxySettings() {
  // Each key a test may touch is written back, so the next test starts from mode 'none', empty
  // hosts, http port 8080 and https port 0.
  for (const auto& [schema, key, value] :
       std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"org.gnome.system.proxy", "mode", "'none'"},
           {"org.gnome.system.proxy", "autoconfig-url", "''"},
           {"org.gnome.system.proxy.http", "host", "''"},
           {"org.gnome.system.proxy.http", "port", "8080"},
           {"org.gnome.system.proxy.https", "host", "''"},
           {"org.gnome.system.proxy.https", "port", "0"}}) {
    gsettingsSet(schema, key, value);
  }
}

bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  // qWaitFor runs the event loop between checks, so queued signals and timers in the app keep
  // firing while the test waits.
  return QTest::qWaitFor(condition, milliseconds);
}

}  // namespace wirelark::testing
