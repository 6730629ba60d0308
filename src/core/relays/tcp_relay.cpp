#include "core/relays/tcp_relay.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>

#include "core/capture/flow_capture.h"
#include "core/relays/loop_scratch.h"
#include "core/relays/origin_connect.h"
#include "core/tap/relay_tap.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

// Pieces the tap emits are joined up to this size before a send.
constexpr std::size_t coalesceLimit = 16384;

const Log& relayLog() {
  static const Log log(Log::engineSubsystem, "TCPRelay");
  return log;
}

bool sameOrigin(const ProxyRequestStream::Origin& a, const ProxyRequestStream::Origin& b) {
  return a.port == b.port && a.host.size() == b.host.size() &&
         std::equal(a.host.begin(), a.host.end(), b.host.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Name resolution wants an IPv6 literal without its brackets.
std::string resolvableHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

TCPRelay::TCPRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string host,
                   std::uint16_t port, std::shared_ptr<FlowCapture> capture, InterceptionPlan plan,
                   DoneHandler onDone)
    : TCPRelay(loop, std::move(flow), std::move(host), port, std::move(capture), std::move(plan),
               std::move(onDone), Options{}) {}

TCPRelay::TCPRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string host,
                   std::uint16_t port, std::shared_ptr<FlowCapture> capture, InterceptionPlan plan,
                   DoneHandler onDone, Options options)
    : loop_(loop),
      flow_(std::move(flow)),
      origin_{std::move(host), port},
      capture_(std::move(capture)),
      plan_(std::move(plan)),
      onDone_(std::move(onDone)),
      options_(options),
      resolver_(loop),
      connectTimer_(loop),
      halfClosedTimer_(loop) {}

TCPRelay::~TCPRelay() = default;

template <typename F>
void TCPRelay::onLoop(F&& work) {
  asio::dispatch(loop_, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void TCPRelay::start() {
  onLoop([](TCPRelay& self) {
    if (self.readsProxyRequests) {
      self.requests_ = std::make_unique<ProxyRequestStream>(self.origin_);
    }
    // Proxy connections always need the tap: it tells when the current origin has answered,
    // before a request for another origin may go out.
    if (self.capture_ || self.plan_.anyRuleFlag() || self.requests_) self.installTap();
    // The network condition paces both directions; a chunk waiting in a pacer is still the
    // relay's, so the windows above bound what a throttled flow holds.
    if (self.plan_.throttle) {
      self.toApp_.setPacer(Throttle::download(*self.plan_.throttle, self.loop_), [&self] {
        if (!self.feedingTap_) self.flushToApp();
      });
      self.uploadPacer_ = Throttle::upload(*self.plan_.throttle, self.loop_);
    }
  });
  std::weak_ptr<TCPRelay> weak = weak_from_this();
  flow_->setCallbacks({
      [weak](std::string bytes) {
        if (auto self = weak.lock()) {
          self->onLoop([bytes = std::move(bytes)](TCPRelay& relay) mutable {
            relay.sendToOrigin(std::move(bytes));
          });
        }
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->onLoop([](TCPRelay& relay) {
            relay.appEOF_ = true;
            relay.armHalfClosedTimer();
            relay.pumpOrigin();
            relay.flushToApp();
          });
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](TCPRelay& relay) { relay.flushToApp(); });
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](TCPRelay& relay) { relay.finish(); });
      },
  });
  onLoop([](TCPRelay& self) { self.connectOrigin(); });
}

void TCPRelay::cancel() {
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
}

void TCPRelay::closeIfBlindAndBlocked(std::function<bool(const std::string& host)> blocked) {
  asio::post(loop_, [weak = weak_from_this(), blocked = std::move(blocked)] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    // A WebSocket sends no request the block hook could refuse.
    if (self->tap_ && !self->tap_->webSocketMode()) return;
    // A proxy connection may have moved on to another origin since it opened.
    const std::string& host = self->readsProxyRequests || self->displayHost.empty()
                                  ? self->origin_.host
                                  : self->displayHost;
    if (!blocked(host)) return;
    relayLog().write(Log::Level::info, self->flowID, "closing " + host + ": now blocked");
    DiagLog::log("rules", [&] { return "closing " + host + ": now blocked"; });
    self->flow_->abort();
    self->finish();
  });
}

