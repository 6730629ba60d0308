/*
 * Drives one decrypted HTTP/2 connection. App bytes go into a server H2Session, and origin bytes
 * go into either a client H2Session or an HTTP/1 bridge. Every feed, take or end call is followed
 * by process(), which drains the events of every source and routes them to per-stream
 * H2StreamRelay objects. Relays are keyed by app stream id, and appStreamOfOrigin_ maps origin
 * stream ids back to those keys. After finish(), each entry point returns early. The app is sent
 * one graceful GOAWAY at most, guarded by appGoingAway_, whether the origin failed or the bridge
 * broke.
 */
#include "core/http2/h2_connection_relay.h"

#include <nghttp2/nghttp2.h>

#include "core/capture/flow_capture.h"
#include "core/http2/h2_header_mapping.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

// A function-local static, built on first use and shared by every relay on the connection's thread
// of calls.
const Log& connectionLog() {
  static const Log log(Log::engineSubsystem, "H2StreamRelay");
  return log;
}

}  // namespace

H2ConnectionRelay::H2ConnectionRelay(OriginProtocol protocol, Hooks hooks, std::uint64_t flowID)
    : H2ConnectionRelay(protocol, std::move(hooks), flowID, Options{}) {}

H2ConnectionRelay::H2ConnectionRelay(OriginProtocol protocol, Hooks hooks, std::uint64_t flowID,
                                     Options options)
    : protocol_(protocol),
      hooks_(std::move(hooks)),
      flowID_(flowID),
      options_(options),
      app_(H2Session::Role::server, options.appSession) {
  // Exactly one of origin_ and bridge_ is set, chosen once here. Later methods test origin_ to
  // pick a path and then use bridge_ without checking it.
  if (protocol_ == OriginProtocol::http2) {
    origin_ = std::make_unique<H2Session>(H2Session::Role::client, options_.originSession);
  } else {
    bridge_ = std::make_unique<H2OverH1OriginBridge>(options_.bridge);
  }
}

H2ConnectionRelay::~H2ConnectionRelay() = default;

// --- feeding -----------------------------------------------------------------------------------

std::optional<std::string> H2ConnectionRelay::feedApp(std::string_view bytes) {
  // After finish() the session is not fed again; the caller sees a "finished" error, just like a
  // session failure.
  if (finished_) return std::string("finished");
  auto result = app_.feed(bytes);
  // This runs even when the feed failed, so events the session produced before the error still
  // reach their streams.
  process();
  if (result.error) {
    connectionLog().write(Log::Level::info, flowID_, "app session: " + *result.error);
  }
  return result.error;
}

std::optional<std::string> H2ConnectionRelay::feedOrigin(std::string_view bytes) {
  if (finished_) return std::string("finished");
  std::optional<std::string> error;
  if (origin_) {
    auto result = origin_->feed(bytes);
    error = result.error;
  } else {
    // The bridge returns no error from a feed; its failures surface later through broken() and its
    // failed events.
    bridge_->receiveOriginBytes(bytes);
  }
  process();
  if (error) {
    connectionLog().write(Log::Level::info, flowID_, "origin session: " + *error);
    // A failed origin session is handled like an ended origin connection: open streams fail and
    // the app is sent GOAWAY.
    originEnded("origin session failed: " + *error);
  }
  return error;
}

void H2ConnectionRelay::originEnded(const std::string& reason) {
  if (finished_) return;
  // In bridge mode, the bridge itself reports a failed event for its active and queued requests,
  // and process() then delivers those events. In h2 mode, each unfinished relay is failed
  // directly.
  if (bridge_) {
    bridge_->originEnded();
  } else {
    for (auto& [id, relay] : streams_) {
      if (!relay->finished()) relay->originStreamFailed(reason);
    }
  }
  process();
  if (!appGoingAway_) {
    appGoingAway_ = true;
    app_.goAwayGracefully();
  }
}

std::string H2ConnectionRelay::takeToApp(std::size_t maxBytes) {
  if (finished_) return {};
  // Taking output can produce events (for the bridge, bodyTaken and the start of the next
  // request), so process() runs afterwards.
  std::string out = app_.takeOutput(maxBytes);
  process();
  return out;
}

