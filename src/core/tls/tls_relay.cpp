#include "core/tls/tls_relay.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <utility>

#include "core/capture/flow_capture.h"
#include "core/relays/loop_scratch.h"
#include "core/relays/origin_connect.h"
#include "core/tap/relay_tap.h"
#include "core/tls/tls_client_hello.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& relayLog() {
  static const Log log(Log::engineSubsystem, "TLSRelay");
  return log;
}

constexpr std::string_view pinnedDetail = "pinned — app rejected our certificate";

std::string resolvableHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool offers(const std::vector<std::string>& protocols, std::string_view name) {
  return std::find(protocols.begin(), protocols.end(), name) != protocols.end();
}

}  // namespace

TLSRelay::TLSRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow,
                   std::string sniFallbackHost, std::string originHost, std::uint16_t originPort,
                   ContextForHost contextForHost,
                   std::shared_ptr<const OriginTLSSession::Context> originContext,
                   std::shared_ptr<FlowCapture> capture, InterceptionPlan plan,
                   PinnedHandler onPinned, DoneHandler onDone, Options options)
    : loop_(loop),
      flow_(std::move(flow)),
      sniFallbackHost_(std::move(sniFallbackHost)),
      originHost_(std::move(originHost)),
      originPort_(originPort),
      contextForHost_(std::move(contextForHost)),
      originContext_(std::move(originContext)),
      capture_(std::move(capture)),
      plan_(std::move(plan)),
      onPinned_(std::move(onPinned)),
      onDone_(std::move(onDone)),
      options_(options),
      helloReader_(options_.maxClientHelloBytes),
      resolver_(loop),
      connectTimer_(loop),
      handshakeTimer_(loop) {
  assert(originContext_);
}

TLSRelay::~TLSRelay() = default;

template <typename F>
void TLSRelay::onLoop(F&& work) {
  asio::dispatch(loop_, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

std::optional<std::string> TLSRelay::h2Host() const {
  std::lock_guard guard(h2HostLock_);
  return h2Host_;
}

void TLSRelay::start() {
  // The network condition paces both directions: every chunk for the client (handshake flights
  // included) and the plaintext for the origin. A chunk waiting in a pacer is still the relay's,
  // so the windows bound what a throttled flow holds.
  onLoop([](TLSRelay& self) {
    self.handshakeTimer_.expires_after(self.options_.handshakeTimeout);
    self.handshakeTimer_.async_wait([weak = self.weak_from_this()](const std::error_code& error) {
      auto relay = weak.lock();
      if (!relay || error) return;
      relay->handshakeTimedOut();
    });
    if (!self.plan_.throttle) return;
    self.toApp_.setPacer(Throttle::download(*self.plan_.throttle, self.loop_),
                         [&self] { self.flushToApp(); });
    self.uploadPacer_ = Throttle::upload(*self.plan_.throttle, self.loop_);
  });
  std::weak_ptr<TLSRelay> weak = weak_from_this();
  flow_->setCallbacks({
      [weak](std::string bytes) {
        if (auto self = weak.lock()) {
          self->onLoop([bytes = std::move(bytes)](TLSRelay& relay) mutable {
            relay.onAppBytes(std::move(bytes));
          });
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](TLSRelay& relay) { relay.appClosed(); });
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](TLSRelay& relay) { relay.flushToApp(); });
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](TLSRelay& relay) { relay.appClosed(); });
      },
  });
}

void TLSRelay::cancel() {
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
}

void TLSRelay::closeIfBlindAndBlocked(std::function<bool(const std::string& host)> blocked) {
  asio::post(loop_, [weak = weak_from_this(), blocked = std::move(blocked)] {
    auto self = weak.lock();
    if (!self || self->finished_ || !self->decrypted) return;
    if (self->h2_ || (self->tap_ && !self->tap_->webSocketMode())) return;
    const std::string& host = self->decrypted->host;
    if (!blocked(host)) return;
    relayLog().write(Log::Level::info, self->flowID, "closing " + host + ": now blocked");
    DiagLog::log("rules", [&] { return "closing " + host + ": now blocked"; });
    self->flow_->abort();
    self->finish();
  });
}

// --- client side -------------------------------------------------------------------------------

void TLSRelay::onAppBytes(std::string bytes) {
  if (finished_ || refusing_) return;
  auto count = static_cast<std::int64_t>(bytes.size());
  if (plainMode_) {
    sendRawToOrigin(std::move(bytes));
    acknowledgeApp(count);
    return;
  }
  if (sniResolved_) {
    if (!bridge_) {
      // Waiting for the origin's protocol choice or for our flight: a client has nothing to say
      // before our ServerHello, so what it sends meanwhile stays small or ends the relay.
      earlyAppByteCount_ += bytes.size();
      if (earlyAppByteCount_ > options_.maxClientHelloBytes) {
        flow_->abort();
        finish();
        return;
      }
      earlyAppBytes_.push_back(std::move(bytes));
      acknowledgeApp(count);
      return;
    }
    bool alive = bridge_->feedFromApp(bytes);
    if (finished_) return;
    if (!alive) {
      finish();
      return;
    }
    drainAppOutbound();
    acknowledgeApp(count);
    return;
  }
  handshakeBuffer_ += bytes;
  acknowledgeApp(count);
  resolveHello(bytes);
}

