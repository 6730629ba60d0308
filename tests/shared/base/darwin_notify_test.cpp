/*
 * Tests a notification service in which observers subscribe to a name and get a token, and a post
 * of that name runs each live observer's handler, whether the post comes from this process or from
 * another one. The service's state is process-wide, and posts from other processes reach it
 * through a notification folder under XDG_RUNTIME_DIR. To post from another process, the test
 * binary starts a copy of itself with an environment variable set, and the copy posts before any
 * test runs. Together the tests require that stopping or releasing a token ends its deliveries,
 * leaves no registration behind, and waits for a handler that is still running.
 */
#include "shared/base/darwin_notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "shared/base/app_constants.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// Re-executed as a child process, this binary posts one notification and leaves.
const bool childPoster = [] {
  // The variable is set only in a child started by these tests; the child posts and exits with 0
  // before the test runner starts, which is what the parent checks as its exit code.
  if (const char* name = std::getenv("WIRELARK_TEST_NOTIFY_POST")) {
    DarwinNotify::post(name);
    std::exit(0);
  }
  return false;
}();

// Generous: deliveries cross threads and processes, which a busy machine may hold up for seconds.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps wall-clock changes from stretching or cutting the wait; the condition
  // is polled every 5 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Posts `name` from another process that shares this process's notification folder.
void postFromChild(std::string_view name) {
  // The folder sits two levels below the runtime directory (runtime/Wirelark/notify, as the umask
  // test checks), so passing that directory as XDG_RUNTIME_DIR makes the child use the same
  // folder.
  auto runtimeDir = DarwinNotify::folder().parent_path().parent_path();
  testing::ChildProcess::Options options;
  options.environment = {"WIRELARK_TEST_NOTIFY_POST=" + std::string(name),
                         "XDG_RUNTIME_DIR=" + runtimeDir.string()};
  testing::ChildProcess poster({testing::ChildProcess::self()}, options);
  // A failed assertion here leaves only this helper; the caller goes on, but the failure is still
  // recorded.
  ASSERT_TRUE(poster.waitFor(60s)) << "the poster never ended";
  ASSERT_EQ(poster.exitCode(), 0) << poster.status();
}

class DarwinNotifyTest : public ::testing::Test {
 protected:
  // Unique per test so parallel test processes never hear each other.
  std::string name = "com.quorbix.proxy.test." + std::to_string(::getpid()) + "." +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(DarwinNotifyTest, PostReachesEveryObserverInThisProcessOnce) {
  std::atomic<int> first{0}, second{0}, other{0};
  // a and b share a name and must each run once; c listens on another name and must stay at zero.
  auto a = DarwinNotify::observe(name, [&] { ++first; });
  auto b = DarwinNotify::observe(name, [&] { ++second; });
  auto c = DarwinNotify::observe(name + ".other", [&] { ++other; });
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return first == 1 && second == 1; }));
  std::this_thread::sleep_for(100ms);  // a duplicate delivery would show up by now
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 0);

  // Stopping a twice must do no harm; after that, the second post must raise second from 1 to 2
  // while first stays at 1.
  DarwinNotify::stop(a);
  DarwinNotify::stop(a);  // harmless
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return second == 2; }));
  EXPECT_EQ(first, 1);
  DarwinNotify::stop(b);
  DarwinNotify::stop(c);
}

TEST_F(DarwinNotifyTest, PostFromChildProcessReachesParentObserver) {
  std::atomic<int> calls{0};
  auto token = DarwinNotify::observe(name, [&] { ++calls; });
  postFromChild(name);
  EXPECT_TRUE(waitFor([&] { return calls >= 1; }));
  DarwinNotify::stop(token);
}

TEST_F(DarwinNotifyTest, NoHandlerRunsAfterStopReturns) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  // The handler marks itself as running for 200 ms, so stop is called while a delivery is in
  // flight.
  auto token = DarwinNotify::observe(name, [&] {
    inside = true;
    std::this_thread::sleep_for(200ms);
    ++calls;
    inside = false;
  });
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  // stop must block until the running handler returns, so right after it inside is false and calls
  // is 1.
  DarwinNotify::stop(token);  // waits for the running handler
  EXPECT_FALSE(inside);
  EXPECT_EQ(calls, 1);

  // Neither a local post nor one from another process may reach the stopped token; the 300 ms
  // pause gives either of them time to arrive.
  DarwinNotify::post(name);
  postFromChild(name);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(DarwinNotifyTest, ReleasedTokenIsNeverCalled) {
  std::atomic<int> calls{0};
  auto token = DarwinNotify::observe(name, [&] { ++calls; });
  // Releasing the token without calling stop must end its deliveries; the witness's handler shows
  // that the post was delivered, so a zero count means something.
  token.reset();
  std::atomic<int> witness{0};
  auto other = DarwinNotify::observe(name, [&] { ++witness; });
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return witness == 1; }));
  EXPECT_EQ(calls, 0);
  DarwinNotify::stop(other);
}

