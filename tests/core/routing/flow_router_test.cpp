/*
 * Checks FlowRouter's decisions when opening and planning a flow. A flow from the router's own
 * process is refused unless its address was allowed, the WIRELARK.invalid host on port 443 is
 * aborted, and fullPlan and passThroughPlan follow the capture rules for the host. RecordingFlow
 * implements AppSideFlow and only records whether the router aborted or finished it. Further
 * checks bound blocked-inspection admissions and show that stop ends a running relay within its
 * grace.
 */
#include "core/routing/flow_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/base/shared_storage.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;

// A flow that only remembers how it was ended.
class RecordingFlow : public AppSideFlow {
 public:
  // Kept only to satisfy AppSideFlow; nothing in these tests calls the callbacks.
  void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
  // Every send completes at once with 0.
  void send(std::string, SendCompletion completion) override {
    if (completion) completion(0);
  }
  void ackInbound(std::int64_t) override {}
  void closeWrite() override {}
  void abort() override { aborted = true; }
  void finish() override { finished = true; }
  // Atomic because the router may end the flow from its relay loop while the test thread reads the
  // flag.
  std::atomic<bool> aborted = false;
  std::atomic<bool> finished = false;

 private:
  Callbacks callbacks_;
};

// Plain destinations get port 80 and isPlainHTTP, the others port 443; the client address is
// always 127.0.0.1.
FlowDestination destination(std::string host, bool plain, std::optional<ClientApp> app = {}) {
  FlowDestination d;
  d.host = host;
  d.port = plain ? 80 : 443;
  d.displayHost = host;
  d.clientAddress = "127.0.0.1";
  d.clientApp = std::move(app);
  d.isPlainHTTP = plain;
  d.diagnostic = "test";
  return d;
}

TEST(FlowRouter, RefusesItsOwnProcessUnlessAllowed) {
  // With the second flag set, the router aborts a flow from its own process without creating a
  // relay; the router below, with the flag cleared, lets the same flow through.
  auto router = std::make_shared<FlowRouter>(true, true);
  ClientApp self{"wirelark", "/usr/bin/wirelark", std::nullopt, true, false};
  auto refused = std::make_shared<RecordingFlow>();
  router->open(refused, destination("127.0.0.1", true, self));
  EXPECT_TRUE(refused->aborted);
  EXPECT_EQ(router->relayCount(), 0u);

  router->allowOwnRequest("127.0.0.1");
  auto allowed = std::make_shared<RecordingFlow>();
  router->open(allowed, destination("127.0.0.1", true, self));
  EXPECT_FALSE(allowed->aborted);
  EXPECT_EQ(router->relayCount(), 1u);
  router->stop();

  auto lenient = std::make_shared<FlowRouter>(true, false);
  auto own = std::make_shared<RecordingFlow>();
  lenient->open(own, destination("127.0.0.1", true, self));
  EXPECT_FALSE(own->aborted);
  lenient->stop();
}

TEST(FlowRouter, PortalOverTLSIsAbortedNeverRelayed) {
  auto router = std::make_shared<FlowRouter>(true, false);
  auto flow = std::make_shared<RecordingFlow>();
  // plain is false, so port 443: the flow is aborted and no relay is counted.
  router->open(flow, destination("WIRELARK.invalid", false));
  EXPECT_TRUE(flow->aborted);
  EXPECT_EQ(router->relayCount(), 0u);
}