void TLSRelay::resolveHello(std::string_view fresh) {
  auto hello = helloReader_.feed(fresh);
  if (!hello) {
    DiagLog::log("flow", [&] {
      return sniFallbackHost_ + ":" + std::to_string(originPort_) + " not TLS -> blind relay";
    });
    plainMode_ = true;
    handshakeTimer_.cancel();
    sniResolved_ = true;
    host_ = sniFallbackHost_;
    if (capture_) {
      capture_->finalize(Transaction::State::tunnelled,
                         "not TLS on :" + std::to_string(originPort_));
    }
    earlyPlaintextToOrigin_.push_back(std::move(handshakeBuffer_));
    handshakeBuffer_.clear();
    connectOrigin(false, {});
    return;
  }
  if (!hello->complete) return;
  sniResolved_ = true;
  if (hello->sni && TLSClientHello::isUsableServerName(*hello->sni)) {
    host_ = *hello->sni;
  } else {
    if (hello->sni) {
      relayLog().write(Log::Level::notice, flowID,
                       "ignoring a server name that is not a DNS name; using " + sniFallbackHost_);
    }
    host_ = sniFallbackHost_;
  }
  std::string clientHello = std::move(handshakeBuffer_);
  handshakeBuffer_.clear();
  clientProtocols_ = hello->alpn;
  if (options_.relaysHTTP2 && plan_.allowsHTTP2 && offers(hello->alpn, "h2")) {
    pendingClientHello_ = std::move(clientHello);
    if (handshakeWorker) {
      // The host's leaf is made while the origin chooses (it serves either choice); the same
      // worker then computes our flight with it.
      asio::post(*handshakeWorker, [contextForHost = contextForHost_, host = host_] {
        try {
          contextForHost(host, {"h2"});
        } catch (const std::exception&) {
          // Asked again once the origin has chosen, which reports the failure.
        }
      });
    }
    connectOrigin(true, {"h2", "http/1.1"});
    return;
  }
  beginHandshake(std::move(clientHello), {"http/1.1"}, true);
}

// The client-side session is made, and fed the ClientHello, off the loop when there is a worker.
// Until the loop has taken it, the session may only record a failure (its other events need the
// client's later bytes, which the loop feeds).
struct TLSRelay::BridgeGate {
  bool onLoop = false;
  std::optional<std::pair<bool, std::string>> failure;
};

// What the worker hands back: the session with its first flight, or why there is none.
struct TLSRelay::ClientFlight {
  std::unique_ptr<TLSBridge> bridge;
  std::string bytes;
  std::optional<std::string> contextError;
  std::shared_ptr<BridgeGate> gate;
};

void TLSRelay::beginHandshake(std::string clientHello, std::vector<std::string> protocols,
                              bool connectingOrigin) {
  auto gate = std::make_shared<BridgeGate>();
  std::weak_ptr<TLSRelay> weak = weak_from_this();
  auto compute = [contextForHost = contextForHost_, host = host_, protocols,
                  hello = std::move(clientHello), weak, gate]() {
    ClientFlight flight;
    flight.gate = gate;
    try {
      flight.bridge = std::make_unique<TLSBridge>(
          contextForHost(host, protocols),
          TLSBridge::Handlers{
              [weak, gate](std::string_view plaintext) {
                assert(gate->onLoop);
                if (auto self = weak.lock()) self->plaintextFromApp(plaintext);
              },
              [weak, gate](const std::optional<std::string>& protocol) {
                assert(gate->onLoop);
                if (auto self = weak.lock()) self->appHandshakeComplete(protocol);
              },
              [weak, gate](bool beforeHandshake, const std::string& reason) {
                if (!gate->onLoop) {
                  gate->failure.emplace(beforeHandshake, reason);
                  return;
                }
                if (auto self = weak.lock()) self->appHandshakeFailed(beforeHandshake, reason);
              },
              // The client's close_notify: its TCP end follows, which ends the relay.
              {},
          });
      flight.bridge->feedFromApp(hello);
      flight.bytes = flight.bridge->takeOutbound();
    } catch (const std::exception& error) {
      flight.bridge.reset();
      flight.contextError = error.what();
    }
    return flight;
  };
  // The origin first: its connection and hello are under way while our flight is computed (and
  // the worker, when it wakes on this loop's processor, only takes it while the loop waits).
  if (connectingOrigin) connectOrigin(true, protocols);
  if (finished_) return;
  if (!handshakeWorker) {
    clientFlightReady(compute());
    return;
  }
  asio::post(*handshakeWorker, [compute = std::move(compute), weak, &loop = loop_] {
    auto flight = std::make_shared<ClientFlight>(compute());
    asio::post(loop, [weak, flight] {
      if (auto self = weak.lock()) self->clientFlightReady(std::move(*flight));
    });
  });
}

void TLSRelay::clientFlightReady(ClientFlight flight) {
  if (finished_) return;
  if (flight.contextError) {
    relayLog().write(Log::Level::error, flowID,
                     "leaf context failed for " + host_ + ": " + *flight.contextError);
    flow_->abort();
    finish();
    return;
  }
  flight.gate->onLoop = true;
  if (flight.gate->failure) {
    // The hello itself was refused (a protocol version below TLS 1.2, no cipher suite in
    // common): what the session wrote is its alert alone, which carries no certificate, so it
    // goes out without waiting for the origin.
    refuseHello(std::move(flight.bytes), flight.gate->failure->second);
    return;
  }
  bridge_ = std::move(flight.bridge);
  // Held back until the origin has proven itself.
  toApp_.push(std::move(flight.bytes));
  flushToApp();
  auto early = std::move(earlyAppBytes_);
  earlyAppBytes_.clear();
  earlyAppByteCount_ = 0;
  for (auto& bytes : early) {
    if (finished_ || !bridge_) return;
    if (!bridge_->feedFromApp(bytes)) {
      if (!finished_) finish();
      return;
    }
    drainAppOutbound();
  }
}

