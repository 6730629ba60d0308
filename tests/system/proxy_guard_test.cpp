#include "system/proxy_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop_session.h"
#include "fake_gsettings.h"

extern char** environ;

namespace wirelark {
namespace {

using namespace std::chrono_literals;
using Outcome = SystemProxyManager::Outcome;

const std::string proxy = "org.gnome.system.proxy";
const std::string http = "org.gnome.system.proxy.http";
const std::string https = "org.gnome.system.proxy.https";

constexpr const char* childDirVariable = "WIRELARK_GUARD_CHILD_DIR";
constexpr const char* childApplyVariable = "WIRELARK_GUARD_CHILD_APPLY";
constexpr uint16_t enginePort = 9191;

// The process the signal tests kill: this test binary started again with only this test
// selected. It applies the proxy on the private desktop its parent prepared, arms the guard and
// waits for a signal.
TEST(ProxyGuardChild, AppliesArmsTheGuardAndWaitsForASignal) {
  const char* dir = std::getenv(childDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child process of the signal tests";
  auto manager = std::make_shared<SystemProxyManager>(
      std::filesystem::path(dir) / "support", NetworkSetup(std::make_unique<ProcessRunner>()));
  ProxyGuard guard(manager);
  if (std::getenv(childApplyVariable)) {
    auto outcome = manager->apply(enginePort);
    if (outcome.applied != std::vector<std::string>{"GNOME"}) ::_exit(90);
  }
  guard.installSignalHandlers();
  guard.installSignalHandlers();
  testing::writeFile(std::filesystem::path(dir) / "ready", "ready");
  while (true) ::pause();
}

class Child {
 public:
  Child(const testing::DesktopSession& desktop, bool apply) {
    testing::ScopedEnv dir(childDirVariable, desktop.root().string());
    testing::ScopedEnv applyFlag(childApplyVariable,
                                 apply ? std::optional<std::string>("1") : std::nullopt);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ProxyGuardChild.AppliesArmsTheGuardAndWaitsForASignal";
    std::string log = (desktop.root() / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* argv[] = {self.data(), filter.data(), nullptr};
    int rc = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    ready_ = waitForReady(desktop.root() / "ready");
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }

  int killAndWait(int signalNumber) {
    ::kill(pid_, signalNumber);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  bool waitForReady(const std::filesystem::path& marker) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (std::filesystem::exists(marker)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        ADD_FAILURE() << "child ended early with status " << status;
        return false;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ready_ = false;
};

// The user's own settings before capture: automatic configuration from a PAC file.
void prepareAutoConfiguration(const testing::DesktopSession& desktop) {
  desktop.set(proxy, "mode", "'auto'");
  desktop.set(proxy, "autoconfig-url", "'http://wpad.corp/wpad.dat'");
  desktop.set(http, "host", "'proxy.corp'");
  desktop.set(http, "port", "3128");
}

void expectAutoConfiguration(const testing::DesktopSession& desktop) {
  EXPECT_EQ(desktop.get(proxy, "mode"), "'auto'");
  EXPECT_EQ(desktop.get(proxy, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
  EXPECT_EQ(desktop.get(http, "host"), "'proxy.corp'");
  EXPECT_EQ(desktop.get(http, "port"), "3128");
  EXPECT_EQ(desktop.get(https, "host"), "''");
  EXPECT_EQ(desktop.get(https, "port"), "0");
}

void expectPointsAtEngine(const testing::DesktopSession& desktop) {
  EXPECT_EQ(desktop.get(proxy, "mode"), "'manual'");
  EXPECT_EQ(desktop.get(http, "host"), "'127.0.0.1'");
  EXPECT_EQ(desktop.get(http, "port"), "9191");
  EXPECT_EQ(desktop.get(https, "host"), "'127.0.0.1'");
  EXPECT_EQ(desktop.get(https, "port"), "9191");
}

struct SignalCase {
  const char* name;
  int signalNumber;
  int exitStatus;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ProxyGuardSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ProxyGuardSignal, RestoresTheDesktopThenExitsWith128PlusTheSignal) {
  const auto& c = GetParam();
  testing::DesktopSession desktop;
  prepareAutoConfiguration(desktop);
  Child child(desktop, true);
  ASSERT_TRUE(child.ready());
  expectPointsAtEngine(desktop);

  int status = child.killAndWait(c.signalNumber);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
  expectAutoConfiguration(desktop);
  EXPECT_FALSE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyGuardSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGINT", SIGINT, 130},
                                           SignalCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyGuard, SignalWithNothingAppliedChangesNothingAndStillExits) {
  testing::DesktopSession desktop;
  prepareAutoConfiguration(desktop);
  Child child(desktop, false);
  ASSERT_TRUE(child.ready());
  int status = child.killAndWait(SIGINT);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  expectAutoConfiguration(desktop);
  EXPECT_FALSE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
}

TEST(ProxyGuard, KilledProcessLeavesTheBackupAndTheNextLaunchRepairsFromIt) {
  testing::DesktopSession desktop;
  prepareAutoConfiguration(desktop);
  {
    Child child(desktop, true);
    ASSERT_TRUE(child.ready());
    int status = child.killAndWait(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE(std::filesystem::exists(desktop.supportDirectory() / "proxy-backup.json"));
  expectPointsAtEngine(desktop);

  auto manager = std::make_shared<SystemProxyManager>(
      desktop.supportDirectory(), NetworkSetup(std::make_unique<ProcessRunner>()));
  ProxyGuard guard(manager);
  EXPECT_EQ(guard.repairAtLaunch(), (Outcome{{"GNOME"}, {}}));
  expectAutoConfiguration(desktop);
  EXPECT_FALSE(manager->hasStaleBackup());
  EXPECT_EQ(guard.repairAtLaunch(), Outcome{});
}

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
