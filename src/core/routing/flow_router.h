// Room routing/: deciding where each flow goes. The router that opens a relay per flow from its
// destination and the rules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ca/root_ca.h"
#include "core/memory/memory_guard.h"
#include "core/relays/app_side_flow.h"
#include "core/relays/relay.h"
#include "core/relays/relay_loop_pool.h"
#include "core/relays/tcp_relay.h"
#include "core/routing/flow_destination.h"
#include "core/tap/breakpoint_coordinator.h"
#include "core/tap/interception_plan.h"
#include "core/tap/remote_fetcher.h"
#include "core/tls/leaf_context_cache.h"
#include "core/tls/origin_tls_session.h"
#include "core/tls/tls_relay.h"
#include "shared/rules/capture_rules.h"
#include "shared/rules/compiled_rules.h"

namespace wirelark {

class CaptureSink;
class CaptureStore;
class FlowCapture;
class ScriptRuntime;

// The policy core of one engine: keeps what outlives a single flow (the rules, the capture sink,
// the root CA, the pinned hosts, the memory level, the own-request allowance, the relay table and
// the event loops) and decides, once per flow, what the proxy does with it (`open`).
//
// One lock guards all of it; it is held only to copy or change fields, never while a relay starts,
// a row is written or a file is read. Rules are kept as an immutable shared document, compiled
// once when they load, so the per-message hooks take a snapshot by copying a pointer and ask
// patterns that are already read.
class FlowRouter : public std::enable_shared_from_this<FlowRouter> {
 public:
  struct Options {
    // On stop, relays get this long to end and record their exchanges before the capture
    // session closes; rows still active then are recorded as failed.
    std::chrono::milliseconds stopGrace{3000};
    // 0: the machine's share (RelayLoopPool::threadCountFor).
    std::size_t loopThreads = 0;
    TCPRelay::Options relay;
    TLSRelay::Options tls;
  };

  static constexpr std::string_view stoppedDetail = "engine stopped before the exchange ended";

  FlowRouter(bool supportsHTTP2, bool refusesOwnProcess);
  // `loops`, when given, must outlive the router (the engine owns its pool and destroys it last,
  // on its own thread); without it the router runs a pool of its own.
  FlowRouter(bool supportsHTTP2, bool refusesOwnProcess, Options options,
             RelayLoopPool* loops = nullptr);
  ~FlowRouter();
  FlowRouter(const FlowRouter&) = delete;
  FlowRouter& operator=(const FlowRouter&) = delete;

  // Loads the rules now; opens the capture store and loads the root CA in the background.
  void start();
  // Cancels the relays (waiting up to the stop grace for them), stops the capture sink, ends the
  // session and shuts the script runtime down.
  void stop();
  // Loads the rules again and cancels the relays that the new rules would route differently:
  // TLS tunnels to hosts now decrypted or now blocked, decrypted flows to hosts no longer
  // decrypted, HTTP/2 sessions to hosts whose rules now need HTTP/1.1. Relays that read the
  // messages stay: their hooks ask the new rules at the next message.
  void reloadRules();

  // Decides what happens to one flow and starts its relay. Never resumes the flow.
  void open(std::shared_ptr<AppSideFlow> flow, FlowDestination destination);
  // Answers a portal request of a listener connection.
  void servePortal(std::shared_ptr<AppSideFlow> flow, RootCA ca);

  void checkFootprint(std::uint64_t footprint);
  void applyMemoryLevel(MemoryGuard::Level level, const std::string& reason);

  // --- for the engine facade (each under the lock) ---
  void setCaptureEnabled(bool enabled);
  bool captureEnabled() const;
  std::shared_ptr<CaptureSink> captureSink() const;
  std::optional<RootCA> rootCA() const;
  bool isInterceptionReady() const;
  MemoryGuard::Level memoryLevel() const;
  std::size_t relayCount() const;
  // Answer bytes that went from origin to client through a kernel pipe, counted as relays end.
  std::uint64_t splicedBytes() const { return splicedBytes_->load(); }
  void forgetPinned(const std::optional<std::string>& host);
  void allowOwnRequest(const std::string& host);
  std::set<std::string> pinnedHosts() const;
  std::shared_ptr<const CaptureRules> rules() const;
  // The paused messages of this router's flows (answers come through the engine facade).
  BreakpointCoordinator& breakpoints() { return *breakpoints_; }
  // Runs on the capture sink's thread when its backlog level changes; set before start().
  std::function<void(MemoryGuard::Level)> onCaptureBacklog;