void TLSRelay::refuseHello(std::string alert, const std::string& reason) {
  relayLog().write(Log::Level::info, flowID, "client hello for " + host_ + " refused: " + reason);
  if (capture_) {
    capture_->finalize(Transaction::State::failed, "tls handshake with app failed: " + reason);
  }
  // Nothing else reaches the client; the origin connection goes with the relay once the alert
  // is out.
  refusing_ = true;
  if (alert.empty()) {
    flow_->abort();
    finish();
    return;
  }
  flow_->send(std::move(alert), [weak = weak_from_this()](std::int64_t) {
    if (auto self = weak.lock()) {
      self->onLoop([](TLSRelay& relay) {
        relay.flow_->closeWrite();
        relay.finish();
      });
    }
  });
}

void TLSRelay::handshakeTimedOut() {
  if (finished_ || appHandshakeDone_ || plainMode_) return;
  relayLog().write(Log::Level::info, flowID,
                   "client TLS handshake for " + (host_.empty() ? sniFallbackHost_ : host_) +
                       " not completed within " +
                       std::to_string(options_.handshakeTimeout.count()) + " ms");
  if (capture_) capture_->finalize(Transaction::State::failed, "tls handshake with app timed out");
  flow_->abort();
  finish();
}

void TLSRelay::appHandshakeComplete(const std::optional<std::string>& protocol) {
  if (finished_) return;
  appHandshakeDone_ = true;
  handshakeTimer_.cancel();
  appALPN_ = protocol;
  if (originRefusal_) return;  // answered at the client's first request
  if (attemptingH2_) {
    tryBranchH2();
    return;
  }
  if (capture_ || plan_.anyRuleFlag()) installTap();
}

void TLSRelay::appHandshakeFailed(bool /*beforeHandshake*/, const std::string& reason) {
  if (finished_) return;
  relayLog().write(Log::Level::info, flowID, "client TLS failed for " + host_ + ": " + reason);
  // Only a certificate alert is the client's verdict on our certificate. A hello we cannot serve
  // (an old version, garbage), a protocol error or a renegotiation attempt says nothing about
  // it: that connection fails alone and the host stays decrypted.
  if (bridge_ && bridge_->peerRefusedCertificate() && !sawAppPlaintext_ && !originRefusal_) {
    if (refusalMeansPinned && onPinned_) onPinned_(host_);
    if (capture_) capture_->finalize(Transaction::State::tunnelled, std::string(pinnedDetail));
  } else if (capture_ && !originRefusal_) {
    // (A refused origin's row is already final.)
    capture_->finalize(Transaction::State::failed, "tls handshake with app failed: " + reason);
  }
  // The alert the session made (if any) still goes out; the flow is then closed.
  drainAppOutbound();
  flow_->abort();
  finish();
}

void TLSRelay::appClosed() {
  if (finished_) return;
  // A close without a request soon after our certificate reached the client: a pinning client
  // checking its pin after the handshake, or a browser dropping a spare connection. The router
  // tells them apart from the client's other connections to the host.
  if (!plainMode_ && !sawAppPlaintext_ && !originRefusal_ && appHandshakeStartedAt_ &&
      std::chrono::steady_clock::now() - *appHandshakeStartedAt_ < options_.pinnedWindow &&
      (!closedUnusedMeansPinned || closedUnusedMeansPinned(host_))) {
    if (onPinned_) onPinned_(host_);
    if (capture_) capture_->finalize(Transaction::State::tunnelled, std::string(pinnedDetail));
  }
  finish();
}

void TLSRelay::installTap() {
  // The tap lives inside the relay and is fed only by it, so its hooks may use `this`.
  tap_ = makeRelayTap(RelayTapWiring{
                          loop_,
                          plan_,
                          capture_.get(),
                          flowID,
                          relayLog(),
                          weak_from_this(),
                          tapState_,
                          [this](std::string bytes) { sendPlaintextToOrigin(bytes); },
                          [this](std::string bytes) {
                            if (!bridge_) return;
                            bridge_->writePlaintext(bytes);
                            drainAppOutbound();
                          },
                          [this] {
                            releaseHeldAcks();
                            flushToApp();
                          },
                          [this] { dropFlow("dropped at a breakpoint"); },
                      },
                      capture_);
}

void TLSRelay::dropTapIfBailed() {
  if (!tap_ || finished_) return;
  TapHandover handover = handOverGivenUpTap(*tap_, tapState_, relayLog(), flowID);
  auto release = [this] {
    // Not destroyed here: the tap's own call may still be on the stack.
    tap_->finish();
    asio::post(loop_, [tap = std::shared_ptr<HTTPTap>(std::move(tap_))] {});
  };
  switch (handover.kind) {
    case TapHandover::Kind::keep:
      return;
    case TapHandover::Kind::release:
      release();
      return;
    case TapHandover::Kind::closeClient:
      flow_->abort();
      finish();
      return;
    case TapHandover::Kind::relayRaw:
      break;
  }
  release();
  if (!handover.toOrigin.empty()) sendPlaintextToOrigin(handover.toOrigin);
  if (!handover.toApp.empty() && bridge_) {
    bridge_->writePlaintext(handover.toApp);
    drainAppOutbound();
  }
}

void TLSRelay::settleRefusal() {
  if (!tap_ || finished_ || closeAfterAnswer_) return;
  switch (tap_->refusal()) {
    case HTTPTap::Refusal::none:
    case HTTPTap::Refusal::waiting:
      return;
    case HTTPTap::Refusal::close:
      tap_->concludeRefusal();
      flow_->abort();
      finish();
      return;
    case HTTPTap::Refusal::answer:
      break;
  }
  // Behind every earlier answer; the connection ends once it is out.
  closeAfterAnswer_ = true;
  std::string answer = tap_->concludeRefusal();
  if (bridge_) bridge_->writePlaintext(answer);
  drainAppOutbound();
}

