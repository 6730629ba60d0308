// Room tls/: TLS interception. The TLS relay and bridge, in-memory TLS, the server and origin
// contexts, the leaf cache, ClientHello reading and the answer for blocked TLS.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http2/h2_connection_relay.h"
#include "core/relays/app_outbox.h"
#include "core/relays/app_side_flow.h"
#include "core/relays/relay.h"
#include "core/tap/http_tap.h"
#include "core/tap/interception_plan.h"
#include "core/tap/relay_tap.h"
#include "core/tls/origin_tls_session.h"
#include "core/tls/server_tls_context.h"
#include "core/tls/tls_bridge.h"
#include "core/tls/tls_client_hello.h"
#include "persistence/transaction.h"

namespace wirelark {

class FlowCapture;

// Decrypts one client flow whose first bytes should be a TLS ClientHello. It reads the server name
// and offered protocols from the hello, opens its own verified TLS connection to the origin,
// terminates the client's TLS with a leaf for the host (TLSBridge) and relays the plaintext,
// recording HTTP/1.1 exchanges through the HTTP tap. First bytes that are not TLS are relayed
// blind and recorded as tunnelled. A client that rejects our certificate is reported through
// `onPinned`, so the router passes its later flows to that host through undecrypted.
//
// The client hears nothing of the origin's before the origin has verified: the client's handshake
// is computed while the origin connects, but its first flight is held back until the origin's
// chain and host name have been verified and the origin has shown it holds the key. When the
// origin fails that, the row records the reason and the client gets a 502 page inside TLS that
// names the host and the reason (a closed connection would tell the user nothing); no origin
// byte ever reaches it. Hosts the user allowed are not verified (`verifiesOrigin`).
//
// A new connection's first steps overlap: the origin's connection and ClientHello go out as soon
// as the client's hello is read, and the client's flight (the host's leaf, when it is new, and
// the handshake's signature) is computed on a worker meanwhile, not on the loop.
//
// Every direction is bounded: origin reads pause while more than `maxPendingToApp` bytes wait for
// the client, and client bytes are acknowledged only while less than `maxPendingToOrigin` bytes
// wait for the origin. Everything runs on one loop; no lock on the data path.
//
// A throttled flow (the plan's network condition) paces every chunk for the client and the
// plaintext for the origin, each as it is queued; paced bytes count against the windows above,
// and the client's side is closed only once the download pacer is empty.
class TLSRelay final : public Relay, public std::enable_shared_from_this<TLSRelay> {
 public:
  struct Options {
    // Origin bytes taken per read.
    std::size_t originReadLimit = 32768;
    // Bytes for the client not yet taken by its flow before origin reads pause: a client that
    // stops reading (or a throttled download) cannot make the relay buffer a whole response.
    std::size_t maxPendingToApp = 262144;
    // Bytes for the origin not yet written before client acknowledgements are held: an origin
    // that stops reading cannot make the relay buffer a whole upload.
    std::size_t maxPendingToOrigin = 262144;
    // Bytes collected while waiting for a complete ClientHello (and early bytes behind it): a
    // client announcing a huge hello cannot make the relay hold it.
    std::size_t maxClientHelloBytes = 65536;
    // An origin that never answers the connection attempt cannot keep the flow for the kernel's
    // minutes-long SYN retries.
    std::chrono::milliseconds connectTimeout{10000};
    // A client that opens a connection and never completes its handshake (sends a ClientHello
    // and stops, or nothing at all) is closed after this long, and the origin connection opened
    // for it with it: stalled handshakes cannot pile up, each holding two sessions and a socket.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A client that closes this soon after receiving our certificate, without a request, is
    // taken for one that rejected it.
    std::chrono::milliseconds pinnedWindow{2000};
    // Connections closed that way in a row, by a client with no other connection to the host
    // open, before the host counts as pinned (the router's judgement): one such close is what a
    // browser's unused preconnection looks like, and must not stop the decryption of a host.
    int unusedClosesForPinned = 2;
    // Whether the client's HTTP/2 offer is taken up (the origin is asked first and the client is
    // offered what the origin chose, or h2 over the HTTP/1.1 bridge when it did not offer that).
    bool relaysHTTP2 = true;
    // Origin bytes that may arrive before the client's HTTP/2 handshake is done (the origin's
    // SETTINGS): an origin that talks on and on cannot make the relay hold it.
    std::size_t maxEarlyOriginH2Bytes = 65536;
    // The HTTP/2 sessions' limits and the bridge's.
    H2ConnectionRelay::Options h2;
  };