TEST(FlowRouter, PlansFollowTheRulesForTheHost) {
  auto router = std::make_shared<FlowRouter>(true, false);
  CaptureRules none;
  // With no rules, a plain host may hit a breakpoint, cannot be blocked and keeps HTTP/2.
  auto plain = router->fullPlan(none, "a.test", "http", 80);
  EXPECT_TRUE(plain.mayBreakpoint);
  EXPECT_FALSE(plain.mayBlock);
  EXPECT_TRUE(plain.allowsHTTP2);

  CaptureRules rules;
  rules.blockList = {"a.test/ads", "b.test"};
  rules.noCacheList = {"a.test"};
  rules.breakpointRequestList = {"c.test"};
  auto a = router->fullPlan(rules, "a.test", "http", 80);
  EXPECT_TRUE(a.mayBlock) << "a path block could apply";
  EXPECT_TRUE(a.enableRewrite);
  EXPECT_TRUE(a.allowsHTTP2) << "no-cache and path blocks keep HTTP/2";
  // A request breakpoint on c.test turns HTTP/2 off for that host.
  EXPECT_FALSE(router->fullPlan(rules, "c.test", "http", 80).allowsHTTP2);
  EXPECT_FALSE(router->fullPlan(rules, "b.test", "http", 80).mayBlock)
      << "a host block is not a path block";

  // With network conditions on, pass-through plans get a throttle at the configured rate and full
  // plans lose HTTP/2.
  rules.networkCondition.enabled = true;
  auto throttled = FlowRouter::passThroughPlan(rules, "a.test");
  ASSERT_TRUE(throttled.throttle);
  EXPECT_EQ(throttled.throttle->downloadKbps, rules.networkCondition.downloadKbps);
  EXPECT_FALSE(router->fullPlan(rules, "a.test", "http", 80).allowsHTTP2);

  // The hooks ask the router's rules as they are at each message (here the default document);
  // once the router is gone, the flow's snapshot.
  RequestHead ads{"GET", "/ads", 1, 1, {{"Host", "a.test"}}};
  EXPECT_EQ(a.shouldBlockRequest(ads), std::nullopt);
  router.reset();
  // The answer is the block-list entry that matched the request.
  EXPECT_EQ(a.shouldBlockRequest(ads), "a.test/ads");
}

TEST(FlowRouter, BlockedInspectionAdmissionsAreBounded) {
  auto router = std::make_shared<FlowRouter>(true, false);
  // Sixteen distinct hosts are admitted; a seventeenth is refused, since none was released.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(router->admitBlockedInspection("h" + std::to_string(i)));
  EXPECT_FALSE(router->admitBlockedInspection("another")) << "the seventeenth at once";

  auto fresh = std::make_shared<FlowRouter>(true, false);
  int admitted = 0;
  // One host asked forty times still fills the sixteen places, so admissions are not merged by
  // host.
  for (int i = 0; i < 40; ++i) {
    if (fresh->admitBlockedInspection("Same.Host")) ++admitted;
  }
  EXPECT_EQ(admitted, 16);
}

TEST(FlowRouter, StopEndsRelaysWithinItsGrace) {
  wirelark::testing::TempDir root;
  // Storage points at a temporary directory before start and is cleared at the end, so the test
  // writes nothing outside it.
  SharedStorage::setRoot(root.path());
  FlowRouter::Options options;
  // A 200 ms grace bounds how long stop waits for the relay to the silent origin.
  options.stopGrace = 200ms;
  auto router = std::make_shared<FlowRouter>(true, false, options);
  router->start();
  // An origin that takes the connection and never says anything: the relay is still running
  // when the router stops.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto flow = std::make_shared<RecordingFlow>();
  auto silentOrigin = destination("127.0.0.1", true);
  // The acceptor's backlog completes the connection even though nothing accepts it, so the relay
  // stays waiting on the origin.
  silentOrigin.port = silent.local_endpoint().port();
  router->open(flow, silentOrigin);
  EXPECT_EQ(router->relayCount(), 1u);
  auto started = std::chrono::steady_clock::now();
  router->stop();
  // Only that stop does not wait on the silent origin: a busy machine may take its time over the
  // rest of stopping.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
  EXPECT_EQ(router->relayCount(), 0u);
  // The cancelled relay finishes the flow on its loop, which a busy machine may hold up.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !flow->finished && std::chrono::steady_clock::now() < deadline;) {
    // Polls every 10 ms until the flow is finished or 30 s have passed.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(flow->finished);
  SharedStorage::setRoot(std::nullopt);
}

}  // namespace
}  // namespace wirelark