void TLSRelay::dropFlow(const std::string& detail) {
  if (finished_) return;
  if (capture_ && capture_->current()) capture_->finalize(Transaction::State::failed, detail);
  flow_->abort();
  finish();
}

void TLSRelay::plaintextFromApp(std::string_view bytes) {
  if (finished_) return;
  if (!std::exchange(sawAppPlaintext_, true) && onCertificateAccepted) onCertificateAccepted(host_);
  if (originRefusal_) {
    answerOriginRefusal();
    return;
  }
  if (h2_) {
    // A failed session has queued its GOAWAY; the relay ends once that is out.
    h2_->feedApp(bytes);
    pumpH2();
    return;
  }
  if (tap_ && tapState_.forwarding) {
    // What reaches the origin is what the tap emits.
    tap_->consumeRequestBytes(bytes);
    if (tapState_.blockedNow) {
      flow_->abort();
      finish();
      return;
    }
    dropTapIfBailed();
    settleRefusal();
    return;
  }
  if (tap_) {
    tap_->consumeRequestBytes(bytes);
    dropTapIfBailed();
    if (tap_ && tap_->requestRefused()) {
      // Not a byte of the refused request, nor of anything after it, goes to the origin.
      heldHead_.clear();
      settleRefusal();
      return;
    }
  }
  if (tapState_.blockedNow) {
    flow_->abort();
    finish();
    return;
  }
  std::size_t unfinished = tap_ ? tap_->unfinishedRequestHead() : 0;
  if (unfinished == 0 && heldHead_.empty()) {
    sendPlaintextToOrigin(bytes);
    return;
  }
  // A head goes on only once it is whole and found safe.
  std::string all = std::move(heldHead_) + std::string(bytes);
  unfinished = std::min(unfinished, all.size());
  heldHead_ = all.substr(all.size() - unfinished);
  all.resize(all.size() - unfinished);
  if (!all.empty()) sendPlaintextToOrigin(all);
}

void TLSRelay::drainAppOutbound() {
  if (!bridge_) return;
  toApp_.push(bridge_->takeOutbound());
  flushToApp();
}

void TLSRelay::flushToApp() {
  if (toApp_.sending() || finished_ || refusing_) return;
  // Nothing of ours reaches the client before the origin has proven who it is, or has been
  // refused (the client then hears why).
  if (!originTrusted_ && !originRefusal_) return;
  if (toApp_.empty() && h2_) {
    pullH2ToApp();
    pushH2ToOrigin();
    if (finished_) return;
  }
  if (toApp_.empty()) {
    // In HTTP/2 modes the end of the origin is the app session's business: streams that were
    // answered still drain at the client's pace, and the session ends after its GOAWAY. A held
    // message still being transformed or paused may yet owe the client an answer, and paced
    // chunks may still be on their way. Requests the origin left unanswered when it closed are
    // owed nothing more: the client must see the close at once.
    bool tapOwes = tap_ && tapState_.forwarding && tap_->waitingOnRule();
    bool originDone = h2_ ? h2_->appFinished() : (upstreamEOF_ && !tapOwes) || closeAfterAnswer_;
    if (originDone && !toApp_.pacing()) {
      if (bridge_ && bridge_->handshakeDone() && !closeNotifySent_) {
        closeNotifySent_ = true;
        bridge_->shutdown();
        std::string bytes = bridge_->takeOutbound();
        if (!bytes.empty()) {
          toApp_.push(std::move(bytes));
          flushToApp();
          return;
        }
      }
      flow_->closeWrite();
      finish();
      return;
    }
    readOrigin();
    return;
  }
  if (!appHandshakeStartedAt_ && !plainMode_) {
    appHandshakeStartedAt_ = std::chrono::steady_clock::now();
  }
  toApp_.sendFront(*flow_, true, [weak = weak_from_this()](std::size_t size, std::int64_t sent) {
    if (auto self = weak.lock()) {
      self->onLoop([size, sent](TLSRelay& relay) { relay.appSent(size, sent); });
    }
  });
  readOrigin();
}

void TLSRelay::appSent(std::size_t size, std::int64_t sent) {
  if (finished_) return;
  toApp_.sent(
      *flow_, size, sent, [this] { flushToApp(); }, [this] { finish(); });
}

// Client bytes kept aside by the tap behind a held request, and plaintext waiting in the upload
// pacer, count against the same bound.
std::size_t TLSRelay::pendingToOrigin() const {
  std::size_t backlog = tap_ && tapState_.forwarding ? tap_->requestBacklogBytes() : 0;
  std::size_t paced = uploadPacer_ ? uploadPacer_->waitingBytes() : 0;
  return toOriginBytes_ + backlog + paced;
}

void TLSRelay::acknowledgeApp(std::int64_t count) {
  if (pendingToOrigin() < options_.maxPendingToOrigin && heldAcks_ == 0) {
    flow_->ackInbound(count);
  } else {
    heldAcks_ += count;
  }
}

void TLSRelay::releaseHeldAcks() {
  if (heldAcks_ > 0 && pendingToOrigin() < options_.maxPendingToOrigin) {
    std::int64_t count = heldAcks_;
    heldAcks_ = 0;
    flow_->ackInbound(count);
  }
}

// --- origin side -------------------------------------------------------------------------------

