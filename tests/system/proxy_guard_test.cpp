/*
 * Tests ProxyGuard by starting this test binary again as a child process, with only one child test
 * selected, on a private desktop session that the parent prepares. The parent passes the session
 * directory, an apply flag and a kill count to the child through environment variables that are
 * set only while the child starts. In the signal tests the child applies the proxy, arms the
 * guard, writes a ready marker and pauses. The parent then signals it and checks the exit status,
 * that the desktop is back to automatic configuration, and that the backup file is gone. In the
 * SIGKILL and mid-apply crash tests the child dies with no chance to clean up, and a fresh guard's
 * repairAtLaunch must restore the user's settings from the backup that was left behind.
 */
#include "system/proxy_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "desktop_session.h"
#include "fake_gsettings.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using Outcome = SystemProxyManager::Outcome;

// These variables are the only link from parent to child. The child tests skip when the variables
// are absent, so an ordinary run of the suite passes over them.
constexpr const char* childDirVariable = "WIRELARK_GUARD_CHILD_DIR";
constexpr const char* childApplyVariable = "WIRELARK_GUARD_CHILD_APPLY";
constexpr const char* childKillAfterVariable = "WIRELARK_GUARD_CHILD_KILL_AFTER";
// Parent and child must use the same port, or the parent's loopback check would not match what the
// child applied.
constexpr uint16_t enginePort = 9191;

// The process the signal tests kill: this test binary started again with only this test
// selected. It applies the proxy on the private desktop its parent prepared, arms the guard and
// waits for a signal.
TEST(ProxyGuardChild, AppliesArmsTheGuardAndWaitsForASignal) {
  const char* dir = std::getenv(childDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child process of the signal tests";
  auto manager = std::make_shared<SystemProxyManager>(
      std::filesystem::path(dir) / "support", NetworkSetup(std::make_unique<ProcessRunner>()));
  // The guard shares the manager, so a signal restores whatever this manager applied.
  ProxyGuard guard(manager);
  if (std::getenv(childApplyVariable)) {
    auto outcome = manager->apply(enginePort);
    // Exit status 90 marks a failed apply. The parent then sees the child end before the ready
    // marker appears and reports that status.
    if (outcome.applied != std::vector<std::string>{"GNOME"}) ::_exit(90);
  }
  guard.installSignalHandlers();
  // The handlers are installed twice, so the signal cases also cover a second installation.
  guard.installSignalHandlers();
  // The marker is written only after the handlers are in place, so the parent never signals a
  // child that cannot yet react.
  testing::writeFile(std::filesystem::path(dir) / "ready", "ready");
  while (true) ::pause();
}

// Runs gsettings for real and kills its own process with SIGKILL once `writes` settings have been
// written: a crash at that point of an apply, with no chance to clean up.
class DyingRunner final : public CommandRunner {
 public:
  // Counts only "set" calls. With 2 writes, the first set goes through and the second one lands
  // and then kills the process.
  explicit DyingRunner(int writes) : writesLeft_(writes) {}
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    auto result = real_.run(path, arguments);
    // The kill comes after the real run has returned, so the counted write is already on the
    // desktop when the process dies.
    if (!arguments.empty() && arguments[0] == "set" && --writesLeft_ == 0)
      ::kill(::getpid(), SIGKILL);
    return result;
  }

 private:
  ProcessRunner real_;
  int writesLeft_;
};

// The process the crash tests kill in the middle of an apply.
TEST(ProxyGuardChild, AppliesUntilKilledAfterSomeWrites) {
  const char* dir = std::getenv(childDirVariable);
  const char* writes = std::getenv(childKillAfterVariable);
  if (!dir || !writes) GTEST_SKIP() << "runs only as the child process of the crash tests";
  SystemProxyManager manager(std::filesystem::path(dir) / "support",
                             NetworkSetup(std::make_unique<DyingRunner>(std::atoi(writes))));
  manager.apply(enginePort);
  ::_exit(91);  // not reached: the apply has more writes than the test lets it make
}