  using ContextForHost =
      std::function<ServerTLSContext(const std::string& host, const std::vector<std::string>&)>;
  using PinnedHandler = std::function<void(const std::string& host)>;
  using DoneHandler = std::function<void(TLSRelay&)>;

  TLSRelay(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string sniFallbackHost,
           std::string originHost, std::uint16_t originPort, ContextForHost contextForHost,
           std::shared_ptr<const OriginTLSSession::Context> originContext,
           std::shared_ptr<FlowCapture> capture, InterceptionPlan plan, PinnedHandler onPinned,
           DoneHandler onDone, Options options);
  ~TLSRelay() override;

  void start() override;
  void cancel() override;
  // After a rules reload (any thread): ends the flow, on its loop, when `blocked` says its host
  // is blocked now and nothing reads its requests (the handshake is not done, the tap gave up, a
  // WebSocket). HTTP/1.1 read by the tap and HTTP/2 sessions are left to their block hooks,
  // which judge each request by the rules in force.
  void closeIfBlindAndBlocked(std::function<bool(const std::string& host)> blocked);

  // The flow's identifier on engine log lines; set by the router before start().
  std::uint64_t flowID = 0;
  // A fresh capture record for each HTTP/2 stream (null when the flow is not recorded); set by
  // the router before start().
  std::function<std::shared_ptr<FlowCapture>()> newStreamCapture;

  // A client that completes the handshake with our certificate and closes without a request may
  // pin its origin's key, or may be a browser closing a spare connection it raced against
  // another; this tells them apart from what the same client already did with the host (any
  // thread). Unset, such a close counts as a rejection. Set by the router before start().
  std::function<bool(const std::string& host)> closedUnusedMeansPinned;
  // The client sent a request over our certificate, which a client that pins never does.
  std::function<void(const std::string& host)> onCertificateAccepted;
  // Whether a certificate alert from the client reports pinning (`onPinned`). False for a client
  // with a certificate store of its own: its refusal only says its store lacks our root, and the
  // host stays decrypted for it, so that the client given our root is decrypted next time. The
  // row of the refusal is recorded all the same. Set by the router before start().
  bool refusalMeansPinned = true;
  // Whether the origin's certificate must verify; false for the hosts the user allowed to present
  // any certificate. Set by the router before start().
  bool verifiesOrigin = true;
  // Where the client's handshake flight is computed; unset, on the relay's loop. It must stop
  // before the relay's loop does (RelayLoopPool's workers). Set by the router before start().
  asio::io_context* handshakeWorker = nullptr;

  // Whom the router decrypts this flow for: the host it judged the flow by and the client's
  // application, for its rules reload. Set by the router before start().
  struct Decrypted {
    std::string host;
    std::optional<std::string> appID;
  };
  std::optional<Decrypted> decrypted;

  // The host of an active HTTP/2 session with the client (to an HTTP/2 origin or through the
  // bridge to an HTTP/1.1 one), for the router's rules reload (any thread).
  std::optional<std::string> h2Host() const;

 private:
  enum class OriginState { idle, connecting, connected, refused };
  struct BridgeGate;
  struct ClientFlight;

  template <typename F>
  void onLoop(F&& work);
  // Client side.
  void onAppBytes(std::string bytes);
  void resolveHello(std::string_view fresh);
  void beginHandshake(std::string clientHello, std::vector<std::string> protocols,
                      bool connectingOrigin);
  void clientFlightReady(ClientFlight flight);
  void appHandshakeComplete(const std::optional<std::string>& protocol);
  void appHandshakeFailed(bool beforeHandshake, const std::string& reason);
  void appClosed();
  void handshakeTimedOut();
  void refuseHello(std::string alert, const std::string& reason);
  void plaintextFromApp(std::string_view bytes);
  void drainAppOutbound();
  void flushToApp();
  void appSent(std::size_t size, std::int64_t sent);
  void installTap();
  void dropTapIfBailed();
  void dropFlow(const std::string& detail);
  // A request the tap refused is answered once the client's earlier answers are out, or the
  // connection closed at once when part of it already went on.
  void settleRefusal();
  std::size_t pendingToOrigin() const;
  void acknowledgeApp(std::int64_t count);
  void releaseHeldAcks();
  // Origin side.
  void connectOrigin(bool useTLS, std::vector<std::string> protocols);
  void resolveOrigin();
  bool startOriginSession();
  std::string originSessionKey() const;
  void connectTo(std::vector<asio::ip::tcp::endpoint> endpoints);
  void originConnected();
  void originProven();
  void originHandshakeComplete(const std::optional<std::string>& protocol);
  void originFailed(Transaction::State state, const std::string& detail);
  // The origin's TLS failed before it proved itself (a certificate that does not verify, most
  // often): the client's handshake goes on with our leaf and its request is answered with a 502
  // page naming the host and the reason.
  void originRefused(const std::string& detail, const std::string& reason);
  void answerOriginRefusal();
  void originChoseProtocol(const std::optional<std::string>& protocol);
  void originReadyForPlaintext();
  // Paced (when throttled), then encrypted for the origin.
  void sendPlaintextToOrigin(std::string_view bytes);
  void encryptToOrigin(std::string_view bytes);
  // A blind relay's client bytes: paced, then written as they are.
  void sendRawToOrigin(std::string bytes);
  void pumpTLSToOrigin();
  void writeToOrigin(std::string bytes);
  void pumpOrigin();
  void readOrigin();
  void originReadable(const std::error_code& error);
  void plaintextFromOrigin(std::string_view bytes);
  void originEnded();
  // HTTP/2 modes.
  void tryBranchH2();
  void beginH2(H2ConnectionRelay::OriginProtocol protocol);
  void pumpH2();
  void pushH2ToOrigin();
  bool pullH2ToApp();
  void finish();

