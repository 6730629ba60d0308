/*
 * Tests NetworkSetup, which reads and writes the GNOME proxy settings by running gsettings. Most
 * tests drive it through a FakeGSettings and keep a raw pointer to that fake beside the setup that
 * owns it. They then inspect the recorded set calls and the stored values to check which writes
 * happen, in what order, and how failures and backend warnings count. The parsing tests fix how
 * GVariant text is read and quoted, and the last two tests run the real tool inside a
 * DesktopSession.
 */
#include "system/network_setup.h"

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "fake_gsettings.h"

namespace wirelark {
namespace {

using testing::FakeGSettings;
using Args = std::vector<std::string>;

const std::string proxy = "org.gnome.system.proxy";
const std::string http = "org.gnome.system.proxy.http";
const std::string https = "org.gnome.system.proxy.https";

// store does not own the fake; setup owns it, so the pointer is valid only while setup lives.
struct Scripted {
  FakeGSettings* store;
  NetworkSetup setup;
};

Scripted scripted() {
  // The raw pointer is taken before the unique_ptr is moved into NetworkSetup, which then owns the
  // fake.
  auto fake = std::make_unique<FakeGSettings>();
  auto* raw = fake.get();
  return Scripted{raw, NetworkSetup(std::move(fake))};
}

TEST(NetworkSetupParsing, ReadsGVariantStringsAsGSettingsPrintsThem) {
  struct Case {
    std::string output;
    std::optional<std::string> value;
  } cases[] = {
      {"'manual'\n", "manual"},
      {"''\n", ""},
      {"\"it's\"\n", "it's"},
      {"'back\\\\slash \\'q\\' \\\"d\\\"'", "back\\slash 'q' \"d\""},
      {"'tab\\there\\nline'", "tab\there\nline"},
      {"'caf\\u00e9 \\U0001F600'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"'::1'", "::1"},
      {"'unterminated", std::nullopt},
      {"'one' 'two'", std::nullopt},
      {"'bad \\uZZZZ'", std::nullopt},
      {"8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkSetup::parseString(c.output), c.value) << c.output;
  }
  // Integers parse with a trailing line feed or a sign, but quoted or partly numeric text gives
  // nullopt.
  EXPECT_EQ(NetworkSetup::parseInteger("9191\n"), 9191);
  EXPECT_EQ(NetworkSetup::parseInteger("-1"), -1);
  EXPECT_EQ(NetworkSetup::parseInteger("'9191'"), std::nullopt);
  EXPECT_EQ(NetworkSetup::parseInteger("91x"), std::nullopt);
}

TEST(NetworkSetupParsing, StringLiteralsRoundTripThroughTheParser) {
  // Inputs include quotes, backslashes, control characters and shell metacharacters; each literal
  // must begin with a single quote and parse back to the same text.
  for (std::string text : {"127.0.0.1", "", "it's", "a\\b", "line\nbreak\x01", "'; rm -rf ~"}) {
    auto literal = NetworkSetup::stringLiteral(text);
    EXPECT_EQ(literal.front(), '\'');
    EXPECT_EQ(NetworkSetup::parseString(literal), text) << literal;
  }
}

TEST(NetworkSetup, ReadsEachProxyKeyByKeyAndDerivesWhetherItIsOn) {
  auto [store, setup] = scripted();
  // With the fake, a single service named GNOME is listed as enabled.
  EXPECT_EQ(setup.services(), (std::vector<NetworkService>{{"GNOME", true}}));
  // Defaults: mode none, so neither proxy is on even with a port.
  EXPECT_NE(setup.webProxy("GNOME"), (ProxySetting{true, "proxy.corp", 3128}));

  store->pointAt("proxy.corp", 3128);
  // pointAt sets both proxies, so the https port is zeroed here to leave a host without a port.
  store->setValue(https, "port", "0");
  EXPECT_EQ(setup.webProxy("GNOME"), (ProxySetting{true, "proxy.corp", 3128}));
  // A host without a port is off, as the desktop treats it.
  EXPECT_EQ(setup.secureWebProxy("GNOME"), (ProxySetting{false, "proxy.corp", 0}));
  // In auto mode the stored host and port are still read back, but the web proxy reads as off.
  store->setValue(proxy, "mode", "'auto'");
  store->setValue(proxy, "autoconfig-url", "'http://wpad/wpad.dat'");
  EXPECT_EQ(setup.proxyMode("GNOME"), (DesktopProxyMode{"auto", "http://wpad/wpad.dat"}));
  EXPECT_EQ(setup.webProxy("GNOME"), (ProxySetting{false, "proxy.corp", 3128}));
  // effectiveProxy here gives the same off setting as the web proxy.
  EXPECT_EQ(setup.effectiveProxy(), (ProxySetting{false, "proxy.corp", 3128}));

  for (const auto& call : store->calls()) {
    ASSERT_EQ(call.size(), 3u);
    EXPECT_EQ(call[0], "get");  // never list-recursively, which would print the password
  }
}

TEST(NetworkSetup, SetProxyWritesHostsAndPortsThenManualLast) {
  auto [store, setup] = scripted();
  // The order checked below puts all four host and port writes before the single write that
  // switches mode to manual.
  EXPECT_TRUE(setup.setProxy("GNOME", "127.0.0.1", 9191));
  EXPECT_EQ(store->setCalls(), (std::vector<Args>{
                                   {"set", http, "host", "'127.0.0.1'"},
                                   {"set", http, "port", "9191"},
                                   {"set", https, "host", "'127.0.0.1'"},
                                   {"set", https, "port", "9191"},
                                   {"set", proxy, "mode", "'manual'"},
                               }));
}

TEST(NetworkSetup, SetProxyMakesEveryWriteButNeverSwitchesOnAHalfWrittenStore) {
  auto [store, setup] = scripted();
  // Only the http host write is refused. The three remaining proxy writes still run, four sets in
  // all, and no mode write follows, so mode stays none.
  store->script({"set", http, "host"}, CommandResult{1, "", "denied\n"});
  EXPECT_FALSE(setup.setProxy("GNOME", "127.0.0.1", 9191));
  EXPECT_EQ(store->setCalls().size(), 4u);
  EXPECT_EQ(store->value(proxy, "mode"), "'none'");
  EXPECT_EQ(store->value(https, "port"), "9191");
}

TEST(NetworkSetup, RestorePutsSettingsBackThenTheModeTheyImply) {
  auto [store, setup] = scripted();
  store->pointAt("127.0.0.1", 9191);
  // Restoring an off web proxy keeps its host and port in the store; since neither proxy is on,
  // the mode written is none.
  ProxySetting oldWeb{false, "proxy.corp", 3128};
  EXPECT_TRUE(setup.restore("GNOME", oldWeb, ProxySetting::off()));
  EXPECT_EQ(store->setCalls(), (std::vector<Args>{
                                   {"set", http, "host", "'proxy.corp'"},
                                   {"set", http, "port", "3128"},
                                   {"set", https, "host", "''"},
                                   {"set", https, "port", "0"},
                                   {"set", proxy, "mode", "'none'"},
                               }));
  // Reading back gives the same off setting, host and port included.
  EXPECT_EQ(setup.webProxy("GNOME"), oldWeb);

  store->clearCalls();
  // With an automatic mode given, the autoconfig URL is written as a fifth set before the mode,
  // and the apostrophe in it is escaped inside the literal.
  EXPECT_TRUE(setup.restore("GNOME", oldWeb, ProxySetting::off(),
                            DesktopProxyMode{"auto", "http://pac/it's.pac"}));
  auto sets = store->setCalls();
  ASSERT_EQ(sets.size(), 6u);
  EXPECT_EQ(sets[4], (Args{"set", proxy, "autoconfig-url", "'http://pac/it\\'s.pac'"}));
  EXPECT_EQ(sets[5], (Args{"set", proxy, "mode", "'auto'"}));

  store->clearCalls();
  // Failing the http port write while restoring an enabled web proxy still gives five sets and
  // manual mode, but restore reports false.
  store->script({"set", http, "port"}, CommandResult{1, "", "denied\n"});
  EXPECT_FALSE(setup.restore("GNOME", {true, "proxy.corp", 3128}, ProxySetting::off()));
  // Still switched back: the remaining writes and the mode are made after the failure.
  EXPECT_EQ(store->setCalls().size(), 5u);
  EXPECT_EQ(store->value(proxy, "mode"), "'manual'");
}

// Switching off touches only the two proxies, as on a desktop with a switch per proxy: an
// automatic configuration has them off already and must survive a reset.
TEST(NetworkSetup, DisableSwitchesOffManualProxiesButKeepsAnAutomaticConfiguration) {
  auto [store, setup] = scripted();
  store->pointAt("proxy.corp", 3128);
  // From manual mode, disabling sets mode to none and leaves the host in the store.
  EXPECT_TRUE(setup.disableProxy("GNOME"));
  EXPECT_EQ(store->value(proxy, "mode"), "'none'");
  EXPECT_EQ(store->value(http, "host"), "'proxy.corp'");

  store->setValue(proxy, "mode", "'auto'");
  store->setValue(proxy, "autoconfig-url", "'http://wpad/wpad.dat'");
  store->clearCalls();
  // In auto mode, disableProxy makes no set at all.
  EXPECT_TRUE(setup.disableProxy("GNOME"));
  EXPECT_EQ(store->value(proxy, "mode"), "'auto'");
  EXPECT_TRUE(store->setCalls().empty());
}

TEST(NetworkSetup, UnknownServiceRunsNothing) {
  auto [store, setup] = scripted();
  // An unknown service name must run no command; the {} arguments to restore are default
  // ProxySetting values.
  EXPECT_FALSE(setup.webProxy("Wi-Fi"));
  EXPECT_FALSE(setup.proxyMode("Wi-Fi"));
  EXPECT_FALSE(setup.setProxy("Wi-Fi", "127.0.0.1", 9191));
  EXPECT_FALSE(setup.restore("Wi-Fi", {}, {}));
  EXPECT_FALSE(setup.disableProxy("Wi-Fi"));
  EXPECT_TRUE(store->calls().empty());
}

// One backend outcome: the scripted prefix and result, whether services() still lists GNOME, and
// whether setProxy succeeds.
struct BackendCase {
  const char* name;
  Args prefix;
  CommandResult result;
  bool servicesListed;
  bool setSucceeds;
};

// Lets gtest print a case by its name.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class NetworkSetupBackend : public ::testing::TestWithParam<BackendCase> {};

// Exit status 0 is not enough: gsettings reports success for writes that never reach the desktop.
TEST_P(NetworkSetupBackend, CountsOnlyRunsThatReachTheDesktop) {
  const auto& c = GetParam();
  auto [store, setup] = scripted();
  // A scripted prefix answers every matching call, so {"get"} replaces all reads and {"set"} all
  // writes.
  store->script(c.prefix, c.result);
  EXPECT_EQ(!setup.services().empty(), c.servicesListed);
  EXPECT_EQ(setup.setProxy("GNOME", "127.0.0.1", 9191), c.setSucceeds);
}

// Exit status 0 with this text on standard error: reads answered this way leave no service listed,
// and writes answered this way make setProxy fail.
const std::string memoryWarning =
    "GLib-GIO-Message: 18:56:41.653: Using the 'memory' GSettings backend.  Your settings will not "
    "be saved or shared with other applications.\n";

// Read-side failures hide the service yet setProxy still succeeds; write-side failures keep the
// service listed but make setProxy fail. In the last case, a large but unrecognised text on
// standard error still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSetupBackend,
    ::testing::Values(
        BackendCase{"NoSchema",
                    {"get", proxy, "mode"},
                    CommandResult{1, "", "No such schema “org.gnome.system.proxy”\n"},
                    false,
                    true},
        BackendCase{
            "CannotStart", {"get"}, CommandResult{-1, "", "gsettings: not found"}, false, true},
        BackendCase{"MemoryBackendOnRead",
                    {"get"},
                    CommandResult{0, "'none'\n", memoryWarning},
                    false,
                    true},
        BackendCase{
            "MemoryBackendOnWrite", {"set"}, CommandResult{0, "", memoryWarning}, true, false},
        BackendCase{"DconfWithoutSessionBus",
                    {"set", proxy, "mode"},
                    CommandResult{0, "",
                                  "(process:8380): dconf-WARNING **: 18:56:38.327: failed to "
                                  "commit changes to dconf: Cannot autolaunch D-Bus without X11 "
                                  "$DISPLAY\n"},
                    true,
                    false},
        BackendCase{"MissingBackendModule",
                    {"get"},
                    CommandResult{0, "'none'\n",
                                  "GLib-GIO-WARNING **: Can't find module 'keyfle' specified in "
                                  "GSETTINGS_BACKEND\n"},
                    false,
                    true},
        BackendCase{"TimedOutWrite",
                    {"set", https, "port"},
                    CommandResult{ProcessRunner::timedOutStatus, "", "timed out"},
                    true,
                    false},
        BackendCase{"HarmlessNoiseOnStandardError",
                    {"set", http, "host"},
                    CommandResult{0, "", std::string(200000, 'x') + "\n"},
                    true,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The real tool on a private keyfile store: what we write is what the desktop reads back.
TEST(NetworkSetupWithGSettings, WritesAndReadsTheRealStoreWithoutASessionBus) {
  // Runs the real gsettings with the keyfile backend inside a private home and XDG folders.
  testing::DesktopSession desktop;
  NetworkSetup setup(std::make_unique<ProcessRunner>());
  ASSERT_EQ(setup.services(), (std::vector<NetworkService>{{"GNOME", true}}));

  // A host with quotes, a backslash and a tab, and a UTF-8 host, must come back unchanged after a
  // write and a read through the real tool.
  ProxySetting awkward{true, "it's a \"host\"\\with\ttab", 3128};
  ProxySetting secure{true, "caf\xC3\xA9.example", 443};
  ASSERT_TRUE(setup.restore("GNOME", awkward, secure));
  EXPECT_EQ(setup.webProxy("GNOME"), awkward);
  EXPECT_EQ(setup.secureWebProxy("GNOME"), secure);

  ASSERT_TRUE(setup.setProxy("GNOME", "127.0.0.1", 9191));
  EXPECT_EQ(desktop.get(proxy, "mode"), "'manual'");
  EXPECT_EQ(desktop.get(http, "host"), "'127.0.0.1'");
  EXPECT_EQ(desktop.get(https, "port"), "9191");
  // The keyfile backend keeps the values in a file under the session's config folder.
  EXPECT_TRUE(std::filesystem::exists(desktop.keyfile()));

  ASSERT_TRUE(setup.disableProxy("GNOME"));
  EXPECT_EQ(desktop.get(proxy, "mode"), "'none'");
}

// Without a session bus dconf drops every write, and gsettings still exits 0 (a machine without
// dconf names a missing backend module instead). Either way nothing reached a desktop.
TEST(NetworkSetupWithGSettings, WriteThatNoDesktopKeepsIsAFailure) {
  // The dconf backend, with no session bus in the environment.
  testing::DesktopSession desktop("dconf");
  NetworkSetup setup(std::make_unique<ProcessRunner>());
  EXPECT_FALSE(setup.setProxy("GNOME", "127.0.0.1", 9191));
  EXPECT_FALSE(setup.restore("GNOME", {true, "proxy.corp", 3128}, ProxySetting::off()));
  // After the failed restore, the proxy it tried to write must not be read back.
  EXPECT_NE(setup.webProxy("GNOME"), (ProxySetting{true, "proxy.corp", 3128}));
}

}  // namespace
}  // namespace wirelark