void TLSRelay::connectOrigin(bool useTLS, std::vector<std::string> protocols) {
  if (finished_ || originState_ != OriginState::idle) return;
  originState_ = OriginState::connecting;
  originUsesTLS_ = useTLS;
  originProtocols_ = std::move(protocols);
  originSocket_ = std::make_shared<asio::ip::tcp::socket>(loop_);
  connectTimer_.expires_after(options_.connectTimeout);
  connectTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || error || self->finished_) return;
    if (self->originState_ == OriginState::connecting) {
      self->originFailed(Transaction::State::failed,
                         "origin unreachable: no answer within " +
                             std::to_string(self->options_.connectTimeout.count()) + " ms");
    }
  });
  // An address needs no resolver (whose answer comes from another thread).
  std::error_code notAnAddress;
  auto address = asio::ip::make_address(resolvableHost(originHost_), notAnAddress);
  if (!notAnAddress) {
    connectTo({asio::ip::tcp::endpoint(address, originPort_)});
  } else {
    resolveOrigin();
  }
  // The ClientHello is made while the connection is being set up; it goes out once connected.
  if (useTLS) startOriginSession();
}

void TLSRelay::resolveOrigin() {
  resolver_.async_resolve(resolvableHost(originHost_), std::to_string(originPort_),
                          [weak = weak_from_this()](const std::error_code& error,
                                                    asio::ip::tcp::resolver::results_type results) {
                            auto self = weak.lock();
                            if (!self || self->finished_) return;
                            if (error) {
                              self->originFailed(Transaction::State::failed,
                                                 "origin unreachable: " + error.message());
                              return;
                            }
                            self->connectTo({results.begin(), results.end()});
                          });
}

void TLSRelay::connectTo(std::vector<asio::ip::tcp::endpoint> endpoints) {
  asio::ip::tcp::endpoint first = endpoints.empty() ? asio::ip::tcp::endpoint() : endpoints.front();
  asio::async_connect(*originSocket_, endpoints,
                      [weak = weak_from_this(), first, socket = originSocket_](
                          const std::error_code& error, const asio::ip::tcp::endpoint&) {
                        auto self = weak.lock();
                        if (!self || self->finished_) return;
                        if (error) {
                          self->originFailed(
                              Transaction::State::failed,
                              "origin unreachable: " + originConnectFailure(error, *socket, first));
                          return;
                        }
                        self->originConnected();
                      });
}

bool TLSRelay::startOriginSession() {
  std::weak_ptr<TLSRelay> weak = weak_from_this();
  try {
    originTLS_ = std::make_unique<OriginTLSSession>(
        *originContext_, host_, originProtocols_,
        MemoryTLS::Callbacks{
            [weak](std::string_view plaintext) {
              if (auto self = weak.lock()) self->plaintextFromOrigin(plaintext);
            },
            [weak](const std::optional<std::string>& protocol) {
              if (auto self = weak.lock()) self->originHandshakeComplete(protocol);
            },
            [weak](bool beforeHandshake, const std::string& reason) {
              auto self = weak.lock();
              if (!self || self->finished_) return;
              relayLog().write(Log::Level::error, self->flowID,
                               "origin TLS failed " + self->host_ + ": " + reason);
              if (beforeHandshake) {
                self->originRefused("origin tls: " + reason, reason);
              } else {
                self->flow_->abort();
                self->finish();
              }
            },
            [weak] {
              // close_notify from the origin: its stream has ended.
              if (auto self = weak.lock()) self->upstreamEOF_ = true;
            },
        },
        [weak] {
          if (auto self = weak.lock()) self->originProven();
        },
        originSessionKey(), verifiesOrigin);
  } catch (const std::exception& error) {
    originFailed(Transaction::State::failed, std::string("origin tls: ") + error.what());
    return false;
  }
  return originTLS_->start();
}

void TLSRelay::originConnected() {
  originState_ = OriginState::connected;
  connectTimer_.cancel();
  std::error_code ignored;
  originSocket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  originSocket_->non_blocking(true, ignored);
  if (!originUsesTLS_) {
    originTrusted_ = true;
    originReadyForPlaintext();
    return;
  }
  pumpTLSToOrigin();
  readOrigin();
}

void TLSRelay::originProven() {
  if (finished_ || originTrusted_) return;
  originTrusted_ = true;
  // Our flight, computed meanwhile, may go out while the origin's handshake completes.
  if (bridge_) flushToApp();
}

// A session is resumed only with the name it was verified for, at the same address and port,
// with the same protocol offer.
std::string TLSRelay::originSessionKey() const {
  std::string key = host_ + "|" + originHost_ + ":" + std::to_string(originPort_) + "|";
  for (const auto& protocol : originProtocols_) key += protocol + ",";
  // A session made without verification never stands in for a verified one.
  if (!verifiesOrigin) key += "|unverified";
  return key;
}

void TLSRelay::originHandshakeComplete(const std::optional<std::string>& protocol) {
  if (finished_) return;
  originALPN_ = protocol;
  originTrusted_ = true;
  if (pendingClientHello_) {
    originChoseProtocol(protocol);
    return;
  }
  originReadyForPlaintext();
  // The client's handshake flight, computed meanwhile, may go out now.
  flushToApp();
}

void TLSRelay::originChoseProtocol(const std::optional<std::string>& protocol) {
  if (!pendingClientHello_) return;
  std::string hello = std::move(*pendingClientHello_);
  pendingClientHello_.reset();
  // The client is offered only what the origin chose, so both sides usually speak the same.
  // A client that did not offer the origin's protocol (one that speaks only h2) is agreed h2
  // all the same, and its streams cross to the origin through the HTTP/1.1 bridge.
  originReadyForPlaintext();
  if (protocol == "h2" || (protocol && !offers(clientProtocols_, *protocol))) {
    attemptingH2_ = true;
    beginHandshake(std::move(hello), {"h2"}, false);
    return;
  }
  beginHandshake(std::move(hello), {"http/1.1"}, false);
}