// The child test process on the parent's private desktop; ended with SIGTERM (and reaped) when
// the object dies.
class Child {
 public:
  // The environment variables live only in the inner block. The child inherits them when it
  // starts, and the parent's environment is put back before the wait.
  Child(const testing::DesktopSession& desktop, bool apply) {
    {
      testing::ScopedEnv dir(childDirVariable, desktop.root().string());
      // The child applies only when it finds this variable. With apply false the variable is given
      // no value.
      testing::ScopedEnv applyFlag(childApplyVariable,
                                   apply ? std::optional<std::string>("1") : std::nullopt);
      process_.emplace(
          std::vector<std::string>{
              std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=ProxyGuardChild.AppliesArmsTheGuardAndWaitsForASignal"},
          desktop.root() / "child.log");
    }
    // Waiting happens after the environment is restored. A false result makes the tests'
    // ASSERT_TRUE(child.ready()) stop them.
    ready_ = waitForReady(desktop.root() / "ready");
  }

  bool ready() const { return ready_; }

  int killAndWait(int signalNumber) { return process_->signalAndWait(signalNumber); }

 private:
  // Polls every 10 ms for up to 60 s. It returns early as a failure, with the child's status, if
  // the child exits before writing the marker.
  bool waitForReady(const std::filesystem::path& marker) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (std::filesystem::exists(marker)) return true;
      if (!process_->running()) {
        ADD_FAILURE() << "child ended early with status " << process_->status();
        return false;
      }
    }
    return false;
  }

  // Kept as an optional so the process can be built inside the environment scope and still outlive
  // it.
  std::optional<testing::BackgroundTool> process_;
  bool ready_ = false;
};

struct SignalCase {
  const char* name;
  int signalNumber;
  int exitStatus;
};

// Makes gtest print a case by its signal name instead of its raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ProxyGuardSignal : public ::testing::TestWithParam<SignalCase> {};