std::string H2ConnectionRelay::takeToOrigin(std::size_t maxBytes) {
  if (finished_) return {};
  std::string out = origin_ ? origin_->takeOutput(maxBytes) : bridge_->takeOutput(maxBytes);
  process();
  return out;
}

bool H2ConnectionRelay::wantsOriginBytes() const {
  if (finished_) return false;
  if (origin_) return !origin_->finished();
  // In bridge mode, reading stops while the bridge is broken or holds maxOriginInput undecoded
  // bytes. For example, 70000 buffered bytes against the default 65536 gives false until decoding
  // consumes some. Because pumpBridge decodes only as far as the app's backlog allows, an app that
  // stops reading ends up stopping origin reads.
  return !bridge_->broken() && bridge_->bufferedOriginBytes() < options_.maxOriginInput;
}

bool H2ConnectionRelay::appFinished() const { return finished_ || app_.finished(); }

bool H2ConnectionRelay::originFinished() const {
  if (finished_) return true;
  if (origin_) return origin_->finished();
  // A bridge that is idle between requests is not finished; only a broken one is.
  return bridge_->broken();
}

// Each relay closes its capture, then every relay and every mapping is dropped. Later calls return
// at once.
void H2ConnectionRelay::finish() {
  if (finished_) return;
  finished_ = true;
  for (auto& [id, relay] : streams_) relay->finish();
  streams_.clear();
  appStreamOfOrigin_.clear();
}

// --- events ------------------------------------------------------------------------------------

void H2ConnectionRelay::process() {
  // Handling an event may make more (a bridge request going out, a stream failing): run until
  // all three sources are quiet. Re-entry from inside a handler only adds to the queues.
  if (processing_) return;
  processing_ = true;
  // Each round takes app, origin and bridge events in that order. The loop ends after the first
  // round that yields none from any source.
  for (;;) {
    auto appEvents = app_.takeEvents();
    for (auto& event : appEvents) handleAppEvent(event);
    std::vector<H2Event> originEvents;
    if (origin_) originEvents = origin_->takeEvents();
    for (auto& event : originEvents) handleOriginEvent(event);
    std::vector<H2OverH1OriginBridge::Event> bridgeEvents;
    if (bridge_) {
      // The bridge is pumped before its events are taken, so response bytes decoded now are
      // delivered in the same round.
      pumpBridge();
      bridgeEvents = bridge_->takeEvents();
    }
    for (auto& event : bridgeEvents) handleBridgeEvent(event);
    if (appEvents.empty() && originEvents.empty() && bridgeEvents.empty()) break;
  }
  if (bridge_ && bridge_->broken() && !appGoingAway_) {
    // Later streams would only fail on a connection that is out of step: the app opens a new
    // connection for them.
    appGoingAway_ = true;
    connectionLog().write(Log::Level::info, flowID_, "h1 bridge ended: " + *bridge_->failure());
    DiagLog::log("h2", [&] { return "h1 bridge ended: " + *bridge_->failure(); });
    app_.goAwayGracefully();
  }
  processing_ = false;
}

// Returns null for a stream that has no relay, for example one whose close event already erased
// it.
H2StreamRelay* H2ConnectionRelay::relayFor(std::int32_t appStream) {
  auto found = streams_.find(appStream);
  return found == streams_.end() ? nullptr : found->second.get();
}

H2StreamRelay* H2ConnectionRelay::relayForOrigin(std::int32_t originStream) {
  auto found = appStreamOfOrigin_.find(originStream);
  // Two lookups: an origin stream whose app stream was erased also yields null.
  return found == appStreamOfOrigin_.end() ? nullptr : relayFor(found->second);
}