// --- tap ---------------------------------------------------------------------------------------

void TCPRelay::installTap() {
  // The tap lives inside the relay and is fed only by it, so its hooks may use `this`.
  tap_ = makeRelayTap(RelayTapWiring{
                          loop_,
                          plan_,
                          capture_.get(),
                          flowID,
                          relayLog(),
                          weak_from_this(),
                          tapState_,
                          [this](std::string bytes) { queueTapOutput(std::move(bytes)); },
                          [this](std::string bytes) {
                            // Small pieces of one message (head, a short body, the end) go out as
                            // one send; large body chunks are handed on as they are, since copying
                            // them costs more than a send.
                            toApp_.push(std::move(bytes), true);
                            if (!feedingTap_) flushToApp();
                          },
                          [this] {
                            pumpOrigin();
                            flushToApp();
                          },
                          [this] { dropFlow("dropped at a breakpoint"); },
                      },
                      capture_);
}

void TCPRelay::queueTapOutput(std::string bytes) {
  bool frontInFlight = writingTapOutput_ && tapOutput_.size() == 1;
  if (!tapOutput_.empty() && !frontInFlight &&
      tapOutput_.back().size() + bytes.size() <= coalesceLimit) {
    tapOutput_.back() += bytes;
  } else {
    tapOutput_.push_back(std::move(bytes));
  }
  if (!feedingTap_) pumpOrigin();
}

void TCPRelay::dropTapIfBailed() {
  if (!tap_ || finished_) return;
  TapHandover handover = handOverGivenUpTap(*tap_, tapState_, relayLog(), flowID);
  switch (handover.kind) {
    case TapHandover::Kind::keep:
      return;
    case TapHandover::Kind::release:
      tap_.reset();
      return;
    case TapHandover::Kind::closeClient:
      flow_->abort();
      finish();
      return;
    case TapHandover::Kind::relayRaw:
      break;
  }
  tap_.reset();
  toApp_.push(std::move(handover.toApp));
  if (!handover.toOrigin.empty()) tapOutput_.push_back(std::move(handover.toOrigin));
  flushToApp();
  pumpOrigin();
}

void TCPRelay::settleRefusal() {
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
  toApp_.push(tap_->concludeRefusal());
  flushToApp();
}

void TCPRelay::dropFlow(const std::string& detail) {
  if (finished_) return;
  if (capture_ && capture_->current()) capture_->finalize(Transaction::State::failed, detail);
  flow_->abort();
  finish();
}

// --- origin connection -------------------------------------------------------------------------

void TCPRelay::connectOrigin() {
  if (finished_) return;
  std::uint64_t generation = ++originGeneration_;
  originState_ = OriginState::connecting;
  originSocket_ = std::make_shared<asio::ip::tcp::socket>(loop_);
  upstreamEOF_ = false;
  originWriteClosed_ = false;
  originReading_ = false;

  connectTimer_.expires_after(options_.connectTimeout);
  connectTimer_.async_wait([weak = weak_from_this(), generation](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || error || self->finished_ || generation != self->originGeneration_) return;
    if (self->originState_ == OriginState::connecting) {
      self->originFailed("origin unreachable: no answer within " +
                         std::to_string(self->options_.connectTimeout.count()) + " ms");
    }
  });
  resolver_.async_resolve(
      resolvableHost(origin_.host), std::to_string(origin_.port),
      [weak = weak_from_this(), generation](const std::error_code& error,
                                            asio::ip::tcp::resolver::results_type results) {
        auto self = weak.lock();
        if (!self || self->finished_ || generation != self->originGeneration_) return;
        if (error) {
          self->originFailed("origin unreachable: " + error.message());
          return;
        }
        asio::ip::tcp::endpoint first = results.begin()->endpoint();
        asio::async_connect(
            *self->originSocket_, results,
            [weak = std::weak_ptr<TCPRelay>(self), generation, first, socket = self->originSocket_](
                const std::error_code& error, const asio::ip::tcp::endpoint&) {
              auto self = weak.lock();
              if (!self || self->finished_ || generation != self->originGeneration_) return;
              if (error) {
                self->originFailed("origin failed: " + originConnectFailure(error, *socket, first));
                return;
              }
              self->originConnected(generation);
            });
      });
}

