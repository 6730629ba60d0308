/*
 * Builds the HTTP tap that a decoding relay uses and decides what the relay does once that tap
 * gives up. makeRelayTap resets the relay's shared State, connects the tap to the plan's rule
 * hooks, the capture row and the log, and turns on the no-cache rewrite and the forwarding
 * callbacks only for plans that let rules change messages. The tap's callbacks set flags in that
 * State. After each feed, the relay calls handOverGivenUpTap, which reads and clears bailed and
 * broken and, with forwarding, chooses keep, release, closeClient or relayRaw. Work answered from
 * other threads reaches the capture and the relay only through tasks posted to the loop, each
 * guarded by the relay's weak owner.
 */
#include "core/tap/relay_tap.h"

#include <asio/post.hpp>

#include "core/capture/flow_capture.h"
#include "core/http1/http1_encoder.h"
#include "core/tap/tap_recording.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

// Wraps each pause completion so the capture row records paused, then resumed or dropped, before
// the tap continues. It captures pointers into the wiring, which the relay keeps alive as long as
// the tap.
void wirePause(HTTPTap& tap, const RelayTapWiring& wiring) {
  const InterceptionPlan* plan = &wiring.plan;
  asio::io_context* loop = &wiring.loop;
  FlowCapture* capture = wiring.capture;
  tap.shouldPauseRequest = plan->shouldPauseRequest;
  tap.shouldPauseResponse = plan->shouldPauseResponse;
  // The resolution may come from any thread; the capture is touched only on the loop, and only
  // while the relay (which owns it) lives.
  auto wrap = [owner = wiring.owner, loop, capture](HTTPTap::PauseCompletion resume, bool request) {
    return [owner, loop, capture, request, resume = std::move(resume)](PauseResolution resolution) {
      // The relay is gone: the tap is resumed unchanged at once, on whatever thread answered, and
      // neither the capture nor the loop is touched.
      if (owner.expired()) {
        resume(PauseResolution{});
        return;
      }
      // The marks and the resume run on the loop thread. The resolution is moved into the task so
      // it outlives the answering thread's call.
      asio::post(*loop, [owner, capture, request, resume, resolution = std::move(resolution)] {
        // The relay may end between the post and this task. The marks are then skipped, but the
        // tap is still resumed below.
        if (auto relay = owner.lock(); relay && capture) {
          if (resolution.drop) {
            capture->markBreakpointDropped(request);
          } else {
            capture->markBreakpointResumed(request);
          }
        }
        resume(resolution);
      });
    };
  };
  tap.onRequestPaused = [plan, capture, wrap](const RequestHead& head, const std::string& body,
                                              HTTPTap::PauseCompletion resume) {
    // Marked before the plan's hook runs. The resumed or dropped mark is always posted, so it
    // lands after this one.
    if (capture) capture->markBreakpointPaused(true);
    plan->onRequestPaused(head, body, wrap(std::move(resume), true));
  };
  tap.onResponsePaused = [plan, capture, wrap](const ResponseHead& head, const std::string& body,
                                               HTTPTap::PauseCompletion resume) {
    if (capture) capture->markBreakpointPaused(false);
    plan->onResponsePaused(head, body, wrap(std::move(resume), false));
  };
}

}  // namespace