void TLSRelay::originReadyForPlaintext() {
  originReady_ = true;
  auto early = std::move(earlyPlaintextToOrigin_);
  earlyPlaintextToOrigin_.clear();
  // These waited for the origin after their pacing, if any.
  for (auto& bytes : early) {
    if (plainMode_) {
      writeToOrigin(std::move(bytes));
    } else {
      encryptToOrigin(bytes);
    }
  }
  readOrigin();
}

void TLSRelay::originFailed(Transaction::State state, const std::string& detail) {
  // After a refusal the origin's side is closed: its aborted operations end nothing.
  if (finished_ || originRefusal_) return;
  DiagLog::log("relay", [&] { return host_ + ": " + detail; });
  relayLog().write(Log::Level::error, flowID,
                   "origin " + originHost_ + ":" + std::to_string(originPort_) + " " + detail);
  pendingClientHello_.reset();
  if (capture_) capture_->finalize(state, detail);
  flow_->abort();
  finish();
}

void TLSRelay::originRefused(const std::string& detail, const std::string& reason) {
  if (finished_ || originRefusal_) return;
  DiagLog::log("relay", [&] { return host_ + ": " + detail; });
  relayLog().write(Log::Level::error, flowID,
                   "origin " + originHost_ + ":" + std::to_string(originPort_) + " " + detail);
  if (capture_) capture_->finalize(Transaction::State::failed, detail);
  originRefusal_ = reason;
  // The origin's side is done; its session may be the caller, so it is released later.
  originState_ = OriginState::refused;
  connectTimer_.cancel();
  std::error_code ignored;
  if (originSocket_) originSocket_->close(ignored);
  asio::post(loop_, [origin = std::shared_ptr<OriginTLSSession>(std::move(originTLS_))] {});
  earlyPlaintextToOrigin_.clear();
  // Nothing more comes from the origin, but the connection ends only after the page.
  upstreamEOF_ = false;
  // The client is told why inside TLS, over HTTP/1.1 whatever it offered.
  if (pendingClientHello_) {
    std::string hello = std::move(*pendingClientHello_);
    pendingClientHello_.reset();
    beginHandshake(std::move(hello), {"http/1.1"}, false);
    return;
  }
  if (appHandshakeDone_ && sawAppPlaintext_) {
    answerOriginRefusal();
    return;
  }
  flushToApp();
}

// A 502 page naming the host and the reason, then the end of the connection.
void TLSRelay::answerOriginRefusal() {
  if (finished_ || refusalAnswered_ || !bridge_ || !originRefusal_) return;
  refusalAnswered_ = true;
  std::string body =
      "Wirelark could not make a trusted connection to " + host_ + ":\n" + *originRefusal_ + "\n";
  if (originRefusal_->starts_with("certificate verify failed")) {
    body +=
        "\nTo reach this host anyway, allow its unverified certificate in Settings > Proxy or "
        "from the request's inspector.\n";
  }
  std::string response =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
      body;
  bridge_->writePlaintext(response);
  // With the page queued, the origin's side counts as ended: the client gets close_notify once
  // the page is out.
  upstreamEOF_ = true;
  drainAppOutbound();
}

void TLSRelay::sendPlaintextToOrigin(std::string_view bytes) {
  if (!uploadPacer_) {
    encryptToOrigin(bytes);
    return;
  }
  // Paced as it comes (the delay does not add up along an upload); the client's bytes are
  // acknowledged only while what waits here stays under the bound.
  std::string chunk(bytes);
  std::size_t size = chunk.size();
  uploadPacer_->pace(size, [weak = weak_from_this(), chunk = std::move(chunk)] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->encryptToOrigin(chunk);
    self->releaseHeldAcks();
  });
}

void TLSRelay::sendRawToOrigin(std::string bytes) {
  auto write = [this](std::string chunk) {
    if (originReady_) {
      writeToOrigin(std::move(chunk));
    } else {
      earlyPlaintextToOrigin_.push_back(std::move(chunk));
    }
  };
  if (!uploadPacer_) {
    write(std::move(bytes));
    return;
  }
  std::size_t size = bytes.size();
  uploadPacer_->pace(size, [weak = weak_from_this(), write, bytes = std::move(bytes)]() mutable {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    write(std::move(bytes));
    self->releaseHeldAcks();
  });
}

void TLSRelay::encryptToOrigin(std::string_view bytes) {
  if (!originReady_ || !originTLS_) {
    earlyPlaintextToOrigin_.emplace_back(bytes);
    return;
  }
  if (!originTLS_->writePlaintext(bytes)) return;  // the failure callback decides
  pumpTLSToOrigin();
}

void TLSRelay::pumpTLSToOrigin() {
  if (!originTLS_) return;
  std::string bytes = originTLS_->takeOutbound();
  if (!bytes.empty()) writeToOrigin(std::move(bytes));
}

void TLSRelay::writeToOrigin(std::string bytes) {
  if (finished_ || bytes.empty()) return;
  toOriginBytes_ += bytes.size();
  toOrigin_.push_back(std::move(bytes));
  pumpOrigin();
}

