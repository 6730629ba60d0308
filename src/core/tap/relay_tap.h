#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/tap/http_tap.h"
#include "core/tap/interception_plan.h"

namespace wirelark {

class FlowCapture;
class Log;

// The HTTP tap of a relay, wired the same way in every relay that decodes HTTP/1.x (the TCP relay
// for plain HTTP, the TLS relay for decrypted HTTPS): the capture row, the plan's block, map-local,
// breakpoint and rule hooks, the no-cache rewrite, and what the relay hears when the tap gives
// up. Only where forwarded bytes go is the relay's own.
struct RelayTapWiring {
  // What the tap tells its relay, read by the relay after each feed.
  struct State {
    // The tap gave up (bail-out); the relay drops it once the feed has returned.
    bool bailed = false;
    // The origin's bytes could not be decoded.
    bool broken = false;
    // The plan lets rules change messages: the tap forwards, and what reaches either side is
    // what it emits.
    bool forwarding = false;
    // A request was blocked: the relay closes the client's connection.
    bool blockedNow = false;
  };

  asio::io_context& loop;
  const InterceptionPlan& plan;
  // Null when the flow is not recorded. Outlives the tap (the relay owns both).
  FlowCapture* capture;
  std::uint64_t flowID;
  const Log& log;
  // The relay, held weakly by breakpoint answers, which may come from any thread.
  std::weak_ptr<void> owner;
  State& state;
  // Forwarding mode: re-encoded bytes for each side, the backlog taken up again, and the flow to
  // be ended after a breakpoint or transform dropped the message (called from the loop, after
  // the tap's own call has returned).
  std::function<void(std::string)> forwardRequest;
  std::function<void(std::string)> forwardResponse;
  std::function<void()> backlogDrained;
  std::function<void()> dropped;
};

// A tap wired for a relay. The hooks use the wiring's references: the relay keeps them alive as
// long as the tap.
std::unique_ptr<HTTPTap> makeRelayTap(const RelayTapWiring& wiring,
                                      std::shared_ptr<FlowCapture> capture);

// After a feed: what the relay does with a tap that gave up (or whose origin side broke while it
// forwards).
struct TapHandover {
  enum class Kind {
    // The tap goes on.
    keep,
    // A recording tap gave up: the relay drops it and relays on as before.
    release,
    // Part of a message already went on re-encoded: raw bytes behind it would corrupt it, so the
    // client's connection is closed.
    closeClient,
    // The relay drops the tap and relays the rest unchanged, these bytes first.
    relayRaw,
  };
  Kind kind = Kind::keep;
  std::string toOrigin;
  std::string toApp;
};

// Decides the handover and resets the state's give-up flags (`forwarding` is cleared for
// `relayRaw`); logs under the relay's flow id.
TapHandover handOverGivenUpTap(HTTPTap& tap, RelayTapWiring::State& state, const Log& log,
                               std::uint64_t flowID);

}  // namespace wirelark
