#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http1/proxy_request_stream.h"
#include "core/relays/app_outbox.h"
#include "core/relays/app_side_flow.h"
#include "core/relays/relay.h"
#include "core/relays/socket_splice.h"
#include "core/tap/http_tap.h"
#include "core/tap/interception_plan.h"
#include "core/tap/relay_tap.h"
#include "core/tap/throttle.h"

namespace wirelark {

class FlowCapture;

// Carries one app-side flow to its origin over one outgoing TCP connection and back, on one event
// loop. Used for plain HTTP (with an HTTP tap that records the exchanges and asks the block hook),
// for TLS that is not decrypted (bytes relayed blind) and for flows the plan leaves untouched.
//
// Every direction is bounded: client bytes are acknowledged to the flow only once the origin has
// taken them, and the origin is read only while less than `Options::maxPendingToApp` bytes wait
// for the client, so neither a slow origin nor a client that stops reading makes the engine hold a
// whole body.
//
// With `readsProxyRequests` (plain HTTP from a proxy client) every request head on the connection
// is read and rewritten to origin form; a request for another origin is sent there, once the
// current origin has answered everything it was sent (see ProxyRequestStream).
class TCPRelay final : public Relay, public std::enable_shared_from_this<TCPRelay> {
 public:
  struct Options {
    // Origin bytes taken per read.
    std::size_t originReadLimit = 262144;
    // Origin bytes read and not yet taken by the client before reading pauses: a client that
    // stops reading cannot make the relay buffer a whole response.
    std::size_t maxPendingToApp = 262144;
    // An origin that never answers the connection attempt (a black-holed address) cannot keep
    // the flow waiting for the kernel's minutes-long SYN retries.
    std::chrono::milliseconds connectTimeout{10000};
    // Answer bodies nothing reads (capture off, no rule) from this size on go from the origin's
    // socket to the client's through a kernel pipe instead of being copied in and out of the
    // engine; smaller ones are copied, since a pipe costs two descriptors and more system calls
    // than it saves. 0 turns splicing off.
    std::uint64_t spliceAtLeast = 65536;
    // Origin bytes taken per read while an answer's head is awaited and its body may be spliced.
    std::size_t headReadLimit = 16384;
    // A client that closed its sending side waits only for answers: an origin that neither
    // takes nor sends a byte for this long after that (one that keeps its end open and answers
    // nothing) cannot hold both connections open for ever.
    std::chrono::milliseconds halfClosedIdle{30000};
  };

  // A TLS flow relayed without decryption, for the router's rules reload.
  struct Undecrypted {
    std::string host;
    std::optional<std::string> appID;
  };

  using DoneHandler = std::function<void(TCPRelay&)>;

  TCPRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string host,
           std::uint16_t port, std::shared_ptr<FlowCapture> capture, InterceptionPlan plan,
           DoneHandler onDone);
  TCPRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string host,
           std::uint16_t port, std::shared_ptr<FlowCapture> capture, InterceptionPlan plan,
           DoneHandler onDone, Options options);
  ~TCPRelay() override;

  void start() override;
  void cancel() override;
  // After a rules reload (any thread): ends the flow, on its loop, when no tap reads its requests
  // any more (a TLS tunnel, a connection the tap gave up on, a WebSocket) and `blocked` says its
  // host is blocked now. A flow whose requests are read is left to the tap: its block hook judges
  // each request by the rules in force.
  void closeIfBlindAndBlocked(std::function<bool(const std::string& host)> blocked);

  // Origin bytes that went to the client through the kernel pipe; read on the relay's loop.
  std::uint64_t splicedBytes() const { return splicedBytes_; }

  // Set by the router before start().
  std::optional<Undecrypted> undecrypted;
  bool readsProxyRequests = false;
  // The host the router judged the flow by (the origin's name, where `host` may be an address).
  std::string displayHost;
  // The flow's identifier on engine log lines.
  std::uint64_t flowID = 0;

 private:
  enum class OriginState { idle, connecting, ready };
  struct ToOrigin {
    enum class Kind { data, switchOrigin, ack };
    Kind kind = Kind::data;
    std::string bytes;
    std::optional<RequestHead> head;
    ProxyRequestStream::Origin target;
    std::int64_t ack = 0;
    bool tapFed = false;
  };

  template <typename F>
  void onLoop(F&& work);
  void installTap();
  // After a feed: a tap that gave up (or whose origin side broke) in forwarding mode hands the
  // connection back raw when nothing is half-sent, else the client's connection is closed.
  void dropTapIfBailed();
  void dropFlow(const std::string& detail);
  // A request the tap refused is answered once the client's earlier answers are out, or the
  // connection closed at once when part of it already went on.
  void settleRefusal();
  void queueTapOutput(std::string bytes);
  void connectOrigin();
  void originConnected(std::uint64_t generation);
  void originFailed(const std::string& reason);
  void closeOrigin();
  void readOrigin();
  void originReadable(std::uint64_t generation, const std::error_code& error);
  void originBytes(std::string_view bytes);
  void originEnded();
  bool maySplice() const;
  std::uint64_t spliceableBody();
  std::uint64_t spliceBudget();
  void spliceFromOrigin(std::uint64_t budget);
  // Shows `count` bytes just moved into the pipe to a tap that records them.
  void passSplicedToTap(std::size_t count);
  void drainSplice();
  void sendToOrigin(std::string bytes);
  void queueForOrigin(std::string bytes);
  void pumpOrigin();
  void writeToOrigin(bool fromTap);
  void startOriginWrite(bool fromTap);
  bool switchQueued() const;
  bool blockSwitchedRequest(const RequestHead& head);
  void flushToApp();
  // After the client's end of input: (re)starts the wait for the origin's next bytes.
  void armHalfClosedTimer();
  // The client closed its sending side and is owed no answer: nothing more can happen here.
  bool clientDoneAndAnswered() const;
  void appSent(std::size_t size, std::int64_t sent);
  void finish();

  asio::io_context& loop_;
  std::shared_ptr<AppSideFlow> flow_;
  ProxyRequestStream::Origin origin_;
  std::shared_ptr<FlowCapture> capture_;
  InterceptionPlan plan_;
  DoneHandler onDone_;
  Options options_;

  std::unique_ptr<HTTPTap> tap_;
  // With `forwarding`, the tap forwards re-encoded messages itself; raw bytes go nowhere but into
  // it.
  RelayTapWiring::State tapState_;
  // Bytes the tap emitted for the origin, written before anything later.
  std::deque<std::string> tapOutput_;
  bool writingTapOutput_ = false;
  // Inside a feed of the tap: what it emits is gathered and sent once the feed returns.
  bool feedingTap_ = false;
  std::unique_ptr<ProxyRequestStream> requests_;
  bool requestFailureLogged_ = false;

  asio::ip::tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  asio::steady_timer halfClosedTimer_;
  // Shared with the connect operation under way: asio's connect over a list of addresses reads its
  // socket until it completes, and a cancelled one completes only after the relay may have let the
  // socket go (closed, replaced by a reconnect, or the relay itself gone).
  std::shared_ptr<asio::ip::tcp::socket> originSocket_;
  OriginState originState_ = OriginState::idle;
  // Bumped whenever the origin connection is replaced, so late handlers of the old one do nothing.
  std::uint64_t originGeneration_ = 0;
  bool originReading_ = false;
  bool originWriting_ = false;
  bool originWriteClosed_ = false;
  std::deque<ToOrigin> toOrigin_;

  // Bytes for the client, through the download pacer when the flow is throttled.
  AppOutbox toApp_;
  // An answer body on its way through a kernel pipe. While the pipe holds bytes nothing else is
  // read from the origin or sent to the client, so the client gets every byte in order; the
  // pipe goes once the body it was made for has gone through.
  std::optional<SocketSplice> splice_;
  bool spliceRefused_ = false;
  std::uint64_t splicedBytes_ = 0;
  std::unique_ptr<Throttle> uploadPacer_;

  // Recording mode: client bytes of a request head not complete yet, held back until the tap
  // has found it safe.
  std::string heldHead_;
  bool upstreamEOF_ = false;
  // The refusal answer is queued: the client's connection ends once it is out.
  bool closeAfterAnswer_ = false;
  bool appEOF_ = false;
  bool finished_ = false;
};

}  // namespace wirelark