void TCPRelay::originConnected(std::uint64_t) {
  originState_ = OriginState::ready;
  connectTimer_.cancel();
  std::error_code ignored;
  originSocket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  originSocket_->non_blocking(true, ignored);
  readOrigin();
  pumpOrigin();
}

void TCPRelay::originFailed(const std::string& reason) {
  if (finished_) return;
  DiagLog::log("relay", [&] { return reason; });
  relayLog().write(Log::Level::error, flowID,
                   "origin connection failed: " + origin_.host + ":" +
                       std::to_string(origin_.port) + ": " + reason);
  // The request already recorded says why it got no answer, not only that it got none.
  if (capture_ && capture_->current()) capture_->finalize(Transaction::State::failed, reason);
  flow_->abort();
  finish();
}

void TCPRelay::closeOrigin() {
  ++originGeneration_;
  std::error_code ignored;
  connectTimer_.cancel();
  resolver_.cancel();
  if (originSocket_) {
    originSocket_->shutdown(asio::socket_base::shutdown_both, ignored);
    originSocket_->close(ignored);
  }
  originState_ = OriginState::idle;
  originReading_ = false;
  originWriting_ = false;
}

// --- origin to app -----------------------------------------------------------------------------

void TCPRelay::readOrigin() {
  if (finished_ || originReading_ || originState_ != OriginState::ready || upstreamEOF_) return;
  if (splice_ && splice_->held() > 0) return;
  if (toApp_.bytes() >= options_.maxPendingToApp) return;
  // The rest of a body that can go through the pipe waits for what is queued for the client,
  // rather than being copied behind it.
  if ((toApp_.sending() || !toApp_.empty()) && spliceableBody() >= options_.spliceAtLeast) return;
  // Origin bytes kept aside behind a held response count against the same bound.
  if (tap_ && tapState_.forwarding && tap_->responseBacklogBytes() >= options_.maxPendingToApp)
    return;
  originReading_ = true;
  std::uint64_t generation = originGeneration_;
  // Waiting for readability first keeps no buffer allocated while the origin is quiet.
  originSocket_->async_wait(asio::socket_base::wait_read,
                            [weak = weak_from_this(), generation](const std::error_code& error) {
                              if (auto self = weak.lock()) self->originReadable(generation, error);
                            });
}

void TCPRelay::originReadable(std::uint64_t generation, const std::error_code& waitError) {
  if (generation != originGeneration_ || finished_) return;
  originReading_ = false;
  std::error_code error = waitError;
  std::size_t got = 0;
  auto& scratch = asio::use_service<LoopScratch>(loop_);
  if (!error) {
    std::uint64_t budget = spliceBudget();
    if (budget > 0 && (splice_ || budget >= options_.spliceAtLeast)) {
      spliceFromOrigin(budget);
      return;
    }
    // Before an answer's head only a little is read when its body may go through the pipe:
    // what is read here is copied, what is spliced is not.
    std::size_t limit = maySplice() && tap_->awaitingResponseHead() ? options_.headReadLimit
                                                                    : options_.originReadLimit;
    got = originSocket_->read_some(
        asio::buffer(scratch.data(), std::min(limit, LoopScratch::capacity)), error);
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    readOrigin();
    return;
  }
  if (got > 0) {
    // Read straight from the loop's buffer: the tap copies what it passes on, raw relaying
    // copies the chunk once.
    originBytes(std::string_view(scratch.data(), got));
    if (finished_) return;
  }
  if (error == asio::error::eof) {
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

void TCPRelay::armHalfClosedTimer() {
  if (finished_ || !appEOF_) return;
  halfClosedTimer_.expires_after(options_.halfClosedIdle);
  halfClosedTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || error || self->finished_) return;
    relayLog().write(Log::Level::info, self->flowID,
                     "origin silent after the client closed its side; closing both");
    DiagLog::log("relay", "half-closed connection timed out");
    self->flow_->abort();
    self->finish();
  });
}

