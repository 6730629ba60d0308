/*
 * Gives tests a private desktop for the real gsettings tool. The constructor points HOME and the
 * XDG folders into a temporary directory, picks the settings backend and gives the session bus and
 * display variables no value. get and set then run the tool as a child process through a
 * ProcessRunner, and the child inherits that environment. The free helpers write and check a fixed
 * set of GNOME proxy keys through a session, so a test can seed a user's settings and later
 * compare them.
 */
#include "desktop_session.h"

#include <gtest/gtest.h>

#include "system/network_setup.h"

namespace wirelark::testing {

DesktopSession::DesktopSession(const std::string& backend) {
  // Each ScopedEnv is kept in env_, so every variable set here stays in place for as long as the
  // session lives.
  auto add = [&](const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  add("HOME", (dir_ / "home").string());
  add("XDG_CONFIG_HOME", (dir_ / "config").string());
  add("XDG_DATA_HOME", (dir_ / "data").string());
  add("XDG_CACHE_HOME", (dir_ / "cache").string());
  add("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  add("GSETTINGS_BACKEND", backend);
  // These three get no value, so child gsettings runs have no session bus or display address to
  // connect to.
  add("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  add("DISPLAY", std::nullopt);
  add("WAYLAND_DISPLAY", std::nullopt);
  // Only home and runtime are created here; config, data and cache are not created by this
  // constructor.
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "runtime");
  // owner_all gives the runtime folder mode 0700, leaving group and others no access.
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
}

std::string DesktopSession::get(const std::string& schema, const std::string& key) const {
  auto result = ProcessRunner().run(std::string(NetworkSetup::toolPath), {"get", schema, key});
  EXPECT_EQ(result.status, 0) << result.standardError;
  auto out = result.standardOutput;
  // Drops one trailing line feed, so "'manual'\n" comes back as "'manual'", the quoted GVariant
  // text the helpers below compare against.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void DesktopSession::set(const std::string& schema, const std::string& key,
                         const std::string& value) const {
  auto result =
      ProcessRunner().run(std::string(NetworkSetup::toolPath), {"set", schema, key, value});
  EXPECT_EQ(result.status, 0) << result.standardError;
  // Exit status 0 is not enough: any text on standard error also fails the test.
  EXPECT_EQ(result.standardError, "");
}

namespace {

const std::string proxy = "org.gnome.system.proxy";
const std::string http = "org.gnome.system.proxy.http";
const std::string https = "org.gnome.system.proxy.https";

}  // namespace

void prepareAutoConfiguration(const DesktopSession& desktop) {
  // Values are GVariant text: strings in single quotes, the port as a bare integer.
  desktop.set(proxy, "mode", "'auto'");
  desktop.set(proxy, "autoconfig-url", "'http://wpad.corp/wpad.dat'");
  desktop.set(http, "host", "'proxy.corp'");
  desktop.set(http, "port", "3128");
}

void expectAutoConfiguration(const DesktopSession& desktop) {
  EXPECT_EQ(desktop.get(proxy, "mode"), "'auto'");
  EXPECT_EQ(desktop.get(proxy, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
  EXPECT_EQ(desktop.get(http, "host"), "'proxy.corp'");
  EXPECT_EQ(desktop.get(http, "port"), "3128");
  // prepareAutoConfiguration never writes the https keys, so these expect an empty host and port
  // 0.
  EXPECT_EQ(desktop.get(https, "host"), "''");
  EXPECT_EQ(desktop.get(https, "port"), "0");
}

void expectPointsAtLoopback(const DesktopSession& desktop, uint16_t port) {
  EXPECT_EQ(desktop.get(proxy, "mode"), "'manual'");
  EXPECT_EQ(desktop.get(http, "host"), "'127.0.0.1'");
  // Ports come back unquoted, so std::to_string(port) matches exactly, e.g. 9191 against "9191".
  EXPECT_EQ(desktop.get(http, "port"), std::to_string(port));
  EXPECT_EQ(desktop.get(https, "host"), "'127.0.0.1'");
  EXPECT_EQ(desktop.get(https, "port"), std::to_string(port));
}

}  // namespace wirelark::testing
