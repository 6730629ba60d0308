/*
 * Checks BreakpointCoordinator, which holds paused messages until they are answered. registerPause
 * records a pause in the breakpoint file and later calls its callback with a PauseResolution;
 * resolve answers one pause by id, dropAll releases every pause, and close and reopen switch
 * registration off and on. A 0 ms timeout holds a pause until it is answered, while a positive
 * timeout resumes it unchanged when it runs out. The fixture counts breakpointsDidChange
 * notifications, so tests can check whether a change was posted.
 */
#include "core/tap/breakpoint_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/documents/breakpoint_store.h"
#include "support/shared_root.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// Each record gets a fresh id, so records within one test never collide.
PendingBreakpoint record(const std::string& path) {
  PendingBreakpoint breakpoint;
  breakpoint.id = PendingBreakpoint::newID();
  breakpoint.method = "GET";
  breakpoint.host = "example.test";
  breakpoint.path = path;
  return breakpoint;
}

class BreakpointCoordinatorTest : public testing::SharedRootTest {
 protected:
  void SetUp() override {
    // Observing starts before each test body, so every post made during the test is counted.
    token_ =
        DarwinNotify::observe(AppConstants::Notify::breakpointsDidChange, [this] { ++posts_; });
  }
  void TearDown() override { DarwinNotify::stop(token_); }

  // Notifications arrive on the watcher thread (and other test processes may post the same
  // name): wait for one more, never count exactly.
  bool postedSince(int before) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms, for up to 10 s, for the count to rise above `before`.
    while (posts_ <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return posts_ > before;
  }

  std::atomic<int> posts_{0};
  DarwinNotify::TokenPtr token_;
};

TEST_F(BreakpointCoordinatorTest, AnUnansweredPauseResumesUnchangedAtItsTimeOut) {
  // A 200 ms timeout: the pause resumes with no resolve call.
  BreakpointCoordinator coordinator(200ms);
  std::promise<PauseResolution> resumed;
  auto breakpoint = record("/wait");
  coordinator.registerPause(breakpoint, [&](PauseResolution r) { resumed.set_value(r); });
  // Registering writes the record to the file at once.
  ASSERT_EQ(BreakpointStore::load().size(), 1u);
  auto answer = resumed.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  // A timed-out pause resumes with a default PauseResolution, that is, with no edit.
  EXPECT_EQ(answer.get(), PauseResolution{});
  EXPECT_TRUE(BreakpointStore::load().empty());
  EXPECT_FALSE(coordinator.resolve(breakpoint.id, PauseResolution{}))
      << "answering a pause that already timed out resumes nothing";
}

TEST_F(BreakpointCoordinatorTest, WithoutTimeOutAPauseWaitsForItsAnswer) {
  BreakpointCoordinator coordinator(0ms);
  std::optional<PauseResolution> got;
  auto breakpoint = record("/held");
  coordinator.registerPause(breakpoint, [&](PauseResolution r) { got = r; });
  // Even after 50 ms, a pause without a timeout has not run its callback.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  PauseResolution edit;
  edit.uri = "/edited";
  int before = posts_;
  // resolve returns true for a pause it holds and has run the callback by the time it returns,
  // since `got` is checked right after.
  EXPECT_TRUE(coordinator.resolve(breakpoint.id, edit));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->uri, "/edited");
  EXPECT_TRUE(BreakpointStore::load().empty());
  EXPECT_TRUE(postedSince(before));
}

TEST_F(BreakpointCoordinatorTest, DropAllReleasesEveryPauseAndEmptiesTheFile) {
  BreakpointCoordinator coordinator(0ms);
  int released = 0;
  for (int i = 0; i < 3; ++i) {
    coordinator.registerPause(record("/" + std::to_string(i)), [&](PauseResolution r) {
      // dropAll releases each pause with drop left false, so each message goes on.
      EXPECT_FALSE(r.drop);
      ++released;
    });
  }
  EXPECT_EQ(BreakpointStore::load().size(), 3u);
  // This process's posts arrive in order: once a sentinel posted after them has arrived, every
  // earlier post has too.
  std::atomic<int> sentinels = 0;
  auto sentinel = DarwinNotify::observe("wirelark.test.sentinel", [&] { ++sentinels; });
  auto awaitSentinel = [&](int count) {
    DarwinNotify::post("wirelark.test.sentinel");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sentinels < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return sentinels >= count;
  };
  // The pauses' own posts are in before counting starts (a busy machine delivers them late).
  ASSERT_TRUE(awaitSentinel(1));
  // Counted only after the first sentinel, so late posts from the three registrations are not
  // taken for dropAll's.
  int before = posts_;
  EXPECT_EQ(coordinator.dropAll(), 3u);
  EXPECT_EQ(released, 3);
  EXPECT_TRUE(BreakpointStore::load().empty());
  // The engine is stopping: nothing is posted.
  ASSERT_TRUE(awaitSentinel(2));
  // The second sentinel proves that every earlier post has arrived; an unchanged count means
  // dropAll posted nothing.
  EXPECT_EQ(posts_, before);
  DarwinNotify::stop(sentinel);
}

TEST_F(BreakpointCoordinatorTest, WhileClosedAPauseGoesOnAtOnceUnrecorded) {
  BreakpointCoordinator coordinator(0ms);
  coordinator.close();
  std::optional<PauseResolution> got;
  // While closed, the callback runs inside registerPause with the default resolution, and nothing
  // is recorded or listed.
  coordinator.registerPause(record("/late"), [&](PauseResolution r) { got = r; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, PauseResolution{});
  EXPECT_TRUE(coordinator.paused().empty());
  EXPECT_TRUE(BreakpointStore::load().empty());
  // After reopen, registering holds the pause again until dropAll releases it.
  coordinator.reopen();
  got.reset();
  coordinator.registerPause(record("/held"), [&](PauseResolution r) { got = r; });
  EXPECT_FALSE(got);
  EXPECT_EQ(coordinator.paused().size(), 1u);
  EXPECT_EQ(coordinator.dropAll(), 1u);
  EXPECT_TRUE(got);
}

TEST_F(BreakpointCoordinatorTest, ARecordLeftByAnEarlierRunIsRemovedWhenAnswered) {
  auto leftover = record("/old");
  // Saved before the coordinator exists, so the coordinator never registered this pause.
  BreakpointStore::save({leftover});
  BreakpointCoordinator coordinator(0ms);
  int before = posts_;
  // resolve returns false because no pause waits on the id, yet it still removes the record and
  // posts a change.
  EXPECT_FALSE(coordinator.resolve(leftover.id, PauseResolution{}));
  EXPECT_TRUE(BreakpointStore::load().empty());
  EXPECT_TRUE(postedSince(before));
}

TEST_F(BreakpointCoordinatorTest, PausesRegisteredAtTheSameMomentAllReachTheFile) {
  BreakpointCoordinator coordinator(0ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads register at once; finding all eight records in the file shows that concurrent
    // saves do not overwrite each other.
    threads.emplace_back([&, i] {
      coordinator.registerPause(record("/" + std::to_string(i)), [](PauseResolution) {});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(BreakpointStore::load().size(), 8u);
  // Releases the pauses, so the coordinator is destroyed with none held.
  coordinator.dropAll();
}

}  // namespace
}  // namespace wirelark