bool TCPRelay::clientDoneAndAnswered() const {
  // Without a tap nobody knows whether an answer is owed: the time-out decides.
  if (!appEOF_ || !tap_ || tap_->webSocketMode()) return false;
  return toOrigin_.empty() && tapOutput_.empty() && !originWriting_ &&
         tap_->pendingResponses() == 0 && tap_->idle();
}

void TCPRelay::originBytes(std::string_view bytes) {
  if (capture_) capture_->responseBytesSeen += static_cast<std::int64_t>(bytes.size());
  // The origin is still answering a client that closed its side.
  if (appEOF_) armHalfClosedTimer();
  if (tap_ && tapState_.forwarding) {
    // What reaches the client is what the tap emits.
    feedingTap_ = true;
    tap_->consumeResponseBytes(bytes);
    feedingTap_ = false;
    dropTapIfBailed();
    if (finished_) return;
    flushToApp();
  } else {
    if (tap_) {
      tap_->consumeResponseBytes(bytes);
      dropTapIfBailed();
    }
    toApp_.push(std::string(bytes));
    flushToApp();
  }
  // The last answer the client was owed may have ended: a refused request is answered now.
  settleRefusal();
  if (finished_) return;
  // The end of a response may let a request for another origin go out.
  if (switchQueued()) pumpOrigin();
}

bool TCPRelay::maySplice() const {
  return options_.spliceAtLeast > 0 && !spliceRefused_ && tap_ && !plan_.throttle;
}

std::uint64_t TCPRelay::spliceableBody() { return maySplice() ? tap_->opaqueResponseBody() : 0; }

std::uint64_t TCPRelay::spliceBudget() {
  // Bytes already queued for the client go first.
  if (!toApp_.empty() || toApp_.sending() || flow_->spliceTarget() < 0) return 0;
  return spliceableBody();
}

void TCPRelay::spliceFromOrigin(std::uint64_t budget) {
  assert(!splice_ || splice_->held() == 0);
  if (!splice_) {
    splice_ = SocketSplice::open(options_.originReadLimit);
    if (!splice_) {
      // Out of descriptors: this flow copies as before.
      spliceRefused_ = true;
      readOrigin();
      return;
    }
  }
  // A recorded piece is read out of the pipe into the loop's buffer when no copy of the pipe can
  // be made: no more at once.
  bool recorded = tap_->readsResponseBody();
  if (recorded) budget = std::min<std::uint64_t>(budget, LoopScratch::capacity);
  auto step = splice_->fill(originSocket_->native_handle(), budget);
  switch (step.status) {
    case SocketSplice::Status::moved:
      if (appEOF_) armHalfClosedTimer();
      if (recorded) {
        passSplicedToTap(step.bytes);
      } else {
        if (capture_) capture_->responseBytesSeen += static_cast<std::int64_t>(step.bytes);
        splicedBytes_ += step.bytes;
        // The tap counts the bytes it did not see, so the answer ends where they end.
        feedingTap_ = true;
        tap_->skipResponseBody(step.bytes);
        feedingTap_ = false;
      }
      dropTapIfBailed();
      if (finished_) return;
      drainSplice();
      settleRefusal();
      return;
    case SocketSplice::Status::wouldBlock:
      readOrigin();
      return;
    case SocketSplice::Status::ended:
      splice_.reset();
      originEnded();
      return;
    case SocketSplice::Status::failed:
      relayLog().write(Log::Level::error, flowID,
                       "origin receive error: " +
                           std::error_code(step.error, std::generic_category()).message());
      flow_->abort();
      finish();
      return;
  }
}