  RelayLoopPool& loops() { return *loops_; }
  bool supportsHTTP2() const { return supportsHTTP2_; }
  bool refusesOwnProcess() const { return refusesOwnProcess_; }

  // Why a flow gets the plan it gets (public for tests): the three plans of one flow. The hooks
  // keep `rules` as the flow's snapshot for when the router is gone.
  InterceptionPlan fullPlan(std::shared_ptr<const CompiledRules> rules,
                            const std::string& displayHost, const std::string& scheme,
                            std::uint16_t port);
  InterceptionPlan filterOnlyPlan(std::shared_ptr<const CompiledRules> rules,
                                  const std::string& displayHost);
  // Whether a host may be relayed as HTTP/2 under these rules: no rule that needs the messages
  // held or paced (map local, map remote, rewrite, script, breakpoint, throttling) can apply.
  static bool http2AllowedFor(const CompiledRules& rules, const std::string& host);
  static InterceptionPlan passThroughPlan(const CompiledRules& rules,
                                          const std::string& displayHost);
  // The same for a document not yet compiled.
  InterceptionPlan fullPlan(const CaptureRules& rules, const std::string& displayHost,
                            const std::string& scheme, std::uint16_t port);
  static InterceptionPlan passThroughPlan(const CaptureRules& rules,
                                          const std::string& displayHost);

  // Answers under the lock (private in spirit; public for tests of their windows).
  bool ownRequestAllowed(const std::string& host);
  bool admitBlockedInspection(const std::string& host);

 private:
  struct Snapshot {
    std::shared_ptr<CaptureSink> sink;
    bool captureEnabled = true;
    std::shared_ptr<const CompiledRules> rules;
    std::set<std::string> pinnedHosts;
    bool interceptionReady = false;
    std::shared_ptr<LeafContextCache> leafContexts;
    std::shared_ptr<const OriginTLSSession::Context> originTLS;
  };