  asio::io_context& loop_;
  std::shared_ptr<AppSideFlow> flow_;
  const std::string sniFallbackHost_;
  const std::string originHost_;
  const std::uint16_t originPort_;
  ContextForHost contextForHost_;
  std::shared_ptr<const OriginTLSSession::Context> originContext_;
  std::shared_ptr<FlowCapture> capture_;
  InterceptionPlan plan_;
  PinnedHandler onPinned_;
  DoneHandler onDone_;
  const Options options_;

  // Client side.
  std::string handshakeBuffer_;
  TLSClientHello::Reader helloReader_;
  bool sniResolved_ = false;
  bool plainMode_ = false;
  std::string host_;
  std::optional<std::string> pendingClientHello_;
  // The protocols the client's hello offers (ALPN), in its order.
  std::vector<std::string> clientProtocols_;
  std::vector<std::string> earlyAppBytes_;
  std::size_t earlyAppByteCount_ = 0;
  std::unique_ptr<TLSBridge> bridge_;
  bool appHandshakeDone_ = false;
  std::optional<std::chrono::steady_clock::time_point> appHandshakeStartedAt_;
  bool sawAppPlaintext_ = false;
  std::unique_ptr<HTTPTap> tap_;
  // With `forwarding`, what reaches either side is what the tap emits.
  RelayTapWiring::State tapState_;
  std::optional<std::string> appALPN_;
  // Bytes for the client, through the download pacer when the flow is throttled.
  AppOutbox toApp_;
  bool closeNotifySent_ = false;
  std::int64_t heldAcks_ = 0;

  // Origin side.
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  asio::steady_timer handshakeTimer_;
  // Shared with the connect operation under way: asio's connect over a list of addresses reads its
  // socket until it completes, and a cancelled one completes only after the relay may have let the
  // socket go (closed, replaced by a reconnect, or the relay itself gone).
  std::shared_ptr<asio::ip::tcp::socket> originSocket_;
  OriginState originState_ = OriginState::idle;
  std::vector<std::string> originProtocols_;
  bool originUsesTLS_ = false;
  std::unique_ptr<OriginTLSSession> originTLS_;
  // The origin proved who it is (or, blind, connected): the client may now hear from us.
  bool originTrusted_ = false;
  // Why the origin was refused; the client hears it inside TLS.
  std::optional<std::string> originRefusal_;
  bool refusalAnswered_ = false;
  bool originReady_ = false;
  std::optional<std::string> originALPN_;
  std::vector<std::string> earlyPlaintextToOrigin_;
  std::deque<std::string> toOrigin_;
  std::size_t toOriginBytes_ = 0;
  // Plaintext (or, blind, raw bytes) for the origin waits here first when the flow is throttled.
  std::unique_ptr<Throttle> uploadPacer_;
  bool originWriting_ = false;
  bool originReading_ = false;
  // Recording mode: client plaintext of a request head not complete yet, held back until the
  // tap has found it safe.
  std::string heldHead_;
  bool upstreamEOF_ = false;
  // The refusal answer is written: the client's connection ends once it is out.
  bool closeAfterAnswer_ = false;

  // HTTP/2: the client was offered "h2" alone (the origin chose it, or the origin chose a
  // protocol the client did not offer).
  bool attemptingH2_ = false;
  std::string earlyOriginH2_;
  std::unique_ptr<H2ConnectionRelay> h2_;

  bool finished_ = false;
  // The client's hello was refused: only its alert goes out, then the relay ends.
  bool refusing_ = false;

  mutable std::mutex h2HostLock_;
  std::optional<std::string> h2Host_;
};

}  // namespace wirelark