void TCPRelay::passSplicedToTap(std::size_t count) {
  if (auto pages = splice_->duplicateHeld()) {
    if (capture_) capture_->responseBytesSeen += static_cast<std::int64_t>(count);
    splicedBytes_ += count;
    // The capture takes a copy of the pipe's pages; the pages themselves go on to the client.
    feedingTap_ = true;
    tap_->passResponseBody(std::move(*pages), count);
    feedingTap_ = false;
    return;
  }
  // No copy of the pipe could be made: these bytes go on as read ones do.
  auto& scratch = asio::use_service<LoopScratch>(loop_);
  if (!splice_->takeHeld(scratch.data())) {
    relayLog().write(Log::Level::error, flowID, "origin bytes lost in the relay's pipe");
    flow_->abort();
    finish();
    return;
  }
  originBytes(std::string_view(scratch.data(), count));
}

void TCPRelay::drainSplice() {
  if (finished_ || !splice_) return;
  int target = flow_->spliceTarget();
  auto step = target < 0 ? SocketSplice::Step{SocketSplice::Status::failed, 0, EPIPE}
                         : splice_->drain(target);
  if (step.status == SocketSplice::Status::failed) {
    // The client went away; as with a failed send, the flow ends here.
    finish();
    return;
  }
  if (splice_->held() > 0) {
    flow_->whenSpliceWritable([weak = weak_from_this()](bool ready) {
      if (auto self = weak.lock()) {
        self->onLoop([ready](TCPRelay& relay) {
          if (!ready) {
            relay.finish();
          } else {
            relay.drainSplice();
          }
        });
      }
    });
    return;
  }
  // A kept connection holds no pipe between answers.
  if (!tap_ || tap_->opaqueResponseBody() == 0) splice_.reset();
  // The end of the answer may let a request for another origin go out.
  if (switchQueued()) pumpOrigin();
  flushToApp();
}

void TCPRelay::originEnded() {
  upstreamEOF_ = true;
  if (tap_) {
    tap_->consumeResponseEOF();
    dropTapIfBailed();
    settleRefusal();
    if (finished_) return;
  }
  if (switchQueued()) {
    pumpOrigin();
  } else {
    flushToApp();
  }
}

void TCPRelay::flushToApp() {
  if (toApp_.sending() || finished_) return;
  // Spliced bytes still in the pipe go first; draining it comes back here.
  if (splice_ && splice_->held() > 0) return;
  if (toApp_.empty()) {
    // A held message still being transformed or paused may yet owe the client an answer, and
    // paced chunks may still be on their way.
    bool tapOwes = tap_ && tapState_.forwarding && tap_->waitingOnRule();
    bool done = closeAfterAnswer_ || clientDoneAndAnswered() ||
                (upstreamEOF_ && !switchQueued() && !tapOwes);
    if (done && !toApp_.pacing()) {
      flow_->closeWrite();
      finish();
      return;
    }
    readOrigin();
    return;
  }
  toApp_.sendFront(*flow_, false, [weak = weak_from_this()](std::size_t size, std::int64_t sent) {
    if (auto self = weak.lock()) {
      self->onLoop([size, sent](TCPRelay& relay) { relay.appSent(size, sent); });
    }
  });
  readOrigin();
}

void TCPRelay::appSent(std::size_t size, std::int64_t sent) {
  if (finished_) return;
  toApp_.sent(
      *flow_, size, sent, [this] { flushToApp(); }, [this] { finish(); });
}

// --- app to origin -----------------------------------------------------------------------------

void TCPRelay::sendToOrigin(std::string bytes) {
  if (finished_) return;
  if (uploadPacer_) {
    // Paced as they arrive (the delay does not add up along an upload) and acknowledged only
    // once the origin took them, so the client stays within the flow's window meanwhile.
    std::size_t size = bytes.size();
    uploadPacer_->pace(size, [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->queueForOrigin(std::move(bytes));
    });
    return;
  }
  queueForOrigin(std::move(bytes));
}