// Screens that are closed without stopping their token release it: each such registration must
// go with its token, or every later post walks through all of them.
TEST_F(DarwinNotifyTest, ReleasedTokensLeaveNoRegistrationBehind) {
  std::atomic<int> released{0};
  // Each token is destroyed at the end of its iteration, so after 40,000 rounds no registration
  // may remain.
  for (int i = 0; i < 40000; ++i) {
    auto token = DarwinNotify::observe(name, [&] { ++released; });
  }
  EXPECT_EQ(DarwinNotify::observerCount(name), 0u);

  std::atomic<int> witness{0};
  auto kept = DarwinNotify::observe(name, [&] { ++witness; });
  auto alsoReleased = DarwinNotify::observe(name, [&] { ++released; });
  EXPECT_EQ(DarwinNotify::observerCount(name), 2u);
  alsoReleased.reset();
  EXPECT_EQ(DarwinNotify::observerCount(name), 1u);
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return witness == 1; }, 60s));
  EXPECT_EQ(released, 0);
  DarwinNotify::stop(kept);
  EXPECT_EQ(DarwinNotify::observerCount(name), 0u);
}

TEST_F(DarwinNotifyTest, TokenReleasedByAnotherHandlerDuringAPostIsNotCalled) {
  std::atomic<int> calls{0};
  DarwinNotify::TokenPtr second;
  std::mutex secondLock;
  // The test requires that second's handler never runs once first has reset it during the same
  // post; a count of 2 afterwards shows the reset also removed its registration.
  auto first = DarwinNotify::observe(name, [&] {
    std::lock_guard guard(secondLock);
    second.reset();
  });
  {
    // The lock is held while second is assigned, so the first handler cannot reset it halfway
    // through the assignment.
    std::lock_guard guard(secondLock);
    second = DarwinNotify::observe(name, [&] { ++calls; });
  }
  std::atomic<int> witness{0};
  auto third = DarwinNotify::observe(name, [&] { ++witness; });
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return witness == 1; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(DarwinNotify::observerCount(name), 2u);
  DarwinNotify::stop(first);
  DarwinNotify::stop(third);
}

TEST_F(DarwinNotifyTest, HandlerMayStopItsOwnToken) {
  std::atomic<int> calls{0};
  DarwinNotify::TokenPtr token;
  std::mutex tokenLock;
  {
    std::lock_guard guard(tokenLock);
    // The handler takes tokenLock before reading token, and the main thread holds that lock during
    // the assignment, so the handler never sees an empty token; stopping from inside its own
    // handler must not wait on itself.
    token = DarwinNotify::observe(name, [&] {
      ++calls;
      std::lock_guard guard(tokenLock);
      DarwinNotify::stop(token);
    });
  }
  DarwinNotify::post(name);
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  DarwinNotify::post(name);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 1);
}

// A user who runs with umask 000 still gets folders nobody else can enter or list.
TEST(DarwinNotifyFolders, ArePrivateWhateverTheUmask) {
  testing::TempDir runtime;
  testing::ChildProcess::Options options;
  options.environment = {"WIRELARK_TEST_NOTIFY_POST=com.quorbix.proxy.test.umask",
                         "XDG_RUNTIME_DIR=" + runtime.path().string()};
  // umask 0 applies only while the child is started and is restored at once; the child inherits
  // it, so the 0700 modes must be set by the code itself.
  mode_t previous = ::umask(0);
  testing::ChildProcess poster({testing::ChildProcess::self()}, options);
  ::umask(previous);
  ASSERT_TRUE(poster.waitFor(60s)) << "the poster never ended";
  ASSERT_EQ(poster.exitCode(), 0) << poster.status();
  for (const auto& folder : {runtime.path() / "Wirelark", runtime.path() / "Wirelark" / "notify"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST(DarwinNotifyNames, AreBundleIdentifierDotEvent) {
  EXPECT_EQ(AppConstants::Notify::transactionsDidChange, "com.quorbix.proxy.transactionsDidChange");
  EXPECT_EQ(AppConstants::Notify::configDidChange, "com.quorbix.proxy.configDidChange");
  EXPECT_EQ(AppConstants::Notify::breakpointsDidChange, "com.quorbix.proxy.breakpointsDidChange");
}

}  // namespace
}  // namespace wirelark
