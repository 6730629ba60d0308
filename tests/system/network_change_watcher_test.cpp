#include "system/network_change_watcher.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "shared/base/unique_fd.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

constexpr auto debounce = 250ms;
constexpr auto patience = 20s;  // a generous bound on a loaded machine; never a timing assertion

class Calls {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(lock_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitFor(int count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, patience, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Runs `body` on a thread of its own in a fresh, empty network namespace, so that the test's
// link changes are the only ones the watcher sees and nothing outside is disturbed. Skips where
// namespaces cannot be created.
void inPrivateNetwork(const std::function<void()>& body) {
  bool created = false;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    created = true;
    body();
  });
  worker.join();
  if (!created) GTEST_SKIP() << "no permission to create a network namespace";
}

void setLoopbackUp(bool up) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  int fd = socket.get();
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
}

TEST(NetworkChangeWatcher, StartingGivesOneCallbackAndABurstOfChangesGivesOneMore) {
  inPrivateNetwork([] {
    // The burst counts as one only while no pause inside it reaches the quiet interval: a long
    // one, so that a busy machine cannot split it.
    constexpr auto longDebounce = 2s;
    Calls calls;
    NetworkChangeWatcher watcher(longDebounce);
    watcher.start(calls.callback());
    ASSERT_TRUE(calls.waitFor(1));
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(calls.count(), 1);

    // Link and address messages, several of each, well inside one quiet interval.
    setLoopbackUp(true);
    setLoopbackUp(false);
    setLoopbackUp(true);
    ASSERT_TRUE(calls.waitFor(2));
    std::this_thread::sleep_for(longDebounce + debounce * 2);
    EXPECT_EQ(calls.count(), 2);
    watcher.stop();
  });
}

TEST(NetworkChangeWatcher, WatchesAgainAfterAStop) {
  inPrivateNetwork([] {
    Calls calls;
    NetworkChangeWatcher watcher(debounce);
    watcher.start(calls.callback());
    ASSERT_TRUE(calls.waitFor(1));
    watcher.stop();
    setLoopbackUp(true);
    std::this_thread::sleep_for(debounce * 3);
    EXPECT_EQ(calls.count(), 1);

    watcher.start(calls.callback());
    ASSERT_TRUE(calls.waitFor(2));
    setLoopbackUp(false);
    ASSERT_TRUE(calls.waitFor(3));
    watcher.stop();
  });
}

TEST(NetworkChangeWatcher, SecondStartKeepsTheFirstCallback) {
  Calls first;
  Calls second;
  NetworkChangeWatcher watcher(debounce);
  watcher.start(first.callback());
  watcher.start(second.callback());
  ASSERT_TRUE(first.waitFor(1));
  watcher.stop();
  EXPECT_EQ(second.count(), 0);
}

TEST(NetworkChangeWatcher, StopBeforeTheIntervalEndsPreventsTheCallback) {
  Calls calls;
  NetworkChangeWatcher watcher(debounce);
  watcher.start(calls.callback());
  watcher.stop();
  watcher.stop();
  std::this_thread::sleep_for(debounce * 3);
  EXPECT_EQ(calls.count(), 0);
}

TEST(NetworkChangeWatcher, DestroyingAWatchingWatcherIsClean) {
  Calls calls;
  {
    NetworkChangeWatcher watcher(1ms);
    watcher.start(calls.callback());
    calls.waitFor(1);
  }
  NetworkChangeWatcher idle(debounce);
}

}  // namespace
}  // namespace wirelark