// Each expected status is 128 plus the signal number: SIGTERM 15 gives 143, SIGINT 2 gives 130,
// and SIGHUP 1 gives 129.
TEST_P(ProxyGuardSignal, RestoresTheDesktopThenExitsWith128PlusTheSignal) {
  const auto& c = GetParam();
  testing::DesktopSession desktop;
  testing::prepareAutoConfiguration(desktop);
  Child child(desktop, true);
  ASSERT_TRUE(child.ready());
  testing::expectPointsAtLoopback(desktop, enginePort);

  int status = child.killAndWait(c.signalNumber);
  // The guard must catch the signal and exit normally. Dying from the signal itself fails here and
  // prints which signal it was.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
  testing::expectAutoConfiguration(desktop);
  // After a successful restore the backup is removed, so a later launch finds nothing to repair.
  EXPECT_FALSE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyGuardSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGINT", SIGINT, 130},
                                           SignalCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child skips the apply. The signal must still give exit status 130 without touching the
// desktop or writing a backup.
TEST(ProxyGuard, SignalWithNothingAppliedChangesNothingAndStillExits) {
  testing::DesktopSession desktop;
  testing::prepareAutoConfiguration(desktop);
  Child child(desktop, false);
  ASSERT_TRUE(child.ready());
  int status = child.killAndWait(SIGINT);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  testing::expectAutoConfiguration(desktop);
  EXPECT_FALSE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
}

// SIGKILL cannot be caught, so the desktop still points at the loopback and the backup file stays
// behind for the next launch.
TEST(ProxyGuard, KilledProcessLeavesTheBackupAndTheNextLaunchRepairsFromIt) {
  testing::DesktopSession desktop;
  testing::prepareAutoConfiguration(desktop);
  {
    Child child(desktop, true);
    ASSERT_TRUE(child.ready());
    int status = child.killAndWait(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
  testing::expectPointsAtLoopback(desktop, enginePort);

  auto manager = std::make_shared<SystemProxyManager>(
      desktop.supportDirectory(), NetworkSetup(std::make_unique<ProcessRunner>()));
  ProxyGuard guard(manager);
  // The first repair restores the one service from the file. The second finds no backup and
  // returns an empty outcome.
  EXPECT_EQ(guard.repairAtLaunch(), (Outcome{{"GNOME"}, {}}));
  testing::expectAutoConfiguration(desktop);
  EXPECT_FALSE(manager->hasStaleBackup());
  EXPECT_EQ(guard.repairAtLaunch(), Outcome{});
}

class ProxyGuardCrash : public ::testing::TestWithParam<int> {};

// The desktop had its proxy switched off, with a host and port kept. A process killed after
// 1 to 4 of apply's five writes leaves the mode "none" and our host in place; the next launch
// must still put the user's host back.
TEST_P(ProxyGuardCrash, NextLaunchRepairsAnApplyKilledHalfway) {
  // The parameter is how many set writes the child makes before DyingRunner kills it, from 1 to 4.
  const std::string proxy = "org.gnome.system.proxy";
  const std::string http = "org.gnome.system.proxy.http";
  const std::string https = "org.gnome.system.proxy.https";
  testing::DesktopSession desktop;
  desktop.set(proxy, "mode", "'none'");
  desktop.set(http, "host", "'proxy.corp'");
  desktop.set(http, "port", "8080");
  {
    testing::ScopedEnv dir(childDirVariable, desktop.root().string());
    testing::ScopedEnv writes(childKillAfterVariable, std::to_string(GetParam()));
    testing::BackgroundTool child(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=ProxyGuardChild.AppliesUntilKilledAfterSomeWrites"},
        desktop.root() / "child.log");
    // Polls every 10 ms for up to 60 s until the child has died.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         child.running() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(child.running());
    // The child must die from SIGKILL. An exit with status 91 would mean the apply finished
    // without reaching the kill.
    ASSERT_TRUE(WIFSIGNALED(child.status()));
    EXPECT_EQ(WTERMSIG(child.status()), SIGKILL);
  }
  // After the crash the mode is still 'none' but the HTTP host is already ours, a half-written
  // state that the repair must undo.
  EXPECT_EQ(desktop.get(proxy, "mode"), "'none'");
  EXPECT_EQ(desktop.get(http, "host"), "'127.0.0.1'");

  auto manager = std::make_shared<SystemProxyManager>(
      desktop.supportDirectory(), NetworkSetup(std::make_unique<ProcessRunner>()));
  ProxyGuard guard(manager);
  // The repair puts back the user's host and port, leaves the mode at 'none', and returns the
  // HTTPS pair to its empty host and port 0.
  EXPECT_EQ(guard.repairAtLaunch(), (Outcome{{"GNOME"}, {}}));
  EXPECT_EQ(desktop.get(proxy, "mode"), "'none'");
  EXPECT_EQ(desktop.get(http, "host"), "'proxy.corp'");
  EXPECT_EQ(desktop.get(http, "port"), "8080");
  EXPECT_EQ(desktop.get(https, "host"), "''");
  EXPECT_EQ(desktop.get(https, "port"), "0");
  EXPECT_FALSE(manager->hasStaleBackup());
}

// Never 0 or 5: the child must be killed after at least one write and before the apply's last
// write.
INSTANTIATE_TEST_SUITE_P(WritesBeforeTheKill, ProxyGuardCrash, ::testing::Values(1, 2, 3, 4));

// With no backup on disk, neither repairAtLaunch nor restoreNow runs the settings tool at all.
TEST(ProxyGuard, RepairWithoutBackupRunsNoTool) {
  testing::TempDir dir;
  auto fake = std::make_unique<testing::FakeGSettings>();
  auto* store = fake.get();
  auto manager =
      std::make_shared<SystemProxyManager>(dir / "support", NetworkSetup(std::move(fake)));
  ProxyGuard guard(manager);
  EXPECT_EQ(guard.repairAtLaunch(), Outcome{});
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(guard.restoreNow(), Outcome{});
  EXPECT_TRUE(store->calls().empty());
}

}  // namespace
}  // namespace wirelark