void H2ConnectionRelay::newAppStream(H2Event& event) {
  auto head = h2headers::requestHead(event.fields);
  // Heads that requestHead rejects (no method, CONNECT, an unknown pseudo-header) reset the app
  // stream with PROTOCOL_ERROR, and no relay is created.
  if (!head) {
    app_.resetStream(event.stream, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  std::shared_ptr<FlowCapture> capture;
  if (hooks_.newStreamCapture) capture = hooks_.newStreamCapture();
  // The flow id is stamped on each stream's record so the records of one connection can be tied
  // together.
  if (capture) capture->flowID = flowID_;
  auto relay = std::make_unique<H2StreamRelay>(
      event.stream, std::move(capture), hooks_.shouldBlockRequest, hooks_.shouldRewriteRequest,
      app_, origin_.get(), bridge_.get(), flowID_);
  // The relay is stored before requestHead runs. Its origin stream id is read only after that
  // call, so a stream opened during it gets mapped.
  H2StreamRelay& stream = *relay;
  streams_[event.stream] = std::move(relay);
  stream.requestHead(std::move(*head), event.endStream);
  // When originStream() yields nothing, no mapping is added, and origin events cannot reach this
  // relay.
  if (auto originStream = stream.originStream()) appStreamOfOrigin_[*originStream] = event.stream;
}

void H2ConnectionRelay::handleAppEvent(H2Event& event) {
  switch (event.kind) {
    case H2Event::Kind::headers:
      newAppStream(event);
      return;
    case H2Event::Kind::data:
      if (auto* relay = relayFor(event.stream)) {
        relay->requestBody(std::move(event.bytes));
      } else {
        // Data for a stream with no relay is still consumed, so the connection's flow-control
        // window is not used up by bytes nobody reads.
        app_.consume(event.stream, event.bytes.size());
      }
      return;
    case H2Event::Kind::end:
      if (auto* relay = relayFor(event.stream)) relay->requestEnd(std::move(event.fields));
      return;
    case H2Event::Kind::closed:
      if (auto* relay = relayFor(event.stream)) {
        relay->appStreamClosed(event.errorCode);
        // The relay is told of the close before it is erased. Its origin mapping stays until the
        // origin stream closes.
        streams_.erase(event.stream);
      }
      return;
    case H2Event::Kind::dataTaken:
      if (auto* relay = relayFor(event.stream)) relay->appTookResponseBytes(event.taken);
      return;
  }
}

void H2ConnectionRelay::handleOriginEvent(H2Event& event) {
  H2StreamRelay* relay = relayForOrigin(event.stream);
  switch (event.kind) {
    case H2Event::Kind::headers: {
      if (!relay) return;
      auto head = h2headers::responseHead(event.fields);
      if (!head) {
        relay->originStreamFailed("malformed response head");
        return;
      }
      relay->responseHead(std::move(*head), event.endStream);
      return;
    }
    case H2Event::Kind::data:
      if (relay) {
        relay->responseBody(std::move(event.bytes));
      } else {
        // Unrouted origin data is consumed for the same flow-control reason as on the app side.
        origin_->consume(event.stream, event.bytes.size());
      }
      return;
    case H2Event::Kind::end:
      if (relay) relay->responseEnd(std::move(event.fields));
      return;
    case H2Event::Kind::closed:
      if (relay) relay->originStreamClosed(event.errorCode);
      // The mapping is erased even when no relay is left, so closed origin streams never
      // accumulate.
      appStreamOfOrigin_.erase(event.stream);
      return;
    case H2Event::Kind::dataTaken:
      if (relay) relay->originTookRequestBytes(event.taken);
      return;
  }
}

void H2ConnectionRelay::handleBridgeEvent(H2OverH1OriginBridge::Event& event) {
  H2StreamRelay* relay = relayFor(event.stream);
  if (!relay) return;
  using Kind = H2OverH1OriginBridge::Event::Kind;
  switch (event.kind) {
    case Kind::responseHead:
      // An answer without a body ends the stream with its HEADERS.
      relay->responseHead(std::move(event.head), event.bodyless);
      return;
    case Kind::responseBody:
      relay->responseBody(std::move(event.bytes));
      return;
    case Kind::responseEnd:
      relay->responseEnd();
      return;
    // A failed event carries its reason text in bytes.
    case Kind::failed:
      relay->h1BridgeFailed(event.bytes);
      return;
    case Kind::bodyTaken:
      relay->originTookRequestBytes(event.taken);
      return;
  }
}

void H2ConnectionRelay::pumpBridge() {
  // Only the active request's response is decoded, with a budget equal to the room left under
  // maxResponseBacklog. For example, a backlog of 60000 with the default 65536 allows 5536 bytes.
  // A backlog of 65536 or more decodes nothing, and origin bytes pile up until wantsOriginBytes
  // turns false.
  auto active = bridge_->activeStream();
  if (!active) return;
  std::size_t backlog = app_.queuedBytes(*active);
  if (backlog < options_.maxResponseBacklog) bridge_->decode(options_.maxResponseBacklog - backlog);
}

}  // namespace wirelark
