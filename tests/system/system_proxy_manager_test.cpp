#include "system/system_proxy_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_session.h"
#include "fake_gsettings.h"
#include "shared/base/file_io.h"

namespace wirelark {
namespace {

using testing::FakeGSettings;
using Outcome = SystemProxyManager::Outcome;
using Names = std::vector<std::string>;

const std::string proxy = "org.gnome.system.proxy";
const std::string http = "org.gnome.system.proxy.http";
const std::string https = "org.gnome.system.proxy.https";

class SystemProxyManagerTest : public ::testing::Test {
 protected:
  SystemProxyManagerTest() {
    auto fake = std::make_unique<FakeGSettings>();
    store = fake.get();
    manager = std::make_unique<SystemProxyManager>(dir / "support", NetworkSetup(std::move(fake)));
  }

  std::optional<ProxyBackup> backupOnDisk() const {
    auto bytes = fileio::read(manager->backupURL());
    if (!bytes) return std::nullopt;
    return ProxyBackup::decode(*bytes);
  }

  // A user's own corporate proxy, switched on.
  void userProxy() {
    store->pointAt("proxy.corp", 3128);
    store->setValue(https, "host", "'secure.corp'");
    store->setValue(https, "port", "8443");
  }

  void expectUserProxy() const {
    EXPECT_EQ(store->value(proxy, "mode"), "'manual'");
    EXPECT_EQ(store->value(http, "host"), "'proxy.corp'");
    EXPECT_EQ(store->value(http, "port"), "3128");
    EXPECT_EQ(store->value(https, "host"), "'secure.corp'");
    EXPECT_EQ(store->value(https, "port"), "8443");
  }

  void expectPointsAtEngine(uint16_t port) const {
    EXPECT_EQ(store->value(proxy, "mode"), "'manual'");
    EXPECT_EQ(store->value(http, "host"), "'127.0.0.1'");
    EXPECT_EQ(store->value(http, "port"), std::to_string(port));
    EXPECT_EQ(store->value(https, "host"), "'127.0.0.1'");
    EXPECT_EQ(store->value(https, "port"), std::to_string(port));
  }