void TCPRelay::queueForOrigin(std::string bytes) {
  if (finished_) return;
  auto count = static_cast<std::int64_t>(bytes.size());
  if (requests_) {
    for (auto& output : requests_->feed(bytes)) {
      if (output.switchTo) {
        ToOrigin item;
        item.kind = ToOrigin::Kind::switchOrigin;
        item.target = *output.switchTo;
        toOrigin_.push_back(std::move(item));
      }
      ToOrigin item;
      item.bytes = std::move(output.bytes);
      item.head = std::move(output.head);
      toOrigin_.push_back(std::move(item));
    }
    if (requests_->failure() && !requestFailureLogged_) {
      requestFailureLogged_ = true;
      relayLog().write(Log::Level::info, flowID,
                       "requests no longer read (" + *requests_->failure() + "); relaying raw");
    }
  } else {
    ToOrigin item;
    item.bytes = std::move(bytes);
    toOrigin_.push_back(std::move(item));
  }
  // Acknowledged once everything before it has gone to the origin: the client is held to the
  // origin's pace.
  ToOrigin ack;
  ack.kind = ToOrigin::Kind::ack;
  ack.ack = count;
  toOrigin_.push_back(std::move(ack));
  pumpOrigin();
}

bool TCPRelay::switchQueued() const {
  return std::any_of(toOrigin_.begin(), toOrigin_.end(), [](const ToOrigin& item) {
    return item.kind == ToOrigin::Kind::switchOrigin;
  });
}

bool TCPRelay::blockSwitchedRequest(const RequestHead& head) {
  auto reason = plan_.shouldBlockRequest(head);
  if (!reason) return false;
  relayLog().write(Log::Level::info, flowID, "blocked " + head.target + " on a kept connection");
  DiagLog::logDeferred("rule", [&] { return "blocked " + origin_.host + " (" + *reason + ")"; });
  if (capture_) {
    capture_->requestHead(head);
    capture_->finalize(Transaction::State::failed, "blocked: " + *reason);
  }
  return true;
}

void TCPRelay::pumpOrigin() {
  while (!finished_) {
    if (!tapOutput_.empty()) {
      // What the tap emitted goes first; nothing more is fed to it until it has gone, so the
      // client is held to the origin's pace.
      if (originWriting_ || originState_ != OriginState::ready) break;
      writeToOrigin(true);
      return;
    }
    if (toOrigin_.empty()) break;
    ToOrigin& item = toOrigin_.front();
    switch (item.kind) {
      case ToOrigin::Kind::ack:
        flow_->ackInbound(item.ack);
        toOrigin_.pop_front();
        continue;

      case ToOrigin::Kind::switchOrigin: {
        if (tap_ && tap_->requestRefused()) {
          // Nothing the client sends after a refused request goes anywhere.
          toOrigin_.pop_front();
          continue;
        }
        // What the current origin was sent is answered first; the client reads the answers in
        // the order it asked.
        if (originWriting_) return;
        if (originState_ == OriginState::ready && !upstreamEOF_ && tap_ &&
            (tap_->pendingResponses() > 0 || !tap_->idle())) {
          return;
        }
        ProxyRequestStream::Origin target = item.target;
        toOrigin_.pop_front();
        if (sameOrigin(target, origin_) && originState_ != OriginState::idle && !upstreamEOF_) {
          continue;
        }
        // A request for another host on a kept connection is judged by that host's block rules
        // before anything is sent there.
        if (!toOrigin_.empty() && toOrigin_.front().head &&
            blockSwitchedRequest(*toOrigin_.front().head)) {
          flow_->abort();
          finish();
          return;
        }
        DiagLog::log("relay", [&] {
          return "kept connection moves to " + target.host + ":" + std::to_string(target.port);
        });
        closeOrigin();
        origin_ = std::move(target);
        if (tap_) {
          // A new connection starts a new response stream.
          auto tap = std::move(tap_);
          installTap();
        }
        connectOrigin();
        continue;
      }

      case ToOrigin::Kind::data: {
        if (tap_ && tap_->requestRefused()) {
          toOrigin_.pop_front();
          continue;
        }
        if (tap_ && tapState_.forwarding) {
          // Client bytes kept aside behind a held request stay bounded: the rest waits here
          // unacknowledged until the tap takes them up again.
          if (tap_->requestBacklogBytes() >= options_.maxPendingToApp) return;
          std::string bytes = std::move(item.bytes);
          toOrigin_.pop_front();
          feedingTap_ = true;
          tap_->consumeRequestBytes(bytes);
          feedingTap_ = false;
          // A local answer may have been made on the way.
          if (!toApp_.empty()) flushToApp();
          if (tapState_.blockedNow) {
            flow_->abort();
            finish();
            return;
          }
          dropTapIfBailed();
          settleRefusal();
          continue;
        }
        if (originState_ != OriginState::ready) return;
        if (originWriting_) return;
        if (tap_ && !item.tapFed) {
          item.tapFed = true;
          tap_->consumeRequestBytes(item.bytes);
          dropTapIfBailed();
          if (tapState_.blockedNow) {
            flow_->abort();
            finish();
            return;
          }
          if (finished_) return;
          if (tap_ && tap_->requestRefused()) {
            // Not a byte of the refused request goes to the origin.
            heldHead_.clear();
            toOrigin_.pop_front();
            settleRefusal();
            continue;
          }
          // A head goes on only once it is whole and found safe.
          std::string bytes = std::move(heldHead_) + item.bytes;
          std::size_t unfinished = std::min(tap_ ? tap_->unfinishedRequestHead() : 0, bytes.size());
          heldHead_ = bytes.substr(bytes.size() - unfinished);
          bytes.resize(bytes.size() - unfinished);
          item.bytes = std::move(bytes);
          if (item.bytes.empty()) {
            toOrigin_.pop_front();
            continue;
          }
          if (!tapOutput_.empty()) continue;
        }
        writeToOrigin(false);
        return;
      }
    }
  }
  bool uploadPaced = uploadPacer_ && uploadPacer_->waitingChunks() > 0;
  if (!finished_ && toOrigin_.empty() && tapOutput_.empty() && appEOF_ && !uploadPaced &&
      originState_ == OriginState::ready && !originWriteClosed_ && !originWriting_ &&
      !(tap_ && tapState_.forwarding && tap_->waitingOnRule())) {
    // The client is done sending: the origin sees the end of its input while the answer still
    // flows back.
    originWriteClosed_ = true;
    std::error_code ignored;
    originSocket_->shutdown(asio::socket_base::shutdown_send, ignored);
  }
}

