/*
 * Holds what every flow shares: the compiled rules and script runtime, the capture store and sink,
 * the interception material and the table of live relays. `start` swaps in freshly compiled rules,
 * may load interception at once, then leaves opening the capture store (and a first-run key) to a
 * background thread whose results are kept only while the router still runs. Relays enter the
 * table through `registerAndStart` and leave it through `RelayTable::remove`. `stop` releases
 * paused messages, cancels the relays and waits a bounded grace for them before closing the
 * session. `reloadRules` swaps the rules pointer, then closes each relay whose road the new rules
 * change.
 */
#include "core/routing/flow_router.h"

#include <algorithm>

#include "core/capture/capture_sink.h"
#include "persistence/capture_store.h"
#include "persistence/record_coding.h"
#include "persistence/sql/statement.h"
#include "scripting/script_runtime.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"
#include "shared/base/text.h"
#include "shared/base/uuid.h"
#include "shared/rules/rules_store.h"

namespace wirelark {

namespace {

// A function-local static, so it is built once, on first use, even when several threads call this
// together.
const Log& routerLog() {
  static const Log log(Log::engineSubsystem, "FlowRouter");
  return log;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

FlowRouter::FlowRouter(bool supportsHTTP2, bool refusesOwnProcess)
    : FlowRouter(supportsHTTP2, refusesOwnProcess, Options{}) {}

// Without a pool from the caller the router makes one sized by `options.loopThreads` and owns it;
// a pool that is passed in is only borrowed, and `loops_` points at whichever is in use.
FlowRouter::FlowRouter(bool supportsHTTP2, bool refusesOwnProcess, Options options,
                       RelayLoopPool* loops)
    : supportsHTTP2_(supportsHTTP2),
      refusesOwnProcess_(refusesOwnProcess),
      options_(options),
      ownedLoops_(loops ? nullptr : std::make_unique<RelayLoopPool>(options.loopThreads)),
      loops_(loops ? loops : ownedLoops_.get()) {
  // An empty rule set is in place from construction, so `current()` and `rules()` called before
  // `start` see no rules rather than a null pointer.
  rulesBox_->rules = std::make_shared<const CompiledRules>();
}

FlowRouter::~FlowRouter() {
  stop();
  // The starter thread runs `backgroundStart` on this router.
  if (starter_.joinable()) {
    // The background start may hold the last reference itself.
    if (starter_.get_id() == std::this_thread::get_id()) {
      // Joining the calling thread would throw `std::system_error`, so that thread is detached and
      // finishes on its own.
      starter_.detach();
    } else {
      starter_.join();
    }
  }
}

// Returns a copy of the pointer taken under the lock: the caller keeps that rule set alive even if
// a reload swaps in another meanwhile.
std::shared_ptr<const CompiledRules> FlowRouter::RulesBox::current() const {
  std::lock_guard guard(lock);
  return rules;
}

std::shared_ptr<ScriptRuntime> FlowRouter::RulesBox::currentRuntime() const {
  std::lock_guard guard(lock);
  return runtime;
}

void FlowRouter::RelayTable::remove(const Relay* relay) {
  std::lock_guard guard(lock);
  relays.erase(relay);
  // Only the removal that empties `draining` wakes `stop`'s waits; relays absent from `draining`
  // notify nobody.
  if (draining.erase(relay) > 0 && draining.empty()) ended.notify_all();
}

void FlowRouter::start() {
  // A thread left by an earlier start is joined first, so at most one background start runs at a
  // time.
  if (starter_.joinable()) starter_.join();
  {
    std::lock_guard guard(lock_);
    // Set before anything is loaded: `loadInterception` and `backgroundStart` keep their results
    // only while `running_` is true.
    running_ = true;
  }
  breakpoints_->reopen();
  // Read and compiled before the lock: the flows' hooks only ever wait for a pointer swap.
  auto compiled = std::make_shared<const CompiledRules>(RulesStore::load());
  {
    std::lock_guard guard(rulesBox_->lock);
    rulesBox_->rules = compiled;
  }
  breakpoints_->setTimeout(compiled->document().breakpointTimeout());
  syncScriptRuntime();
  // "Listening" means decrypting: with a root already made, the interception parts are in place
  // before the listener accepts (a browser opened right after the start would otherwise have its
  // first connections relayed unread). Only a first run, which makes a new key, warms up behind
  // the listener, its TLS passed through meanwhile.
  bool interceptionLoaded = RootCA::exists() && loadInterception();
  // The thread holds only a weak reference, so a router already gone when it runs is left alone;
  // `weak_from_this` needs the router to be owned by a `shared_ptr`.
  starter_ = std::thread([weak = weak_from_this(), interceptionLoaded] {
    if (auto self = weak.lock()) self->backgroundStart(interceptionLoaded);
  });
}

void FlowRouter::backgroundStart(bool interceptionLoaded) {
  try {
    std::shared_ptr<CaptureStore> store = CaptureStore::open(CaptureStore::Role::writer);
    auto sink = std::make_shared<CaptureSink>(store, makeUUID());
    if (onCaptureBacklog) sink->setBacklogHandler(onCaptureBacklog);
    bool keep = false;
    {
      std::lock_guard guard(lock_);
      // A stop that came while the store was opening leaves `running_` false: the new sink is then
      // stopped at once instead of kept.
      if (running_) {
        keep = true;
        store_ = store;
        captureSink_ = sink;
      }
    }
    if (!keep) sink->stop();
    routerLog().info("capture store opened");
    DiagLog::log("eng", "capture store opened");
  } catch (const std::exception& error) {
    // On failure `captureSink_` stays null and the flows run without capture; interception is
    // still tried below.
    routerLog().error(std::string("capture store unavailable: ") + error.what());
  }
  if (!interceptionLoaded) loadInterception();
}

bool FlowRouter::loadInterception() {
  try {
    // May make a new root key on a first run, which is why `start` leaves that case to the
    // background thread.
    RootCA ca = RootCA::loadOrCreate();
    // The leaf key and the trust store are made once here, off the loops: a new host then costs
    // one signature.
    auto leafContexts = std::make_shared<LeafContextCache>(ca);
    auto originTLS = std::make_shared<const OriginTLSSession::Context>();
    {
      std::lock_guard guard(lock_);
      // Results built after a stop are dropped here, yet the function still returns true.
      if (running_) {
        rootCA_ = std::move(ca);
        leafContexts_ = std::move(leafContexts);
        originTLS_ = std::move(originTLS);
      }
    }
    routerLog().info("MITM leaf issuer ready");
    DiagLog::log("eng", "MITM ready");
    return true;
  } catch (const std::exception& error) {
    routerLog().error(std::string("MITM unavailable (CA not set up?): ") + error.what());
    return false;
  }
}

void FlowRouter::stop() {
  std::vector<std::shared_ptr<Relay>> taken;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<CaptureStore> store;
  {
    std::lock_guard guard(lock_);
    // A later start begins at the normal level again, with the full body cap and blocked
    // inspections admitted.
    memoryLevel_ = MemoryGuard::Level::normal;
    running_ = false;
    rootCA_.reset();
    leafContexts_.reset();
    originTLS_.reset();
    sink = std::move(captureSink_);
    captureSink_.reset();
    store = std::move(store_);
    store_.reset();
  }
  {
    std::lock_guard guard(table_->lock);
    for (auto& [key, relay] : table_->relays) {
      taken.push_back(relay);
      // Each relay is keyed in `draining` by its address; `RelayTable::remove` erases it as it
      // ends and wakes the waits below once none remain.
      table_->draining.insert(key);
    }
    table_->relays.clear();
  }
  // Paused messages are released before any relay is cancelled: each goes on unchanged, and a
  // cancel queued behind the release would end its relay before the origin answered. Breakpoints
  // met from here on hold nothing.
  breakpoints_->close();
  // `dropAll` gives the number of messages released; with none there is nothing to let through,
  // and the relays are cancelled at once.
  if (breakpoints_->dropAll() > 0) {
    // The relays run on for up to the grace, so the released messages reach their origins and
    // the answers their clients; a client that is done closes its connection, which ends the
    // relay. Only a stop with messages paused waits for that.
    std::unique_lock guard(table_->lock);
    table_->ended.wait_for(guard, options_.stopGrace, [&] { return table_->draining.empty(); });
  }
  // Cancelled only after the release, so each relay goes on sending the message it was released
  // with until its cancel arrives.
  for (auto& relay : taken) relay->cancel();
  {
    // Cancelled relays end on their loops and record their exchanges; the session closes only
    // after they did, or after the grace, whichever comes first.
    std::unique_lock guard(table_->lock);
    table_->ended.wait_for(guard, options_.stopGrace, [&] { return table_->draining.empty(); });
    if (!table_->draining.empty()) {
      routerLog().notice(std::to_string(table_->draining.size()) + " relays still running at stop");
    }
    // Relays still running after the grace are forgotten: their later `remove` erases nothing from
    // `draining` and wakes nobody.
    table_->draining.clear();
  }
  // Skipped when `stop` runs on the starter thread itself (the destructor reached from it), which
  // cannot join itself.
  if (starter_.joinable() && starter_.get_id() != std::this_thread::get_id()) starter_.join();
  if (sink) {
    sink->stop();
    // Rows of this session still in the active state are marked failed once the sink has stopped.
    failRowsLeftActive(store, sink->sessionID());
  }
  // The runtime is taken out of both holders under their locks, and shut down only after they are
  // released.
  std::shared_ptr<ScriptRuntime> runtime;
  {
    std::lock_guard guard(lock_);
    runtime = std::move(scriptRuntime_);
    scriptRuntime_.reset();
  }
  {
    std::lock_guard guard(rulesBox_->lock);
    rulesBox_->runtime.reset();
  }
  if (runtime) runtime->shutdown();
}

void FlowRouter::failRowsLeftActive(const std::shared_ptr<CaptureStore>& store,
                                    const std::string& sessionID) {
  if (!store) return;
  try {
    store->dbWriter().write([&](Connection& db) {
      // `COALESCE` keeps an end time already recorded and stamps the stop time only on rows that
      // have none.
      Statement update(db,
                       "UPDATE txn SET state = 'failed', stateDetail = ?, endedAt = "
                       "COALESCE(endedAt, ?) WHERE sessionId = ? AND state = 'active'");
      update.bind(1, stoppedDetail)
          .bind(2, RecordCoding::encodeDate(currentTime()))
          .bind(3, sessionID)
          .run();
    });
  } catch (const std::exception& error) {
    // A failed update is logged, not thrown: `stop` always completes.
    routerLog().error(std::string("could not close the session's open rows: ") + error.what());
  }
}

void FlowRouter::syncScriptRuntime() {
  bool wanted;
  std::shared_ptr<ScriptRuntime> existing;
  // Whether a runtime is wanted depends only on the rules now in the box, so this is called after
  // every swap of the rules.
  wanted = rulesBox_->current()->hasEnabledScripts();
  {
    std::lock_guard guard(lock_);
    existing = scriptRuntime_;
  }
  if (!wanted && existing) {
    {
      std::lock_guard guard(lock_);
      scriptRuntime_.reset();
    }
    {
      std::lock_guard guard(rulesBox_->lock);
      rulesBox_->runtime.reset();
    }
    existing->shutdown();
    DiagLog::log("script", "runtime released (no enabled scripts)");
  } else if (wanted && !existing) {
    auto runtime = std::make_shared<ScriptRuntime>(
        2.0, [](const std::string& line) { DiagLog::log("script", line); });
    bool kept = false;
    {
      std::lock_guard guard(lock_);
      // A runtime made while the router is stopping is not stored in either holder.
      if (running_) {
        scriptRuntime_ = runtime;
        kept = true;
      }
    }
    if (kept) {
      std::lock_guard guard(rulesBox_->lock);
      rulesBox_->runtime = runtime;
    }
    routerLog().info("script runtime ready");
    DiagLog::log("script", "runtime ready");
  }
}

void FlowRouter::reloadRules() {
  // Compiled here, once, before the lock: the flows' hooks then only compare.
  auto compiled = std::make_shared<const CompiledRules>(RulesStore::load());
  // Stays valid for the whole reload, since `compiled` holds the rules it points into.
  const CaptureRules* rules = &compiled->document();
  std::vector<std::shared_ptr<Relay>> snapshot;
  {
    std::lock_guard guard(rulesBox_->lock);
    rulesBox_->rules = compiled;
  }
  breakpoints_->setTimeout(rules->breakpointTimeout());
  {
    std::lock_guard guard(table_->lock);
    // The relays are copied out under the table lock and judged after it is released, since
    // cancelling one ends in `remove`, which takes the same lock.
    for (auto& [key, relay] : table_->relays) snapshot.push_back(relay);
  }
  syncScriptRuntime();
  // The roads `open` would now choose for a TLS flow to this host: refused, decrypted or
  // relayed blind.
  auto decryptsNow = [&](const std::string& host, const std::optional<std::string>& appID) {
    return !compiled->isBlockedByHost(host) && compiled->isHostRelevant(host) &&
           compiled->shouldDecryptSSL(
               host, appID ? std::optional<std::string_view>(*appID) : std::nullopt);
  };
  auto blocked = [compiled](const std::string& host) { return compiled->isBlockedByHost(host); };
  for (auto& relay : snapshot) {
    if (auto* tls = dynamic_cast<TLSRelay*>(relay.get())) {
      // The messages are read: a block applies to the next request through the block hook,
      // unless nothing reads requests on the connection any more.
      if (tls->decrypted && compiled->isBlockedByHost(tls->decrypted->host)) {
        tls->closeIfBlindAndBlocked(blocked);
        continue;
      }
      // What changes the road is decryption, and HTTP/2 for a host whose rules need HTTP/1.1.
      if (tls->decrypted && !decryptsNow(tls->decrypted->host, tls->decrypted->appID)) {
        DiagLog::log("rules", [&closed = tls->decrypted->host] {
          return "closing " + closed + ": no longer decrypted";
        });
        relay->cancel();
        continue;
      }
      auto host = tls->h2Host();
      // A flow with an `h2Host` that the new rules no longer allow HTTP/2 for is cancelled.
      if (host && !http2AllowedFor(*compiled, *host)) {
        DiagLog::log("h2", [&] { return "closing " + *host + ": rules now need HTTP/1.1"; });
        relay->cancel();
      }
      continue;
    }
    auto* tcp = dynamic_cast<TCPRelay*>(relay.get());
    if (!tcp) continue;
    // A tunnel relayed blind whose host would now be decrypted is cancelled, so the client's next
    // connection is decrypted.
    if (tcp->undecrypted && decryptsNow(tcp->undecrypted->host, tcp->undecrypted->appID)) {
      DiagLog::log("rules", [&closed = tcp->undecrypted->host] {
        return "closing " + closed + ": now decrypted";
      });
      relay->cancel();
      continue;
    }
    // A tunnel to a host blocked now is closed; its client's next connection is refused. Only
    // the relay's loop knows whether a tap still reads a plain connection's messages.
    if (!rules->blockList.empty() &&
        (tcp->readsProxyRequests || compiled->isBlockedByHost(tcp->displayHost))) {
      tcp->closeIfBlindAndBlocked(blocked);
    }
  }
  routerLog().info(
      "rules reloaded: block=" + std::to_string(rules->blockList.size()) +
      " allow=" + std::to_string(rules->allowList.size()) + " noCache=" +
      (rules->noCacheAll ? std::string("all") : std::to_string(rules->noCacheList.size())) +
      " mapRemote=" + std::to_string(rules->mapRemoteRules.size()) +
      " rewrite=" + std::to_string(rules->rewriteRules.size()) + " scripts=" +
      std::to_string(rules->scripts.size()) + " sslAll=" + (rules->sslProxyingAll ? "1" : "0"));
  DiagLog::log("rules", [&] {
    return "reloaded block=" + std::to_string(rules->blockList.size()) +
           " allow=" + std::to_string(rules->allowList.size()) +
           " noCacheAll=" + boolText(rules->noCacheAll) +
           " sslAll=" + boolText(rules->sslProxyingAll) +
           " ssl=" + std::to_string(rules->sslProxyingList.size());
  });
}

void FlowRouter::checkFootprint(std::uint64_t footprint) {
  // A footprint of 0 is ignored. The reason text is in whole megabytes: 314572800 bytes reads
  // "footprint 300 MB".
  if (footprint == 0) return;
  MemoryGuard::Level current = memoryLevel();
  // The next level depends on the footprint and on the current level; nothing more is done when
  // they agree.
  MemoryGuard::Level next = MemoryGuard::level(footprint, current);
  if (next == current) return;
  applyMemoryLevel(next, "footprint " + std::to_string(footprint / 1048576) + " MB");
}

void FlowRouter::applyMemoryLevel(MemoryGuard::Level level, const std::string& reason) {
  MemoryGuard::Level previous;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<LeafContextCache> leafContexts;
  {
    std::lock_guard guard(lock_);
    previous = memoryLevel_;
    memoryLevel_ = level;
    sink = captureSink_;
    leafContexts = leafContexts_;
  }
  // Two changes racing to the same level apply it only once: the one that found it unchanged
  // returns here.
  if (level == previous) return;
  // Above normal the cached leaf contexts are dropped and pending records are flushed under the
  // smaller body cap with the memory-short reason; back at normal the cap is set with no reason.
  if (level != MemoryGuard::Level::normal && leafContexts) leafContexts->clear();
  std::int64_t cap = MemoryGuard::bodyCap(level);
  if (sink) {
    std::optional<std::string> why;
    if (level != MemoryGuard::Level::normal) why = std::string(CaptureSink::memoryIsShort);
    sink->setBodyCap(cap, std::move(why));
  }
  if (level != MemoryGuard::Level::normal && sink) sink->flushNow();
  std::string line = "memory " + std::string(MemoryGuard::rawValue(previous)) + " -> " +
                     std::string(MemoryGuard::rawValue(level)) + " (" + reason + "); body cap " +
                     std::to_string(cap / 1024) + " KiB";
  if (level == MemoryGuard::Level::critical) {
    routerLog().error(line);
  } else {
    routerLog().notice(line);
  }
  DiagLog::log("mem", line);
}

bool FlowRouter::ownRequestAllowed(const std::string& host) {
  std::lock_guard guard(lock_);
  auto now = std::chrono::steady_clock::now();
  // Expired allowances are pruned on every check; hosts match case-insensitively.
  std::erase_if(ownRequestAllowance_, [&](const auto& entry) { return entry.second <= now; });
  return ownRequestAllowance_.contains(text::asciiLowercased(host));
}

bool FlowRouter::admitBlockedInspection(const std::string& host) {
  std::lock_guard guard(lock_);
  // Refused under memory pressure, or while the shared inspection counter is at 16 or above.
  if (memoryLevel_ != MemoryGuard::Level::normal) return false;
  if (blockedInspections_->load() >= 16) return false;
  auto now = std::chrono::steady_clock::now();
  std::string key = text::asciiLowercased(host);
  auto window = blockedInspectionWindows_.count(key) ? blockedInspectionWindows_[key]
                                                     : std::make_pair(now, 0);
  // Each host gets 30 admissions per window of 10 seconds: the 31st within the window is refused,
  // and the first after it starts a new window at a count of 1.
  if (now - window.first > std::chrono::seconds(10)) {
    window = {now, 0};
  } else if (window.second >= 30) {
    return false;
  }
  window.second += 1;
  // Past 256 hosts the whole map is cleared, resetting every host's window.
  if (blockedInspectionWindows_.size() > 256) blockedInspectionWindows_.clear();
  blockedInspectionWindows_[key] = window;
  blockedInspections_->fetch_add(1);
  return true;
}

void FlowRouter::setCaptureEnabled(bool enabled) {
  std::lock_guard guard(lock_);
  captureEnabled_ = enabled;
}

bool FlowRouter::captureEnabled() const {
  std::lock_guard guard(lock_);
  return captureEnabled_;
}

std::shared_ptr<CaptureSink> FlowRouter::captureSink() const {
  std::lock_guard guard(lock_);
  return captureSink_;
}

std::optional<RootCA> FlowRouter::rootCA() const {
  std::lock_guard guard(lock_);
  return rootCA_;
}

bool FlowRouter::isInterceptionReady() const {
  std::lock_guard guard(lock_);
  // Ready only once `loadInterception` has stored both the leaf cache and the origin context while
  // the router was running; `stop` clears them.
  return leafContexts_ && originTLS_;
}

MemoryGuard::Level FlowRouter::memoryLevel() const {
  std::lock_guard guard(lock_);
  return memoryLevel_;
}

std::size_t FlowRouter::relayCount() const {
  std::lock_guard guard(table_->lock);
  return table_->relays.size();
}

void FlowRouter::forgetPinned(const std::optional<std::string>& host) {
  std::lock_guard guard(pinned_->lock);
  // Tried again from nothing: the next connection is decrypted and judged afresh.
  if (!host) {
    pinned_->keys.clear();
    pinned_->accepted.clear();
    pinned_->unusedCloses.clear();
    return;
  }
  // Keys end in "|" and the lowercased host, so a suffix match removes every entry for that host.
  // With no host all three sets are emptied; the open counts are kept.
  std::string suffix = "|" + text::asciiLowercased(*host);
  auto forHost = [&](const std::string& key) { return key.ends_with(suffix); };
  std::erase_if(pinned_->keys, forHost);
  std::erase_if(pinned_->accepted, forHost);
  std::erase_if(pinned_->unusedCloses, [&](const auto& entry) { return forHost(entry.first); });
}

void FlowRouter::markPinned(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key) {
  // Through a weak pointer: once the router's pinned-host state is gone, every mark does nothing.
  if (auto hosts = pinned.lock()) {
    std::lock_guard guard(hosts->lock);
    hosts->keys.insert(key);
  }
}

void FlowRouter::markAccepted(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key) {
  if (auto hosts = pinned.lock()) {
    std::lock_guard guard(hosts->lock);
    // A mark made by connections that closed before this request arrived is lifted.
    hosts->keys.erase(key);
    hosts->unusedCloses.erase(key);
    // The accepted set is bounded by clearing it whole when it reaches `maxPairs`.
    if (hosts->accepted.size() >= PinnedHosts::maxPairs) hosts->accepted.clear();
    hosts->accepted.insert(key);
  }
}

void FlowRouter::markOpened(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key) {
  if (auto hosts = pinned.lock()) {
    std::lock_guard guard(hosts->lock);
    ++hosts->open[key];
  }
}

void FlowRouter::markEnded(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key) {
  if (auto hosts = pinned.lock()) {
    std::lock_guard guard(hosts->lock);
    auto found = hosts->open.find(key);
    // The count of open connections per key is dropped from the map when it reaches zero.
    if (found != hosts->open.end() && --found->second <= 0) hosts->open.erase(found);
  }
}

bool FlowRouter::closedUnused(const std::weak_ptr<PinnedHosts>& pinned, const std::string& key,
                              int closesForPinned) {
  auto hosts = pinned.lock();
  if (!hosts) return false;
  std::lock_guard guard(hosts->lock);
  // A key that has ever had a request accepted is never reported as pinned.
  if (hosts->accepted.contains(key)) return false;
  // The closing connection itself is still counted as open.
  auto open = hosts->open.find(key);
  // Another connection to the same key is still open, so this close proves nothing.
  if (open != hosts->open.end() && open->second > 1) return false;
  if (hosts->unusedCloses.size() >= PinnedHosts::maxPairs) hosts->unusedCloses.clear();
  int& closes = hosts->unusedCloses[key];
  // True only on the `closesForPinned`-th unused close, after which the count starts over: with a
  // threshold of 3, the first two closes return false and the third returns true.
  if (++closes < closesForPinned) return false;
  hosts->unusedCloses.erase(key);
  return true;
}

void FlowRouter::allowOwnRequest(const std::string& host) {
  std::lock_guard guard(lock_);
  // The allowance lasts 15 seconds from the latest call; a repeat call extends it.
  ownRequestAllowance_[text::asciiLowercased(host)] =
      std::chrono::steady_clock::now() + std::chrono::seconds(15);
}

std::set<std::string> FlowRouter::pinnedHosts() const {
  std::lock_guard guard(pinned_->lock);
  return pinned_->keys;
}

std::shared_ptr<const CaptureRules> FlowRouter::rules() const {
  auto compiled = rulesBox_->current();
  const CaptureRules* document = &compiled->document();
  // The aliasing constructor points at the document while sharing ownership of the compiled rules,
  // so the document outlives any reload for as long as the caller holds it.
  return std::shared_ptr<const CaptureRules>(std::move(compiled), document);
}

void FlowRouter::registerAndStart(const std::shared_ptr<Relay>& relay) {
  {
    std::lock_guard guard(table_->lock);
    // The table's strong reference keeps the relay alive until `remove` erases it.
    table_->relays[relay.get()] = relay;
  }
  relay->start();
}

}  // namespace wirelark