void TLSRelay::pumpOrigin() {
  if (finished_ || originWriting_ || toOrigin_.empty() || originState_ != OriginState::connected) {
    return;
  }
  if (toOrigin_.size() > 1) {
    std::string joined;
    joined.reserve(toOriginBytes_);
    for (auto& chunk : toOrigin_) joined += chunk;
    toOrigin_.clear();
    toOrigin_.push_back(std::move(joined));
  }
  originWriting_ = true;
  asio::async_write(*originSocket_, asio::buffer(toOrigin_.front()),
                    [weak = weak_from_this()](const std::error_code& error, std::size_t) {
                      auto self = weak.lock();
                      if (!self || self->finished_) return;
                      self->originWriting_ = false;
                      if (self->originRefusal_) return;
                      if (error) {
                        DiagLog::log("relay",
                                     [&] { return "origin send failed: " + error.message(); });
                        self->flow_->abort();
                        self->finish();
                        return;
                      }
                      self->toOriginBytes_ -= self->toOrigin_.front().size();
                      self->toOrigin_.pop_front();
                      self->releaseHeldAcks();
                      if (self->h2_) self->pumpH2();
                      self->pumpOrigin();
                    });
}

void TLSRelay::readOrigin() {
  if (finished_ || originReading_ || originState_ != OriginState::connected || upstreamEOF_) {
    return;
  }
  if (toApp_.bytes() >= options_.maxPendingToApp) return;
  if (h2_ && !h2_->wantsOriginBytes()) return;
  // Origin bytes kept aside behind a held response count against the same bound.
  if (tap_ && tapState_.forwarding && tap_->responseBacklogBytes() >= options_.maxPendingToApp)
    return;
  originReading_ = true;
  originSocket_->async_wait(asio::socket_base::wait_read,
                            [weak = weak_from_this()](const std::error_code& error) {
                              if (auto self = weak.lock()) self->originReadable(error);
                            });
}

void TLSRelay::originReadable(const std::error_code& waitError) {
  if (finished_) return;
  originReading_ = false;
  if (originRefusal_) return;
  std::error_code error = waitError;
  std::size_t got = 0;
  auto& scratch = asio::use_service<LoopScratch>(loop_);
  if (!error) {
    got = originSocket_->read_some(
        asio::buffer(scratch.data(), std::min(options_.originReadLimit, LoopScratch::capacity)),
        error);
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    readOrigin();
    return;
  }
  if (got > 0) {
    std::string_view bytes(scratch.data(), got);
    if (originTLS_) {
      bool alive = originTLS_->feed(bytes);
      if (finished_) return;
      if (!alive) return;
      // Session tickets, key updates and alerts the session wants to answer.
      pumpTLSToOrigin();
    } else {
      plaintextFromOrigin(bytes);
    }
    if (finished_) return;
  }
  if (error == asio::error::eof || upstreamEOF_) {
    originEnded();
    return;
  }
  if (error) {
    relayLog().write(Log::Level::error, flowID, "origin receive error: " + error.message());
    flow_->abort();
    finish();
    return;
  }
  readOrigin();
}

void TLSRelay::plaintextFromOrigin(std::string_view bytes) {
  if (finished_) return;
  if (plainMode_) {
    toApp_.push(std::string(bytes));
    flushToApp();
    return;
  }
  if (attemptingH2_) {
    if (!h2_) {
      // The origin's SETTINGS, ahead of the client's handshake: fed once the session exists.
      earlyOriginH2_.append(bytes);
      if (earlyOriginH2_.size() > options_.maxEarlyOriginH2Bytes) {
        flow_->abort();
        finish();
      }
      return;
    }
    if (h2_->originProtocol() == H2ConnectionRelay::OriginProtocol::http2) {
      DiagLog::logDeferred(
          "h2", [&] { return "origin recv " + std::to_string(bytes.size()) + "B " + host_; });
    }
    h2_->feedOrigin(bytes);
    pumpH2();
    return;
  }
  if (capture_) capture_->responseBytesSeen += static_cast<std::int64_t>(bytes.size());
  if (tap_ && tapState_.forwarding) {
    // What reaches the client is what the tap emits.
    tap_->consumeResponseBytes(bytes);
    dropTapIfBailed();
    settleRefusal();
    return;
  }
  if (tap_) {
    tap_->consumeResponseBytes(bytes);
    dropTapIfBailed();
  }
  if (!bridge_ || finished_) return;
  bridge_->writePlaintext(bytes);
  drainAppOutbound();
  // The last answer the client was owed may have ended: a refused request is answered now.
  settleRefusal();
}

void TLSRelay::originEnded() {
  upstreamEOF_ = true;
  if (originTLS_ && !originTLS_->handshakeDone()) {
    originRefused("origin tls: connection closed during handshake",
                  "connection closed during handshake");
    return;
  }
  if (h2_) {
    DiagLog::log("h2", [&] { return "origin closed " + host_; });
    h2_->originEnded("origin closed the connection");
    pumpH2();
    return;
  }
  if (tap_) {
    tap_->consumeResponseEOF();
    dropTapIfBailed();
    settleRefusal();
    if (finished_) return;
  }
  flushToApp();
}

// --- HTTP/2 ------------------------------------------------------------------------------------

void TLSRelay::tryBranchH2() {
  bool appH2 = appALPN_ == "h2";
  bool originH2 = originALPN_ == "h2";
  if (appH2 && originH2) {
    beginH2(H2ConnectionRelay::OriginProtocol::http2);
    return;
  }
  if (appH2 && originALPN_) {
    beginH2(H2ConnectionRelay::OriginProtocol::http1);
    return;
  }
  if (!appH2 && !originH2) {
    attemptingH2_ = false;
    if (capture_ || plan_.anyRuleFlag()) installTap();
    return;
  }
  std::string app = appALPN_.value_or("nil");
  std::string origin = originALPN_.value_or("nil");
  relayLog().write(
      Log::Level::info, flowID,
      "h1/h2 ALPN mismatch app=" + app + " origin=" + origin + " host=" + host_ + " — dropping");
  DiagLog::log("h2",
               [&] { return "alpn mismatch " + host_ + " app=" + app + " origin=" + origin; });
  if (capture_) capture_->finalize(Transaction::State::tunnelled, "h1/h2 ALPN mismatch");
  flow_->abort();
  finish();
}