  testing::TempDir dir;
  FakeGSettings* store = nullptr;
  std::unique_ptr<SystemProxyManager> manager;
};

TEST_F(SystemProxyManagerTest, ApplyWritesThePrivateBackupBeforeChangingAnythingThenRestores) {
  userProxy();
  store->onSet([&](const auto&) {
    // Before the first write the old settings are already on disk.
    auto backup = backupOnDisk();
    ASSERT_TRUE(backup);
    ASSERT_EQ(backup->services.size(), 1u);
    EXPECT_EQ(backup->services[0].web, (ProxySetting{true, "proxy.corp", 3128}));
  });
  EXPECT_EQ(manager->apply(9191), (Outcome{{"GNOME"}, {}}));
  store->onSet(nullptr);
  expectPointsAtEngine(9191);
  EXPECT_TRUE(manager->isActive());
  EXPECT_EQ(manager->currentPort(), 9191);

  auto backup = backupOnDisk();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->proxyServer, "127.0.0.1");
  EXPECT_EQ(backup->proxyPort, 9191);
  EXPECT_EQ(backup->services, (std::vector<ServiceBackup>{{"GNOME",
                                                           {true, "proxy.corp", 3128},
                                                           {true, "secure.corp", 8443},
                                                           DesktopProxyMode{"manual", ""}}}));
  struct stat info {};
  ASSERT_EQ(::stat(manager->backupURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(manager->backupURL().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(manager->restore(), (Outcome{{"GNOME"}, {}}));
  expectUserProxy();
  EXPECT_FALSE(manager->isActive());
  EXPECT_FALSE(manager->hasStaleBackup());
}

TEST_F(SystemProxyManagerTest, ApplyWithNoServiceChangesNothing) {
  store->script({"get", proxy, "mode"}, CommandResult{1, "", "No such schema\n"});
  EXPECT_EQ(manager->apply(9191), Outcome{});
  EXPECT_FALSE(manager->isActive());
  EXPECT_FALSE(manager->hasStaleBackup());
  EXPECT_TRUE(store->setCalls().empty());
}

// Our own dead listener from an earlier run that left no backup is not worth putting back.
TEST_F(SystemProxyManagerTest, ServiceAlreadyOnOurPortWithoutBackupEntryIsRecordedAsOff) {
  store->pointAt("localhost", 9191);
  store->setValue(https, "host", "'secure.corp'");
  store->setValue(https, "port", "8443");
  EXPECT_EQ(manager->apply(9191), (Outcome{{"GNOME"}, {}}));
  auto backup = backupOnDisk();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->services,
            (std::vector<ServiceBackup>{
                {"GNOME", ProxySetting::off(), {true, "secure.corp", 8443}, std::nullopt}}));

  manager->restore();
  EXPECT_EQ(store->value(http, "host"), "''");
  EXPECT_EQ(store->value(http, "port"), "0");
  EXPECT_EQ(store->value(https, "host"), "'secure.corp'");
  EXPECT_EQ(store->value(proxy, "mode"), "'manual'");

  // Both at us: nothing of the user's is left on, so the desktop goes back to no proxy.
  store->pointAt("127.0.0.1", 9191);
  manager->apply(9191);
  manager->restore();
  EXPECT_EQ(store->value(proxy, "mode"), "'none'");
  EXPECT_FALSE(manager->isStranded(9191));
}

TEST_F(SystemProxyManagerTest, ServiceOnOurPortKeepsItsEntryFromTheEarlierBackup) {
  userProxy();
  store->setValue(proxy, "mode", "'auto'");
  store->setValue(proxy, "autoconfig-url", "'http://wpad/wpad.dat'");
  manager->apply(9191);
  auto first = backupOnDisk();
  ASSERT_TRUE(first);
  // A second apply while the desktop still points at us (after a crash, say).
  SystemProxyManager again(dir / "support", NetworkSetup(store->sharedRunner()));
  EXPECT_EQ(again.apply(9191), (Outcome{{"GNOME"}, {}}));
  auto second = backupOnDisk();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->services, first->services);
  EXPECT_EQ(second->services[0].desktopMode, (DesktopProxyMode{"auto", "http://wpad/wpad.dat"}));
}

TEST_F(SystemProxyManagerTest, LoopbackOnAnotherPortIsAnOrdinarySetting) {
  store->pointAt("127.0.0.1", 8888);
  manager->apply(9191);
  auto backup = backupOnDisk();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->services[0].web, (ProxySetting{true, "127.0.0.1", 8888}));
  manager->restore();
  EXPECT_EQ(store->value(http, "port"), "8888");
  EXPECT_EQ(store->value(proxy, "mode"), "'manual'");
}

TEST_F(SystemProxyManagerTest, ApplyStopsAndChangesNothingWhenTheBackupCannotBeWritten) {
  userProxy();
  // A directory where the file belongs: the atomic rename cannot replace it.
  std::filesystem::create_directories(manager->backupURL() / "occupied");
  EXPECT_EQ(manager->apply(9191), (Outcome{{}, {"GNOME"}}));
  EXPECT_TRUE(store->setCalls().empty());
  expectUserProxy();
  EXPECT_FALSE(manager->isActive());
  EXPECT_EQ(manager->restore(), Outcome{});
  expectUserProxy();
}

TEST_F(SystemProxyManagerTest, RestoreAlsoUndoesAPartialApply) {
  userProxy();
  store->setValue(proxy, "mode", "'none'");
  store->script({"set", https, "port"}, CommandResult{1, "", "denied\n"});
  EXPECT_EQ(manager->apply(9191), (Outcome{{}, {"GNOME"}}));
  // Half the keys point at us; the desktop stays off, but the manager is active and owns them.
  EXPECT_EQ(store->value(http, "host"), "'127.0.0.1'");
  EXPECT_EQ(store->value(proxy, "mode"), "'none'");
  EXPECT_TRUE(manager->isActive());

  EXPECT_EQ(manager->restore(), (Outcome{{}, {"GNOME"}}));  // the https port still refuses
  EXPECT_EQ(store->value(http, "host"), "'proxy.corp'");
  EXPECT_TRUE(manager->hasStaleBackup());  // kept for the next launch's repair
}

TEST_F(SystemProxyManagerTest, RestoreWithoutOwnedServicesUsesTheFile) {
  userProxy();
  manager->apply(9191);
  // A new process (after a crash) has nothing owned but finds the file.
  SystemProxyManager next(dir / "support", NetworkSetup(store->sharedRunner()));
  EXPECT_FALSE(next.isActive());
  EXPECT_EQ(next.restore(), (Outcome{{"GNOME"}, {}}));
  expectUserProxy();
  EXPECT_FALSE(next.hasStaleBackup());
  // Nothing owned and nothing on disk: no tool runs.
  store->clearCalls();
  EXPECT_EQ(next.restore(), Outcome{});
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(SystemProxyManagerTest, RepairRestoresOnlyServicesThatStillPointAtUs) {
  userProxy();
  manager->apply(9191);
  SystemProxyManager relaunched(dir / "support", NetworkSetup(store->sharedRunner()));
  EXPECT_EQ(relaunched.repairAfterCrash(), (Outcome{{"GNOME"}, {}}));
  EXPECT_FALSE(relaunched.hasStaleBackup());

  // The user changed the proxy by hand since: leave it alone, but drop the file.
  manager->apply(9191);
  store->pointAt("elsewhere.corp", 80);
  EXPECT_EQ(manager->repairAfterCrash(), Outcome{});
  EXPECT_EQ(store->value(http, "host"), "'elsewhere.corp'");
  EXPECT_FALSE(manager->hasStaleBackup());
  EXPECT_EQ(manager->repairAfterCrash(), Outcome{});
}

// Forwards to the store until `writes` settings have been written, then changes nothing more:
// what a process killed at that point leaves on the desktop.
class KilledAfter final : public CommandRunner {
 public:
  KilledAfter(FakeGSettings& store, size_t writes) : store_(store), writesLeft_(writes) {}
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    if (!arguments.empty() && arguments[0] == "set") {
      if (writesLeft_ == 0) return {128 + 9, "", ""};
      --writesLeft_;
    }
    return store_.run(path, arguments);
  }

 private:
  FakeGSettings& store_;
  size_t writesLeft_;
};

// The user keeps a host and port while the proxy is switched off. A process killed between any
// two of apply's writes, and then again between any two of the repair's own, must leave nothing
// of ours once a repair gets to finish.
TEST_F(SystemProxyManagerTest, RepairPutsBackWhatAKilledApplyOrRepairLeftHalfWritten) {
  auto userSettings = [](FakeGSettings& desktop) {
    desktop.setValue(http, "host", "'proxy.corp'");
    desktop.setValue(http, "port", "8080");
  };
  const std::vector<std::pair<std::string, std::string>> keys = {
      {proxy, "mode"}, {proxy, "autoconfig-url"}, {http, "host"},
      {http, "port"},  {https, "host"},           {https, "port"}};
  FakeGSettings reference;
  userSettings(reference);

  for (size_t applied = 0; applied <= 5; ++applied) {
    for (size_t repaired = 0; repaired <= 6; ++repaired) {
      SCOPED_TRACE("apply killed after " + std::to_string(applied) + " writes, repair after " +
                   std::to_string(repaired));
      testing::TempDir support;
      FakeGSettings desktop;
      userSettings(desktop);
      {
        SystemProxyManager crashing(support.path(),
                                    NetworkSetup(std::make_unique<KilledAfter>(desktop, applied)));
        crashing.apply(9191);
      }
      if (applied > 0) {
        EXPECT_EQ(desktop.value(http, "host"), "'127.0.0.1'");
      }
      {
        SystemProxyManager crashing(support.path(),
                                    NetworkSetup(std::make_unique<KilledAfter>(desktop, repaired)));
        crashing.repairAfterCrash();
      }
      SystemProxyManager relaunched(support.path(), NetworkSetup(desktop.sharedRunner()));
      relaunched.repairAfterCrash();
      for (const auto& [schema, key] : keys) {
        EXPECT_EQ(desktop.value(schema, key), reference.value(schema, key)) << schema << " " << key;
      }
      EXPECT_FALSE(relaunched.hasStaleBackup());
    }
  }
}

TEST_F(SystemProxyManagerTest, RepairKeepsTheBackupUnlessTheRestoreSucceeded) {
  userProxy();
  manager->apply(9191);
  SystemProxyManager relaunched(dir / "support", NetworkSetup(store->sharedRunner()));

  // A write that fails: reported, and the file stays for the next launch.
  store->script({"set", https, "port"}, CommandResult{1, "", "denied\n"});
  EXPECT_EQ(relaunched.repairAfterCrash(), (Outcome{{}, {"GNOME"}}));
  EXPECT_TRUE(relaunched.hasStaleBackup());

  // Settings that cannot be read may still point at us: nothing to report, and the file stays.
  store->clearScripts();
  store->script({"get", https, "host"}, CommandResult{1, "", "No such key\n"});
  store->pointAt("127.0.0.1", 9191);
  store->setValue(http, "host", "'proxy.corp'");
  store->setValue(http, "port", "3128");
  EXPECT_EQ(relaunched.repairAfterCrash(), Outcome{});
  EXPECT_TRUE(relaunched.hasStaleBackup());

  store->clearScripts();
  EXPECT_EQ(relaunched.repairAfterCrash(), (Outcome{{"GNOME"}, {}}));
  expectUserProxy();
  EXPECT_FALSE(relaunched.hasStaleBackup());
}

TEST_F(SystemProxyManagerTest, RepairLeavesAFileOfAnUnknownVersionInPlace) {
  manager->apply(9191);
  auto backup = *backupOnDisk();
  backup.version = 2;
  fileio::writeAtomically(manager->backupURL(), backup.encoded());
  store->clearCalls();
  EXPECT_EQ(manager->repairAfterCrash(), Outcome{});
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(manager->hasStaleBackup());
  expectPointsAtEngine(9191);
}

TEST_F(SystemProxyManagerTest, StrandedOnlyWhenNothingOfOursExplainsTheSetting) {
  EXPECT_FALSE(manager->isStranded(9191));
  store->pointAt("127.0.0.1", 9191);
  EXPECT_TRUE(manager->isStranded(9191));
  EXPECT_FALSE(manager->isStranded(9192));
  store->setValue(http, "host", "'LOCALHOST'");
  EXPECT_FALSE(manager->isStranded(9191));

  store->pointAt("127.0.0.1", 9191);
  fileio::makeDirectory(dir / "support");
  testing::writeFile(manager->backupURL(), "{}");
  EXPECT_FALSE(manager->isStranded(9191));
}

TEST_F(SystemProxyManagerTest, StrandedIsFalseWhileActive) {
  manager->apply(9191);
  std::filesystem::remove(manager->backupURL());
  EXPECT_FALSE(manager->isStranded(9191));
}

TEST_F(SystemProxyManagerTest, DisableEverywhereSwitchesOffAndDropsTheFileEvenOnFailure) {
  userProxy();
  manager->apply(9191);
  store->script({"set", proxy, "mode"}, CommandResult{1, "", "denied\n"});
  EXPECT_EQ(manager->disableEverywhere(), (Outcome{{}, {"GNOME"}}));
  EXPECT_FALSE(manager->hasStaleBackup());
  EXPECT_FALSE(manager->isActive());
}

TEST_F(SystemProxyManagerTest, NewServicesAreTakenOverOnlyWhileActive) {
  EXPECT_EQ(manager->applyToNewServices(), Outcome{});
  EXPECT_TRUE(store->calls().empty());

  // The store could not be read at apply time: active, but nothing owned or changed.
  userProxy();
  store->script({"get", http, "host"}, CommandResult{ProcessRunner::timedOutStatus, "", "slow"});
  EXPECT_EQ(manager->apply(9191), Outcome{});
  EXPECT_TRUE(manager->isActive());
  EXPECT_EQ(backupOnDisk()->services.size(), 0u);
  EXPECT_TRUE(store->setCalls().empty());

  // Once it reads again, a network change takes it over, backup first.
  store->clearScripts();
  EXPECT_EQ(manager->applyToNewServices(), (Outcome{{"GNOME"}, {}}));
  expectPointsAtEngine(9191);
  EXPECT_EQ(backupOnDisk()->services.size(), 1u);
  // Already owned: a later change does nothing.
  store->clearCalls();
  EXPECT_EQ(manager->applyToNewServices(), Outcome{});
  EXPECT_TRUE(store->setCalls().empty());

  manager->restore();
  expectUserProxy();
  EXPECT_EQ(manager->applyToNewServices(), Outcome{});
}

// The table of runner cases: what a failing tool run at each step means for the manager.
struct RunnerCase {
  const char* name;
  std::vector<std::string> failingCall;
  CommandResult result;
  Outcome applyOutcome;
  bool activeAfterApply;
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class ManagerRunnerCases : public SystemProxyManagerTest,
                           public ::testing::WithParamInterface<RunnerCase> {};

TEST_P(ManagerRunnerCases, DecidesFromEachToolRun) {
  const auto& c = GetParam();
  userProxy();
  store->script(c.failingCall, c.result);
  EXPECT_EQ(manager->apply(9191), c.applyOutcome);
  EXPECT_EQ(manager->isActive(), c.activeAfterApply);
  // Whatever happened, a restore leaves the user's settings as they were.
  manager->restore();
  expectUserProxy();
  EXPECT_FALSE(manager->isActive());
}

const std::string largeStderr = std::string(300000, 'w') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerRunnerCases,
    ::testing::Values(
        RunnerCase{"ListingExitsNonZero",
                   {"get", proxy, "mode"},
                   CommandResult{1, "", "No such schema\n"},
                   Outcome{},
                   false},
        RunnerCase{"ListingCannotStart",
                   {"get"},
                   CommandResult{-1, "", "gsettings: not found"},
                   Outcome{},
                   false},
        RunnerCase{"ReadTimesOut",
                   {"get", https, "port"},
                   CommandResult{ProcessRunner::timedOutStatus, "", "timed out"},
                   Outcome{},
                   true},
        RunnerCase{"WriteExitsNonZero",
                   {"set", http, "port"},
                   CommandResult{1, "", "The provided value is outside of the valid range\n"},
                   Outcome{{}, {"GNOME"}},
                   true},
        RunnerCase{"WriteTimesOut",
                   {"set", https, "host"},
                   CommandResult{ProcessRunner::timedOutStatus, "", "timed out"},
                   Outcome{{}, {"GNOME"}},
                   true},
        RunnerCase{"WriteWithLargeStandardErrorButExitZero",
                   {"set", http, "host"},
                   CommandResult{0, "", largeStderr},
                   Outcome{{"GNOME"}, {}},
                   true},
        RunnerCase{"WriteWithLargeStandardErrorAndNonZeroExit",
                   {"set", http, "host"},
                   CommandResult{2, "", largeStderr},
                   Outcome{{}, {"GNOME"}},
                   true},
        RunnerCase{"WriteFallsBackToMemoryBackend",
                   {"set", proxy, "mode"},
                   CommandResult{0, "", largeStderr + "Using the 'memory' GSettings backend.\n"},
                   Outcome{{}, {"GNOME"}},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The real tool on a private keyfile store, as the desktop would see it.
TEST(SystemProxyManagerWithGSettings, ApplyPointsTheDesktopAtTheEngineAndRestoreBringsBackAuto) {
  testing::DesktopSession desktop;
  testing::prepareAutoConfiguration(desktop);

  SystemProxyManager manager(desktop.supportDirectory(),
                             NetworkSetup(std::make_unique<ProcessRunner>()));
  EXPECT_EQ(manager.apply(9191), (Outcome{{"GNOME"}, {}}));
  testing::expectPointsAtLoopback(desktop, 9191);

  EXPECT_EQ(manager.restore(), (Outcome{{"GNOME"}, {}}));
  testing::expectAutoConfiguration(desktop);
  EXPECT_FALSE(manager.hasStaleBackup());
}

}  // namespace
}  // namespace wirelark