  // The capture store, and the interception parts unless start() made them already.
  void backgroundStart(bool interceptionLoaded);
  // The root, its leaf contexts and the origins' trust store; true when they are in place.
  bool loadInterception();
  void syncScriptRuntime();
  void registerAndStart(const std::shared_ptr<Relay>& relay);
  asio::io_context& loopFor(const AppSideFlow& flow);
  std::function<void(TCPRelay&)> removeCallback();
  void writeRow(const std::shared_ptr<CaptureSink>& sink, const FlowDestination& destination,
                const std::string& scheme, const std::string& method, const std::string& path,
                Transaction::State state, std::optional<std::string> detail,
                std::optional<std::string> note);
  void failRowsLeftActive(const std::shared_ptr<CaptureStore>& store, const std::string& sessionID);
  // What the loops reach: relays' completions and the plans' hooks run on loop threads, where
  // the router's last reference must never drop (its destructor joins those very threads). So
  // they hold these two small shared parts weakly, never the router.
  struct RelayTable {
    std::mutex lock;
    std::condition_variable ended;
    std::unordered_map<const Relay*, std::shared_ptr<Relay>> relays;
    // Relays cancelled by stop() that have not ended yet.
    std::unordered_set<const Relay*> draining;
    void remove(const Relay* relay);
  };
  // The hosts whose clients rejected our certificate ("appID|host"): relays report them from the
  // loops, and the evidence a pair gives until then.
  //
  // A client refusing our certificate with an alert has given its verdict: pinned at once. A
  // connection closed without a request after our certificate reached it is weaker evidence:
  // browsers preconnect and drop the spare connections they did not need, right after the
  // handshake, as a client checking its pin after the handshake does. Such a close counts
  // against the pair only when the client has never sent a request to the host over our
  // certificate (`accepted`) and had no other connection to it open at that moment (a browser's
  // spare is closed while its sibling carries the page); `unusedClosesForPinned` such closes in
  // a row, with no request in between, make the pair pinned. A pinning client closes every
  // connection that way, so it is still found on its next connection.
  struct PinnedHosts {
    // A client naming ever new hosts cannot grow the tables without end; when full they are
    // forgotten, which only starts the evidence anew.
    static constexpr std::size_t maxPairs = 4096;
    mutable std::mutex lock;
    std::set<std::string> keys;
    std::set<std::string> accepted;
    // Decrypting connections open right now, and unused closes so far, per pair.
    std::unordered_map<std::string, int> open;
    std::unordered_map<std::string, int> unusedCloses;
  };
  static void markPinned(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key);
  static void markAccepted(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key);
  static void markOpened(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key);
  static void markEnded(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key);
  // Counts one unused close of a connection still open; true when it makes the pair pinned.
  static bool closedUnused(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key,
                           int closesForPinned);
  void openDecrypted(const std::shared_ptr<AppSideFlow>& flow, const FlowDestination& destination,
                     const Snapshot& snap, InterceptionPlan plan, std::uint64_t flowID,
                     const std::optional<std::string>& appID);
  bool answerBlockedInsideTLS(const std::shared_ptr<AppSideFlow>& flow,
                              const FlowDestination& destination, const Snapshot& snap,
                              bool decrypt, bool pinned, const std::optional<std::string>& appID);
  struct RulesBox {
    mutable std::mutex lock;
    std::shared_ptr<const CompiledRules> rules;
    std::shared_ptr<ScriptRuntime> runtime;
    std::shared_ptr<const CompiledRules> current() const;
    std::shared_ptr<ScriptRuntime> currentRuntime() const;
  };
  // The router's current rules, or the flow's snapshot once the router is gone.
  static std::shared_ptr<const CompiledRules> liveRules(
      const std::weak_ptr<RulesBox>& box, const std::shared_ptr<const CompiledRules>& snapshot);

  const bool supportsHTTP2_;
  const bool refusesOwnProcess_;
  const Options options_;
  std::unique_ptr<RelayLoopPool> ownedLoops_;
  RelayLoopPool* loops_;

  const std::shared_ptr<RelayTable> table_ = std::make_shared<RelayTable>();
  const std::shared_ptr<RulesBox> rulesBox_ = std::make_shared<RulesBox>();
  const std::shared_ptr<PinnedHosts> pinned_ = std::make_shared<PinnedHosts>();
  // Blocked hosts answered inside TLS right now; responders lower it from their loops.
  const std::shared_ptr<std::atomic<int>> blockedInspections_ =
      std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<std::atomic<std::uint64_t>> splicedBytes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Held by the plans' hooks weakly, like the two above.
  const std::shared_ptr<BreakpointCoordinator> breakpoints_ =
      std::make_shared<BreakpointCoordinator>();
  const std::shared_ptr<RemoteFetcher> fetcher_ = std::make_shared<RemoteFetcher>();

  mutable std::mutex lock_;
  bool running_ = false;
  std::shared_ptr<CaptureStore> store_;
  std::shared_ptr<CaptureSink> captureSink_;
  bool captureEnabled_ = true;
  std::optional<RootCA> rootCA_;
  std::shared_ptr<LeafContextCache> leafContexts_;
  std::shared_ptr<const OriginTLSSession::Context> originTLS_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, int>>
      blockedInspectionWindows_;
  std::shared_ptr<ScriptRuntime> scriptRuntime_;
  MemoryGuard::Level memoryLevel_ = MemoryGuard::Level::normal;
  std::map<std::string, std::chrono::steady_clock::time_point> ownRequestAllowance_;
  std::uint64_t nextFlowID_ = 0;
  std::thread starter_;
};

}  // namespace wirelark
