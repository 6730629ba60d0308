// The per-flow decision of the flow router: which road a flow takes, its plan and its records.

#include "ca/cert_portal.h"
#include "core/attribution/own_trust_store.h"
#include "core/capture/capture_sink.h"
#include "core/capture/flow_capture.h"
#include "core/relays/local_http_responder.h"
#include "core/routing/flow_router.h"
#include "core/tap/rule_transforms.h"
#include "core/tls/blocked_tls_responder.h"
#include "shared/base/app_constants.h"
#include "shared/base/base64.h"
#include "shared/base/diag_log.h"
#include "shared/base/limits.h"
#include "shared/base/log.h"
#include "shared/base/text.h"
#include "shared/base/uuid.h"

namespace wirelark {

namespace {

// Built on first use and kept for the whole process, so the hooks and fetch callbacks below can
// log from loop threads without holding the router.
const Log& routerLog() {
  static const Log log(Log::engineSubsystem, "FlowRouter");
  return log;
}

// Renders plan flags for the deferred diagnostic line that open writes.
std::string boolText(bool value) { return value ? "true" : "false"; }

// A host as a Host header names it: with ":" and the port unless the port is the scheme's default
// (80 for plain HTTP, 443 for TLS); an IPv6 literal in brackets.
std::string hostWithPort(std::string_view host, std::uint16_t port, bool plainHTTP) {
  // Example: host "::1", port 8080, plain HTTP gives "[::1]:8080"; host "example.com", port 443,
  // TLS gives "example.com"; port 0 never gets a suffix.
  std::string text(host);
  // A host holding a colon and not already bracketed is taken as an IPv6 literal; the brackets
  // keep the appended port from reading as part of the address.
  if (text.find(':') != std::string::npos && !text.starts_with('[')) text = "[" + text + "]";
  if (port == 0 || port == (plainHTTP ? 80 : 443)) return text;
  return text + ":" + std::to_string(port);
}

// The host rows of the flow are recorded under when no request names it (tunnels, refused and
// failed connections): with its port, so they group and read like the decrypted rows of the same
// origin, whose host comes from the client's Host header.
std::string recordedHost(const FlowDestination& destination) {
  // Uses the flow's display host and port, so a tunnel to example.com:8443 is recorded as
  // "example.com:8443" and one to port 443 as plain "example.com".
  return hostWithPort(destination.displayHost, destination.port, destination.isPlainHTTP);
}

// A client with a certificate store of its own (curl, python, node...) refuses our certificate
// until it is given our root. That refusal is not pinning: the host stays decrypted for it.
bool hasOwnTrustStore(const FlowDestination& destination) {
  // A flow with no client app never counts as having its own store, so its refusals are treated as
  // pinning.
  const auto& app = destination.clientApp;
  return app && OwnTrustStore::clientOf(app->id, app->name).has_value();
}

// The host a request names: its first Host header, else the flow's display host.
std::string requestHost(const RequestHead& head, const std::string& displayHost) {
  // The header name matches case-insensitively and the first match wins; its value is returned as
  // sent, port included when the client wrote one.
  for (const auto& header : head.headers) {
    if (text::asciiEqualsIgnoringCase(header.name, "host")) return header.value;
  }
  return displayHost;
}

// The request pairs the breakpoint hooks of one flow share: responses are tested against the
// request they answer.
struct BreakpointRequestTracker {
  // One request as the breakpoint hooks remember it, enough to describe the response that answers
  // it.
  struct Item {
    std::string host, path, method;
  };
  // Requests seen on the flow, oldest first; each response takes the front one, so pairing assumes
  // answers come in request order.
  std::deque<Item> items;
  // The request the latest response answers, or empty when no request was waiting;
  // onResponsePaused reads it to fill its record.
  std::optional<Item> current;
};

}  // namespace

// While the router's rules box is alive its current rules answer, so a reload reaches flows
// already open; after that the rules captured when the flow opened answer.
std::shared_ptr<const CompiledRules> FlowRouter::liveRules(
    const std::weak_ptr<RulesBox>& box, const std::shared_ptr<const CompiledRules>& snapshot) {
  if (auto rules = box.lock()) return rules->current();
  return snapshot;
}

// Every test must pass: the document's HTTP/2 switch on, and no map local, map remote, rewrite,
// script, breakpoint or network condition that may touch this host; one matching rule sends just
// that host to HTTP/1.1.
bool FlowRouter::http2AllowedFor(const CompiledRules& rules, const std::string& host) {
  return rules.document().http2Enabled && !rules.hostMayMapLocal(host) &&
         !rules.hostMayMapRemote(host) && !rules.hostMayRewrite(host) &&
         !rules.hostMayScript(host) && !rules.hostMayBreakpoint(host) &&
         !rules.networkConditionApplies(host);
}

// Carries only throttling; every other field keeps its default, so a blind tunnel still obeys the
// network condition while nothing reads its messages.
InterceptionPlan FlowRouter::passThroughPlan(const CompiledRules& rules,
                                             const std::string& displayHost) {
  InterceptionPlan plan;
  if (rules.networkConditionApplies(displayHost)) {
    const NetworkCondition& condition = rules.document().networkCondition;
    // The three throttle values are copied out of the rules, so the plan keeps no reference to the
    // rules it came from.
    plan.throttle =
        ThrottleSettings{condition.downloadKbps, condition.uploadKbps, condition.latencyMs};
  }
  return plan;
}

InterceptionPlan FlowRouter::passThroughPlan(const CaptureRules& rules,
                                             const std::string& displayHost) {
  // The compiled rules are a temporary; that is enough because the returned plan holds only copied
  // throttle values.
  return passThroughPlan(CompiledRules(rules), displayHost);
}

InterceptionPlan FlowRouter::fullPlan(const CaptureRules& rules, const std::string& displayHost,
                                      const std::string& scheme, std::uint16_t port) {
  // Compiled into a shared pointer because the hooks of a full plan capture the snapshot and may
  // outlive this call.
  return fullPlan(std::make_shared<const CompiledRules>(rules), displayHost, scheme, port);
}

InterceptionPlan FlowRouter::filterOnlyPlan(std::shared_ptr<const CompiledRules> snapshot,
                                            const std::string& displayHost) {
  const CompiledRules& rules = *snapshot;
  InterceptionPlan plan = passThroughPlan(rules, displayHost);
  // mayBlock is a host-level hint fixed at open; the hook below still decides each request against
  // the live rules.
  plan.mayBlock = rules.hostMayHavePathBlock(displayHost);
  // Held weakly so the hook never keeps the rules box alive; once it is gone the snapshot answers
  // instead.
  std::weak_ptr<RulesBox> router = rulesBox_;
  plan.shouldBlockRequest = [router, snapshot, displayHost](const RequestHead& head) {
    auto live = liveRules(router, snapshot);
    // Path blocks are judged against the request's own Host header, falling back to the display
    // host.
    std::string host = requestHost(head, displayHost);
    return live->blockedRequest(host, head.target);
  };
  return plan;
}

InterceptionPlan FlowRouter::fullPlan(std::shared_ptr<const CompiledRules> snapshot,
                                      const std::string& displayHost, const std::string& scheme,
                                      std::uint16_t port) {
  const CompiledRules& rules = *snapshot;
  // Starts from the filter-only plan, so throttling and path blocking come first and the
  // decrypting hooks are added on top.
  InterceptionPlan plan = filterOnlyPlan(snapshot, displayHost);
  const std::string& host = displayHost;
  plan.enableRewrite = rules.hostMayNeedNoCache(host);
  plan.mayMapLocal = rules.hostMayMapLocal(host);
  // Set for every host, so the pause hooks are always consulted; whether a message actually pauses
  // is decided per message by the live rules.
  plan.mayBreakpoint = true;
  plan.mayMapRemote = rules.hostMayMapRemote(host);
  plan.mayTransform = rules.hostMayRewrite(host) || rules.hostMayScript(host);
  // Needs both the engine's HTTP/2 support and rules that leave this host's messages unheld.
  plan.allowsHTTP2 = supportsHTTP2_ && http2AllowedFor(rules, host);

  std::weak_ptr<RulesBox> router = rulesBox_;
  auto hostOf = [displayHost](const RequestHead& head) { return requestHost(head, displayHost); };
  plan.shouldRewriteRequest = [router, snapshot, hostOf](const RequestHead& head) {
    return liveRules(router, snapshot)->isRequestNoCache(hostOf(head), head.target);
  };
  // No match returns empty and the request goes on to the origin; a match answers with the rule's
  // status, headers and body.
  plan.mapLocalResponse = [router, snapshot, hostOf](const RequestHead& head) {
    auto live = liveRules(router, snapshot);
    const MapLocalRule* rule = live->mapLocalMatch(hostOf(head), head.target, head.method);
    if (!rule) return std::optional<MappedResponse>();
    return std::optional<MappedResponse>(
        MappedResponse{static_cast<int>(rule->statusCode), rule->wireHeaders(), rule->bodyText});
  };
  // Shared by the request and response pause hooks of this plan only, so each flow pairs its own
  // requests and responses.
  auto tracker = std::make_shared<BreakpointRequestTracker>();
  plan.shouldPauseRequest = [router, snapshot, hostOf, tracker](const RequestHead& head) {
    // Every request is queued before the pause test, including those that do not pause, so later
    // responses stay paired with the right request.
    tracker->items.push_back({hostOf(head), head.target, head.method});
    return liveRules(router, snapshot)->isBreakpointRequest(hostOf(head), head.target);
  };
  // Example: requests A then B queue [A, B]; the first response takes A as current, the second
  // takes B; a response with nothing queued clears current and never pauses.
  plan.shouldPauseResponse = [router, snapshot, tracker](const ResponseHead&) {
    if (tracker->items.empty()) {
      tracker->current.reset();
      return false;
    }
    tracker->current = tracker->items.front();
    tracker->items.pop_front();
    return liveRules(router, snapshot)
        ->isBreakpointResponse(tracker->current->host, tracker->current->path);
  };
  std::weak_ptr<BreakpointCoordinator> coordinator = breakpoints_;
  // Builds the part shared by both directions: a fresh id, the creation time, a copy of the
  // headers, and the body in base64 only when it is not empty.
  auto pendingFor = [](const std::vector<HeaderPair>& headers, const std::string& body) {
    PendingBreakpoint record;
    record.id = PendingBreakpoint::newID();
    record.createdAt = PendingBreakpoint::now();
    for (const auto& header : headers) record.headers.push_back({header.name, header.value});
    if (!body.empty()) record.bodyBase64 = base64::encode(body);
    return record;
  };
  plan.onRequestPaused = [coordinator, hostOf, pendingFor](
                             const RequestHead& head, const std::string& body,
                             InterceptionPlan::PauseCompletion resume) {
    auto breakpoints = coordinator.lock();
    // With the coordinator gone the message resumes at once with an empty answer instead of
    // staying held with nobody to release it.
    if (!breakpoints) {
      resume({});
      return;
    }
    PendingBreakpoint record = pendingFor(head.headers, body);
    record.direction = PendingBreakpoint::Direction::request;
    record.method = head.method;
    record.host = hostOf(head);
    record.path = head.target;
    breakpoints->registerPause(std::move(record), std::move(resume));
  };
  plan.onResponsePaused = [coordinator, tracker, displayHost, pendingFor](
                              const ResponseHead& head, const std::string& body,
                              InterceptionPlan::PauseCompletion resume) {
    auto breakpoints = coordinator.lock();
    if (!breakpoints) {
      resume({});
      return;
    }
    PendingBreakpoint record = pendingFor(head.headers, body);
    record.direction = PendingBreakpoint::Direction::response;
    record.statusCode = head.statusCode;
    // When no request is known, the record carries "-" for method and path and the flow's display
    // host.
    record.method = tracker->current ? tracker->current->method : "-";
    record.host = tracker->current ? tracker->current->host : displayHost;
    record.path = tracker->current ? tracker->current->path : "-";
    breakpoints->registerPause(std::move(record), std::move(resume));
  };
  // Shared by the three map remote hooks; each call matches the request against the live rules
  // again and resolves the target from the flow's scheme, the request host and the connection's
  // port.
  auto resolveRemote = [router, snapshot, hostOf, scheme, port](const RequestHead& head) {
    auto live = liveRules(router, snapshot);
    const MapRemoteRule* rule = live->mapRemoteMatch(hostOf(head), head.target, head.method);
    if (!rule) return std::optional<MapRemoteTarget>();
    return rule->resolve(scheme, hostOf(head), port, head.target);
  };
  // Same-origin targets are rewritten in place on the existing connection: new URI, new Host
  // header and the URL to show.
  plan.mapRemoteInPlace = [resolveRemote](const RequestHead& head) {
    auto target = resolveRemote(head);
    if (!target || !target->isSameOrigin) return std::optional<MapRemoteRewrite>();
    return std::optional<MapRemoteRewrite>(
        MapRemoteRewrite{target->uri, target->hostHeader, target->displayURL()});
  };
  // Gives the URL only for targets on another origin; same-origin targets and unmatched requests
  // yield empty.
  plan.mapRemoteFetchTarget = [resolveRemote](const RequestHead& head) {
    auto target = resolveRemote(head);
    if (!target || target->isSameOrigin) return std::optional<std::string>();
    return std::optional<std::string>(target->displayURL());
  };
  std::weak_ptr<RemoteFetcher> fetcher = fetcher_;
  plan.mapRemoteFetch = [resolveRemote, fetcher](
                            const RequestHead& head, const std::string& body,
                            std::function<void(std::optional<MappedResponse>)> completion) {
    auto target = resolveRemote(head);
    auto remote = fetcher.lock();
    // Completes with empty when nothing matched, the target is same-origin, or the fetcher is
    // gone.
    if (!target || target->isSameOrigin || !remote) {
      completion(std::nullopt);
      return;
    }
    RemoteFetcher::Request request;
    request.scheme = target->scheme;
    request.host = target->host;
    request.port = target->port;
    request.method = head.method;
    request.uri = target->uri;
    // The client's Host headers are dropped and one naming the target is added below, so the
    // fetched request carries exactly one Host.
    for (const auto& header : head.headers) {
      if (!text::asciiEqualsIgnoringCase(header.name, "host")) {
        request.headers.emplace_back(header.name, header.value);
      }
    }
    request.headers.emplace_back("Host", target->hostHeader);
    request.body = body;
    std::string displayURL = target->displayURL();
    // displayURL and completion are moved into the callback because it may run after this hook has
    // returned.
    remote->fetch(std::move(request), [displayURL, completion = std::move(completion)](
                                          RemoteFetcher::Result result) {
      if (result.response) {
        completion(std::move(result.response));
        return;
      }
      // A result with neither a response nor an error is reported as "no answer"; every failure
      // completes with empty.
      std::string why = result.error ? result.error->description() : std::string("no answer");
      routerLog().error("map remote fetch failed: " + why);
      DiagLog::log("rule", [&] { return "map remote " + displayURL + " failed: " + why; });
      completion(std::nullopt);
    });
  };

  // Shared by the four transform hooks; rules and script runtime are looked up on each call, so a
  // reload's rules and runtime apply to the next message.
  RuleTransforms::Context context;
  context.scheme = scheme;
  context.fallbackHost = displayHost;
  context.currentRules = [router, snapshot] { return liveRules(router, snapshot); };
  // Yields null once the rules box is gone, leaving the transforms without a script runtime.
  context.runtime = [router]() -> std::shared_ptr<ScriptRuntime> {
    if (auto box = router.lock()) return box->currentRuntime();
    return nullptr;
  };
  plan.shouldTransformRequest = [context](const RequestHead& head) {
    return RuleTransforms::shouldTransformRequest(head, context);
  };
  plan.transformRequest = [context](const RequestHead& head, const std::string& body,
                                    std::function<void(std::optional<RequestEdit>)> completion) {
    RuleTransforms::transformRequest(head, body, context, std::move(completion));
  };
  plan.shouldTransformResponse = [context](const std::optional<RequestHead>& request,
                                           const ResponseHead& response) {
    // The held-message byte limit is passed on to the response test together with the request that
    // response answers.
    return RuleTransforms::shouldTransformResponse(request, response, context,
                                                   limits::heldMessageBytes);
  };
  plan.transformResponse = [context](const std::optional<RequestHead>& request,
                                     const ResponseHead& response, const std::string& body,
                                     std::function<void(std::optional<ResponseEdit>)> completion) {
    RuleTransforms::transformResponse(request, response, body, context, std::move(completion));
  };
  return plan;
}

// A flow that already runs on a loop stays on it; otherwise the pool hands out its next loop.
asio::io_context& FlowRouter::loopFor(const AppSideFlow& flow) {
  if (asio::io_context* loop = flow.loop()) return *loop;
  return loops_->next();
}

// Writes one finished row for a flow no request described: it starts and ends at the same instant,
// records host and display host alike with the port, and claims HTTP/1.1.
void FlowRouter::writeRow(const std::shared_ptr<CaptureSink>& sink,
                          const FlowDestination& destination, const std::string& scheme,
                          const std::string& method, const std::string& path,
                          Transaction::State state, std::optional<std::string> detail,
                          std::optional<std::string> note) {
  TimePoint now = currentTime();
  std::string host = recordedHost(destination);
  // The sequence number comes from the sink, so these rows interleave in order with those the
  // captures write.
  Transaction row(makeUUID(), sink->sessionID(), sink->nextSeq(), now, scheme, method, host, host,
                  path, "1.1", destination.clientAddress);
  if (destination.clientApp) {
    row.clientApp = destination.clientApp->name;
    row.clientAppID = destination.clientApp->id;
  }
  row.endedAt = now;
  row.state = state;
  row.stateDetail = std::move(detail);
  row.note = std::move(note);
  sink->submit(std::move(row));
}

void FlowRouter::servePortal(std::shared_ptr<AppSideFlow> flow, RootCA ca) {
  asio::io_context& loop = loopFor(*flow);
  std::weak_ptr<RelayTable> table = table_;
  // The responder answers every path with the portal content for this CA; its done callback
  // reaches the relay table weakly, so a responder ending after the router does nothing.
  auto responder = std::make_shared<LocalHTTPResponder>(
      loop, std::move(flow),
      [ca](const std::string& path) {
        auto response = CertPortal::response(path, ca);
        return std::make_pair(std::move(response.body), std::move(response.contentType));
      },
      [table](LocalHTTPResponder& done) {
        if (auto relays = table.lock()) relays->remove(&done);
      });
  registerAndStart(responder);
}

void FlowRouter::open(std::shared_ptr<AppSideFlow> flow, FlowDestination destination) {
  const std::string& displayHost = destination.displayHost;

  // 1. A flow of this very process through its own proxy would loop forever.
  if (refusesOwnProcess_ && destination.clientApp && destination.clientApp->isOwnProcess &&
      !ownRequestAllowed(displayHost)) {
    // Refused flows leave only a log line and a diagnostic entry; no row is written.
    routerLog().error("refused a connection from this process to " + displayHost + ": proxy loop");
    DiagLog::log("proxy", [&] { return "loop refused " + displayHost; });
    // The flow is aborted, never resumed, so the client sees a failed connection.
    flow->abort();
    return;
  }

  // 2. One snapshot of the router's state decides the flow.
  Snapshot snap;
  // Everything the decision needs is copied under lock_ and released at once, so relays start and
  // rows are written with no lock held.
  std::uint64_t flowID;
  {
    std::lock_guard guard(lock_);
    snap.sink = captureSink_;
    snap.captureEnabled = captureEnabled_;
    snap.leafContexts = leafContexts_;
    snap.originTLS = originTLS_;
    // Interception counts as ready only when both leaf contexts and the origins' trust context are
    // in place.
    snap.interceptionReady = leafContexts_ && originTLS_;
    // Pre-increment, so flow IDs start at 1.
    flowID = ++nextFlowID_;
  }
  {
    // Pinned pairs live under their own lock, taken only after lock_ is released, so the two locks
    // are never held together here.
    std::lock_guard guard(pinned_->lock);
    snap.pinnedHosts = pinned_->keys;
  }
  snap.rules = rulesBox_->current();
  const CompiledRules& rules = *snap.rules;
  const std::string scheme = destination.isPlainHTTP ? "http" : "https";
  std::optional<std::string> appID;
  if (destination.clientApp) appID = destination.clientApp->id;
  // Shared by this flow's TCP relays: adds the relay's spliced bytes to the router total, then
  // drops the relay from the table; both are weak, so a relay ending after the router is gone does
  // neither.
  auto removeHandler =
      [table = std::weak_ptr<RelayTable>(table_),
       spliced = std::weak_ptr<std::atomic<std::uint64_t>>(splicedBytes_)](TCPRelay& done) {
        if (auto total = spliced.lock()) total->fetch_add(done.splicedBytes());
        if (auto relays = table.lock()) relays->remove(&done);
      };

  // 3. The certificate portal.
  if (text::asciiEqualsIgnoringCase(displayHost, AppConstants::certPortalHost)) {
    // The portal answers only over plain HTTP; a TLS flow to its host is aborted.
    if (!destination.isPlainHTTP) {
      flow->abort();
      return;
    }
    // The router's loaded CA is preferred; otherwise one is loaded or created right here, and any
    // exception leaves it empty so the flow is aborted.
    std::optional<RootCA> ca = rootCA();
    if (!ca) {
      try {
        ca = RootCA::loadOrCreate();
      } catch (const std::exception&) {
      }
    }
    if (!ca) {
      flow->abort();
      return;
    }
    servePortal(std::move(flow), *ca);
    return;
  }

  // 4. Hosts on the block list.
  if (rules.isBlockedByHost(displayHost)) {
    routerLog().write(Log::Level::info, flowID, "blocked " + displayHost);
    DiagLog::log("rule", [&] { return "blocked " + displayHost; });
    // Without a sink no row could be written, so the blocked flow is only aborted.
    if (!snap.sink) {
      flow->abort();
      return;
    }
    if (!destination.isPlainHTTP) {
      // Decryption and pinning are judged as for an allowed flow, so only a flow that would have
      // been decrypted can be answered inside TLS.
      bool decrypt = rules.shouldDecryptSSL(
          displayHost, appID ? std::optional<std::string_view>(*appID) : std::nullopt);
      bool pinned =
          snap.pinnedHosts.contains(appID.value_or("") + "|" + text::asciiLowercased(displayHost));
      // True means a responder now owns the flow and records its own rows, so nothing more happens
      // here.
      if (answerBlockedInsideTLS(flow, destination, snap, decrypt, pinned, appID)) return;
    }
    // Blocked hosts are recorded whether or not capture is switched on.
    {
      // Written as failed with "blocked" regardless of captureEnabled, then the flow is aborted.
      writeRow(snap.sink, destination, scheme, "-", "-", Transaction::State::failed, "blocked",
               std::nullopt);
    }
    flow->abort();
    return;
  }

  // 5. Hosts outside a non-empty allow list: relayed, never recorded.
  if (!rules.isHostRelevant(displayHost)) {
    // No capture is passed, so nothing is recorded, while the filter-only plan still applies
    // throttling and path blocks.
    auto relay = std::make_shared<TCPRelay>(
        loopFor(*flow), flow, destination.host, destination.port, nullptr,
        filterOnlyPlan(snap.rules, displayHost), removeHandler, options_.relay);
    // Only a plain HTTP flow carries proxy requests for the relay to read.
    relay->readsProxyRequests = destination.isPlainHTTP;
    relay->displayHost = displayHost;
    // Relayed blind for the allow list's sake: a reload that makes the host relevant may have
    // it decrypted.
    if (!destination.isPlainHTTP) relay->undecrypted = TCPRelay::Undecrypted{displayHost, appID};
    relay->flowID = flowID;
    registerAndStart(relay);
    return;
  }

  // 6. The full plan.
  InterceptionPlan plan = fullPlan(snap.rules, displayHost, scheme, destination.port);
  // Judged per client app when one is known, otherwise by host alone.
  bool decrypt = rules.shouldDecryptSSL(
      displayHost, appID ? std::optional<std::string_view>(*appID) : std::nullopt);
  routerLog().write(Log::Level::info, flowID,
                    "flow " + displayHost + ":" + std::to_string(destination.port));
  DiagLog::logDeferred("flow", [&] {
    return displayHost + ":" + std::to_string(destination.port) + " " + destination.diagnostic +
           " rewrite=" + boolText(plan.enableRewrite) + " mayBlock=" + boolText(plan.mayBlock) +
           " mapLocal=" + boolText(plan.mayMapLocal) + " mapRemote=" + boolText(plan.mayMapRemote) +
           " transform=" + boolText(plan.mayTransform) +
           " throttle=" + boolText(plan.throttle.has_value()) +
           " breakpoint=armed ssl=" + boolText(decrypt);
  });

  // A flow is recorded only when a sink exists and capture is switched on.
  bool recorded = snap.sink && snap.captureEnabled;
  std::string pinnedKey = appID.value_or("") + "|" + text::asciiLowercased(displayHost);
  bool pinned = snap.pinnedHosts.contains(pinnedKey);

  // 7. The road.
  if (destination.isPlainHTTP || (decrypt && !snap.interceptionReady)) {
    // Plain HTTP goes through the tap. So does TLS to be decrypted while no leaf certificate can
    // be made: the tap gives up on the TLS bytes and the flow is recorded as tunnelled.
    std::shared_ptr<FlowCapture> capture;
    if (recorded) {
      capture =
          std::make_shared<FlowCapture>(snap.sink, destination.clientAddress, destination.clientApp,
                                        destination.host, recordedHost(destination), scheme);
    }
    auto relay =
        std::make_shared<TCPRelay>(loopFor(*flow), flow, destination.host, destination.port,
                                   capture, std::move(plan), removeHandler, options_.relay);
    relay->readsProxyRequests = destination.isPlainHTTP;
    relay->displayHost = displayHost;
    relay->flowID = flowID;
    registerAndStart(relay);
    return;
  }
  // Reached by TLS flows the rules leave encrypted and by pinned pairs; both are relayed blind,
  // recorded as a single tunnelled row when recording is on.
  if (!decrypt || pinned) {
    if (recorded) {
      if (!decrypt) {
        writeRow(snap.sink, destination, "https", "CONNECT", "/", Transaction::State::tunnelled,
                 "ssl-not-proxied", "ssl-bypass");
      } else {
        writeRow(snap.sink, destination, "https", "-", "-", Transaction::State::tunnelled,
                 "pinned — app rejected our certificate", std::nullopt);
      }
    }
    auto relay = std::make_shared<TCPRelay>(
        loopFor(*flow), flow, destination.host, destination.port, nullptr,
        passThroughPlan(rules, displayHost), removeHandler, options_.relay);
    // Only a tunnel the rules chose not to decrypt carries the Undecrypted tag; a pinned tunnel
    // does not.
    if (!decrypt) relay->undecrypted = TCPRelay::Undecrypted{displayHost, appID};
    relay->displayHost = displayHost;
    relay->flowID = flowID;
    registerAndStart(relay);
    return;
  }
  // Left: TLS the rules decrypt, interception ready, pair not pinned.
  openDecrypted(flow, destination, snap, std::move(plan), flowID, appID);
}

void FlowRouter::openDecrypted(const std::shared_ptr<AppSideFlow>& flow,
                               const FlowDestination& destination, const Snapshot& snap,
                               InterceptionPlan plan, std::uint64_t flowID,
                               const std::optional<std::string>& appID) {
  std::shared_ptr<FlowCapture> capture;
  // The capture is made only when recorded and carries the flow ID, so its rows can be matched to
  // the log lines.
  if (snap.sink && snap.captureEnabled) {
    capture =
        std::make_shared<FlowCapture>(snap.sink, destination.clientAddress, destination.clientApp,
                                      destination.host, recordedHost(destination), "https");
    capture->flowID = flowID;
  }
  auto leafContexts = snap.leafContexts;
  // The leaf contexts are captured by value, so certificates for the name the client asks for keep
  // coming from the cache copied at open.
  auto contextForHost = [leafContexts](const std::string& host,
                                       const std::vector<std::string>& protocols) {
    return leafContexts->context(host, protocols);
  };
  // Judged under the name the router looks the pair up by, whatever the hello names.
  std::string pairKey = appID.value_or("") + "|" + text::asciiLowercased(destination.displayHost);
  std::weak_ptr<PinnedHosts> pinnedHosts = pinned_;
  auto onPinned = [pinnedHosts, pairKey](const std::string& host) {
    markPinned(pinnedHosts, pairKey);
    routerLog().info("marking " + host + " as pinned; future flows blind-relayed");
  };
  // Counted open before the relay exists and balanced by markEnded in onDone, so the open count
  // the unused-close test reads includes this connection for its whole life.
  markOpened(pinnedHosts, pairKey);
  auto onDone = [table = std::weak_ptr<RelayTable>(table_), pinnedHosts, pairKey](TLSRelay& done) {
    markEnded(pinnedHosts, pairKey);
    if (auto relays = table.lock()) relays->remove(&done);
  };
  auto relay = std::make_shared<TLSRelay>(
      loopFor(*flow), flow, destination.displayHost, destination.host, destination.port,
      std::move(contextForHost), snap.originTLS, std::move(capture), std::move(plan),
      std::move(onPinned), std::move(onDone), options_.tls);
  relay->flowID = flowID;
  relay->decrypted = TLSRelay::Decrypted{destination.displayHost, appID};
  relay->handshakeWorker = &loops_->worker();
  // The origin's certificate is checked unless the rules allow an unverified origin for this host.
  relay->verifiesOrigin = !snap.rules->allowsUnverifiedOrigin(destination.displayHost);
  // The threshold comes from the TLS options, so this many unused closes in a row, with no request
  // between, make the pair pinned.
  relay->closedUnusedMeansPinned =
      [pinnedHosts, pairKey, closes = options_.tls.unusedClosesForPinned](const std::string&) {
        return closedUnused(pinnedHosts, pairKey, closes);
      };
  relay->onCertificateAccepted = [pinnedHosts, pairKey](const std::string&) {
    markAccepted(pinnedHosts, pairKey);
  };
  // A client with its own certificate store refuses our certificate until given our root, so its
  // refusal never pins the host.
  relay->refusalMeansPinned = !hasOwnTrustStore(destination);
  if (snap.sink && snap.captureEnabled) {
    // Each HTTP/2 stream is an exchange of its own.
    relay->newStreamCapture = [sink = snap.sink, destination, flowID] {
      auto capture =
          std::make_shared<FlowCapture>(sink, destination.clientAddress, destination.clientApp,
                                        destination.host, recordedHost(destination), "https");
      capture->flowID = flowID;
      return capture;
    };
  }
  registerAndStart(relay);
}

// Returns false when the caller must record and abort the blocked flow itself: no leaf contexts,
// not decrypted, pinned, no block patterns, or admission refused.
bool FlowRouter::answerBlockedInsideTLS(const std::shared_ptr<AppSideFlow>& flow,
                                        const FlowDestination& destination, const Snapshot& snap,
                                        bool decrypt, bool pinned,
                                        const std::optional<std::string>& appID) {
  const std::string& displayHost = destination.displayHost;
  if (!snap.leafContexts || !decrypt || pinned) return false;
  auto patterns = snap.rules->blockPatterns(displayHost, std::nullopt);
  // Patterns are asked without an app ID; admission is the last test, run only once the flow could
  // actually be answered.
  if (patterns.empty() || !admitBlockedInspection(displayHost)) return false;

  auto leafContexts = snap.leafContexts;
  auto contextForHost = [leafContexts](const std::string& host,
                                       const std::vector<std::string>& protocols) {
    return leafContexts->context(host, protocols);
  };
  auto onRecord = [sink = snap.sink, destination](const BlockedTLSResponder::Record& record,
                                                  const std::string& pattern) {
    TimePoint now = currentTime();
    // Without a request no Host header named the port: the connection's own port is added.
    std::string host =
        record.method == "-" ? hostWithPort(record.host, destination.port, false) : record.host;
    Transaction row(makeUUID(), sink->sessionID(), sink->nextSeq(), now, "https", record.method,
                    host, host, record.path, "1.1", destination.clientAddress);
    if (destination.clientApp) {
      row.clientApp = destination.clientApp->name;
      row.clientAppID = destination.clientApp->id;
    }
    for (const auto& [name, value] : record.headers) row.requestHeaders.push_back({name, value});
    row.endedAt = now;
    row.state = Transaction::State::failed;
    // Rows without a request say only "blocked"; those with one name the first block pattern.
    row.stateDetail = record.method == "-" ? std::string("blocked") : "blocked: " + pattern;
    sink->submit(std::move(row));
  };
  std::function<void(const std::string&)> onPinned;
  // Left empty for clients with their own trust store; otherwise the key is built from the host
  // the responder reports, lowercased under the flow's app ID.
  if (!hasOwnTrustStore(destination)) {
    onPinned = [pinned = std::weak_ptr<PinnedHosts>(pinned_),
                appKey = appID.value_or("")](const std::string& host) {
      markPinned(pinned, appKey + "|" + text::asciiLowercased(host));
    };
  }
  // Lowers the blocked-inspection count and drops the responder from the table; both weak, so
  // neither happens once the router's parts are gone.
  auto onDone =
      [table = std::weak_ptr<RelayTable>(table_),
       count = std::weak_ptr<std::atomic<int>>(blockedInspections_)](BlockedTLSResponder& done) {
        if (auto inspections = count.lock()) inspections->fetch_sub(1);
        if (auto relays = table.lock()) relays->remove(&done);
      };
  auto responder = std::make_shared<BlockedTLSResponder>(
      loopFor(*flow), flow, displayHost, patterns.front(), std::move(contextForHost),
      std::move(onRecord), std::move(onPinned), std::move(onDone), BlockedTLSResponder::Options{});
  registerAndStart(responder);
  // The responder now owns the flow; the caller returns without writing a row.
  return true;
}

}  // namespace wirelark