void TCPRelay::writeToOrigin(bool fromTap) {
  originWriting_ = true;
  writingTapOutput_ = fromTap;
  startOriginWrite(fromTap);
}

void TCPRelay::startOriginWrite(bool fromTap) {
  const std::string& bytes = fromTap ? tapOutput_.front() : toOrigin_.front().bytes;
  std::uint64_t generation = originGeneration_;
  asio::async_write(
      *originSocket_, asio::buffer(bytes),
      [weak = weak_from_this(), generation](const std::error_code& error, std::size_t) {
        auto self = weak.lock();
        if (!self || self->finished_ || generation != self->originGeneration_) return;
        self->originWriting_ = false;
        if (error) {
          DiagLog::log("relay", [&] { return "origin send failed: " + error.message(); });
          self->flow_->abort();
          self->finish();
          return;
        }
        if (std::exchange(self->writingTapOutput_, false)) {
          self->tapOutput_.pop_front();
        } else {
          self->toOrigin_.pop_front();
        }
        // An origin still taking a long upload is not silent.
        if (self->appEOF_) self->armHalfClosedTimer();
        self->pumpOrigin();
      });
}

// --- end ---------------------------------------------------------------------------------------

void TCPRelay::finish() {
  if (finished_) return;
  finished_ = true;
  // The router's table may hold the last reference; it is dropped inside onDone.
  auto keepAlive = shared_from_this();
  if (capture_ && capture_->current()) {
    auto [state, detail] = capture_->diagnosis();
    capture_->finalize(state, detail);
  }
  if (tap_) tap_->finish();
  tap_.reset();
  // Paced chunks still waiting belong to this relay: they are dropped with it.
  toApp_.clear();
  splice_.reset();
  uploadPacer_.reset();
  closeOrigin();
  halfClosedTimer_.cancel();
  toOrigin_.clear();
  tapOutput_.clear();
  flow_->finish();
  if (auto done = std::move(onDone_)) done(*this);
}

}  // namespace wirelark