void TLSRelay::beginH2(H2ConnectionRelay::OriginProtocol protocol) {
  H2ConnectionRelay::Hooks hooks;
  // Asked for every stream whatever the flags said at the handshake: the hooks read the rules in
  // force, so a block saved while the session is open refuses its next stream.
  hooks.shouldBlockRequest = plan_.shouldBlockRequest;
  hooks.shouldRewriteRequest = plan_.shouldRewriteRequest;
  if (capture_) hooks.newStreamCapture = newStreamCapture;
  try {
    h2_ = std::make_unique<H2ConnectionRelay>(protocol, std::move(hooks), flowID, options_.h2);
  } catch (const std::exception& error) {
    relayLog().write(Log::Level::error, flowID,
                     std::string("h2 origin setup failed: ") + error.what());
    if (capture_) capture_->finalize(Transaction::State::tunnelled, "h2 origin setup failed");
    flow_->abort();
    finish();
    return;
  }
  {
    // A bridged session carries HTTP/2 to the client as well, where the rules that need the
    // messages as HTTP/1.1 cannot apply.
    std::lock_guard guard(h2HostLock_);
    h2Host_ = host_;
  }
  if (protocol == H2ConnectionRelay::OriginProtocol::http2) {
    relayLog().write(Log::Level::info, flowID, "h2 MITM active for " + host_);
    DiagLog::log("h2", [&] { return "active " + host_; });
  } else {
    relayLog().write(Log::Level::info, flowID, "h2-app/h1-origin translation active for " + host_);
    DiagLog::log("h2", [&] { return "h1 bridge active " + host_; });
  }
  if (!earlyOriginH2_.empty()) {
    std::string early = std::move(earlyOriginH2_);
    earlyOriginH2_.clear();
    h2_->feedOrigin(early);
  }
  pumpH2();
}

void TLSRelay::pushH2ToOrigin() {
  while (h2_ && !finished_ && pendingToOrigin() < options_.maxPendingToOrigin) {
    std::string plaintext = h2_->takeToOrigin(options_.maxPendingToOrigin - pendingToOrigin());
    if (plaintext.empty()) return;
    if (h2_->originProtocol() == H2ConnectionRelay::OriginProtocol::http2) {
      DiagLog::logDeferred(
          "h2", [&] { return "origin send " + std::to_string(plaintext.size()) + "B " + host_; });
    }
    sendPlaintextToOrigin(plaintext);
  }
}

bool TLSRelay::pullH2ToApp() {
  bool pulled = false;
  while (h2_ && bridge_ && !finished_ && toApp_.bytes() < options_.maxPendingToApp) {
    std::string plaintext = h2_->takeToApp(options_.maxPendingToApp - toApp_.bytes());
    if (plaintext.empty()) break;
    bridge_->writePlaintext(plaintext);
    std::string bytes = bridge_->takeOutbound();
    if (bytes.empty()) continue;
    toApp_.push(std::move(bytes));
    pulled = true;
  }
  return pulled;
}

void TLSRelay::pumpH2() {
  if (!h2_ || finished_) return;
  // What the app's side took may have returned window to the origin's streams, and the other
  // way round: both directions until neither moves.
  pushH2ToOrigin();
  pullH2ToApp();
  pushH2ToOrigin();
  if (finished_) return;
  flushToApp();
  if (finished_) return;
  readOrigin();
}

// --- end ---------------------------------------------------------------------------------------

void TLSRelay::finish() {
  if (finished_) return;
  finished_ = true;
  // The router's table may hold the last reference; it is dropped inside onDone.
  auto keepAlive = shared_from_this();
  {
    std::lock_guard guard(h2HostLock_);
    h2Host_.reset();
  }
  pendingClientHello_.reset();
  earlyAppBytes_.clear();
  if (capture_ && capture_->current()) {
    auto [state, detail] = capture_->diagnosis();
    capture_->finalize(state, detail);
  }
  // Every open stream is closed in its own capture record.
  if (h2_) h2_->finish();
  earlyOriginH2_.clear();
  if (tap_) tap_->finish();
  // The sessions and the tap may be finishing a call of their own further up the stack: they
  // are released once that has returned.
  asio::post(loop_, [tap = std::shared_ptr<HTTPTap>(std::move(tap_)),
                     bridge = std::shared_ptr<TLSBridge>(std::move(bridge_)),
                     origin = std::shared_ptr<OriginTLSSession>(std::move(originTLS_)),
                     h2 = std::shared_ptr<H2ConnectionRelay>(std::move(h2_))] {});
  std::error_code ignored;
  connectTimer_.cancel();
  handshakeTimer_.cancel();
  resolver_.cancel();
  if (originSocket_) {
    originSocket_->shutdown(asio::socket_base::shutdown_both, ignored);
    originSocket_->close(ignored);
  }
  // Paced chunks still waiting belong to this relay: they are dropped with it.
  toApp_.clear();
  uploadPacer_.reset();
  toOrigin_.clear();
  flow_->finish();
  if (auto done = std::move(onDone_)) done(*this);
}

}  // namespace wirelark