std::unique_ptr<HTTPTap> makeRelayTap(const RelayTapWiring& wiring,
                                      std::shared_ptr<FlowCapture> capture) {
  asio::io_context* loop = &wiring.loop;
  // The tap's own deferred work is posted to the relay's loop.
  auto tap = std::make_unique<HTTPTap>(HTTPTap::Limits{}, [loop](std::function<void()> task) {
    asio::post(*loop, std::move(task));
  });
  const InterceptionPlan& plan = wiring.plan;
  FlowCapture* recorded = wiring.capture;
  const Log* log = &wiring.log;
  std::uint64_t flowID = wiring.flowID;
  // The state is cleared so flags from an earlier tap on this relay do not carry over.
  RelayTapWiring::State* state = &wiring.state;
  *state = {};
  if (recorded) recordTapInto(*tap, *recorded);
  // A parse error only marks the state broken. handOverGivenUpTap acts on that only while the tap
  // forwards.
  tap->onResponseParseError = [recorded, log, flowID, state](const std::string& error) {
    if (recorded) recorded->tapParseError = error;
    log->write(Log::Level::debug, flowID, "origin bytes not HTTP: " + error);
    state->broken = true;
  };
  tap->onBailOut = [recorded, log, flowID, state](const std::string& reason) {
    if (recorded) recorded->finalize(Transaction::State::tunnelled, reason);
    log->write(Log::Level::debug, flowID, "tap gave up: " + reason);
    // Dropped once the feed that bailed has returned.
    state->bailed = true;
  };
  // The relay learns of a refusal through tap.requestRefused, which handOverGivenUpTap checks
  // before relaying raw.
  tap->onRequestRefused = [recorded, log, flowID](const std::string& reason) {
    if (recorded) recorded->finalize(Transaction::State::failed, reason);
    log->write(Log::Level::info, flowID, reason);
    DiagLog::logDeferred("relay", [&] { return reason; });
  };
  // The flags only said whether the flow needs a tap when it opened. Once there is one, every
  // message asks the hooks, which read the rules in force at that message: a block or a map-local
  // rule saved while the connection is kept open applies to its next request.
  tap->shouldBlockRequest = plan.shouldBlockRequest;
  tap->onRequestBlocked = [recorded, state](const std::string& reason) {
    if (recorded) recorded->finalize(Transaction::State::failed, "blocked: " + reason);
    DiagLog::logDeferred("rule", [&] { return "blocked request (" + reason + ")"; });
    state->blockedNow = true;
  };
  tap->mapLocalResponse = plan.mapLocalResponse;
  // The served status is not used; only the match is recorded.
  tap->onMapLocalServed = [recorded](int) {
    if (recorded) recorded->mapLocalMatched();
  };
  // The default pause hooks never complete: wired only for plans that armed breakpoints.
  if (plan.mayBreakpoint) wirePause(*tap, wiring);
  tap->installRuleHooks(plan, std::move(capture));
  // mayBlock is left out on purpose: the block and map-local hooks above are already wired. A plan
  // that only blocks therefore keeps a tap that does not forward, and state.forwarding stays
  // false.
  if (!(plan.enableRewrite || plan.mayMapLocal || plan.mayBreakpoint || plan.mayMapRemote ||
        plan.mayTransform)) {
    return tap;
  }
  // Removing the conditional headers keeps the origin from answering 304, so the client gets a
  // full body that rules can act on.
  tap->rewriteRequestHeaders = [](std::vector<HeaderPair>& headers) {
    HTTP1Encoder::removeHeader(headers, "If-None-Match");
    HTTP1Encoder::removeHeader(headers, "If-Modified-Since");
  };
  // setHeader forces the no-cache directives. The validators and freshness headers are removed so
  // the client cannot reuse a cached copy.
  tap->rewriteResponseHeaders = [](std::vector<HeaderPair>& headers) {
    HTTP1Encoder::setHeader(headers, "Cache-Control",
                            "no-store, no-cache, must-revalidate, max-age=0");
    HTTP1Encoder::setHeader(headers, "Pragma", "no-cache");
    for (const char* name : {"ETag", "Expires", "Last-Modified", "Age"}) {
      HTTP1Encoder::removeHeader(headers, name);
    }
  };
  tap->shouldRewriteRequest = plan.shouldRewriteRequest;
  tap->onForwardRequest = wiring.forwardRequest;
  tap->onForwardResponse = wiring.forwardResponse;
  tap->onBacklogDrained = wiring.backlogDrained;
  tap->onEditRefused = [recorded, log, flowID](const std::string& why) {
    log->write(Log::Level::info, flowID, "breakpoint edit refused: " + why);
    if (recorded) recorded->addRuleNotes({"breakpoint edit refused: " + why});
  };
  // The dropped callback runs only if the relay still lives when the posted task runs.
  tap->onDropped = [loop, owner = wiring.owner, dropped = wiring.dropped] {
    // The tap is inside its own call: the flow ends once it has returned.
    asio::post(*loop, [owner, dropped] {
      if (auto relay = owner.lock()) dropped();
    });
  };
  // Set last, and only reached by plans that may change messages.
  state->forwarding = true;
  return tap;
}

TapHandover handOverGivenUpTap(HTTPTap& tap, RelayTapWiring::State& state, const Log& log,
                               std::uint64_t flowID) {
  TapHandover handover;
  // Nothing changes unless the tap bailed, or its origin side broke while forwarding. A lone
  // broken flag on a tap that does not forward is left set, and that tap is kept.
  if (!state.bailed && !(state.broken && state.forwarding)) return handover;
  bool bailed = std::exchange(state.bailed, false);
  state.broken = false;
  // Without forwarding, this point is reached only through bailed, so the result is release: the
  // relay was already relaying its own bytes.
  if (!state.forwarding) {
    if (bailed) handover.kind = TapHandover::Kind::release;
    return handover;
  }
  // A refusal is checked before relaying raw, and it wins.
  if (tap.requestRefused()) {
    // Relaying raw from here would let the refused request's bytes after all.
    tap.concludeRefusal();
    handover.kind = TapHandover::Kind::closeClient;
    return handover;
  }
  if (!tap.canRelayRaw()) {
    log.write(Log::Level::info, flowID,
              "tap ended in the middle of a message; closing the client connection");
    DiagLog::log("relay", "tap ended mid-message; connection closed");
    handover.kind = TapHandover::Kind::closeClient;
    return handover;
  }
  // The bytes the tap still held for each side go out first. Clearing forwarding ends the tap's
  // role for this flow.
  handover.kind = TapHandover::Kind::relayRaw;
  handover.toOrigin = tap.takeRequestRemainder();
  handover.toApp = tap.takeResponseRemainder();
  state.forwarding = false;
  log.write(Log::Level::debug, flowID, "relaying the rest of the connection unchanged");
  return handover;
}

}  // namespace wirelark
