// Room tap/: HTTP in flight. Reading exchanges off a relay, applying the rules to them (rewrites,
// map local and remote, breakpoints, throttling) and reassembling WebSocket messages.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http1_encoder.h"
#include "core/http1/http_head.h"
#include "core/tap/interception_plan.h"
#include "core/tap/pause_resolution.h"
#include "core/tap/websocket_frame_assembler.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

class FlowCapture;

// Reads the HTTP/1.x conversation a relay carries, sans-IO: the relay (plain TCP or decrypted TLS,
// the tap does not know which) feeds client bytes and origin bytes in arrival order; the tap
// reports every message through its callbacks, asks the rule hooks, and in forwarding mode hands
// back the bytes to send on each side. Everything runs on the owner's loop; the asynchronous
// answers (transforms, map-remote fetches, breakpoint pauses) may come from any thread and are
// brought back through `post`, doing nothing once the tap is gone or has given up.
//
// Two modes, chosen by the owner:
// - recording: `onForwardRequest` and `onForwardResponse` are absent; the owner forwards the raw
//   bytes itself and the tap only observes (and asks the block hook);
// - forwarding: everything that reaches either side is what the tap emits through those two
//   callbacks: re-encoded messages (changed or not), answers the tap makes itself and, after a
//   WebSocket upgrade, the raw bytes.
//
// In forwarding mode the client reads its answers in the order it asked: while a request is held
// (transform, fetch, breakpoint) the client's later bytes are kept aside until it is sent or
// answered, a held response keeps later responses behind it the same way, and an answer the tap
// makes itself waits for the origin's answers to earlier requests. What is kept aside is visible
// through the backlog counts, so the owner stops reading a side that has run ahead.
//
// The tap gives up (bails out) on what it must not parse: the HTTP/2 preface ("http/2"), a
// connection that is not HTTP/1.x from its first byte ("non-http") and CONNECT ("connect"). A
// request on a connection that is HTTP but whose message two readers could read differently
// (conflicting or listed lengths, a transfer coding other than a final chunked, bare CR or LF in
// the head, a head over the limit, bytes that do not parse) is refused instead: nothing of it goes
// on, the client is answered 400 once its earlier answers are out, and the connection ends (see
// `refusal()`). After a bail-out, or when the
// origin's bytes cannot be decoded, `canRelayRaw()` tells whether the rest of the connection can
// be relayed unchanged (nothing half-sent in either direction) with the bytes the tap took but did
// not pass on; otherwise the owner must close the client's connection.
class HTTPTap {
 public:
  struct Limits {
    // llhttp counts nothing; these stop a peer from growing a head without bound.
    std::size_t maxHeaderFieldBytes = 81920;  // one name or value
    std::size_t maxHeaderBytes = 81920;       // all fields of one message together
    std::size_t maxHeaderFields = 65534;
    // Every request head on the connection, request line and terminator included, not only the
    // first one the proxy read: a kept connection cannot carry a huge head to the origin.
    std::size_t maxRequestHeadBytes = 16384;
    // A message held whole for a rule is kept in memory up to this size; a larger one streams
    // on unchanged (or, for a map-remote fetch, is refused), so a big upload or download cannot
    // make the engine hold it whole.
    std::size_t holdLimit = 4194304;
  };

  using Post = std::function<void(std::function<void()>)>;
  using PauseCompletion = std::function<void(PauseResolution)>;

  static constexpr std::string_view h2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

  // `post` runs a task later on the tap's loop; the asynchronous answers of the hooks come back
  // through it. Without it they run where they arrive (tests that answer on the same thread).
  HTTPTap();
  explicit HTTPTap(Limits limits, Post post = nullptr);
  ~HTTPTap();
  HTTPTap(const HTTPTap&) = delete;
  HTTPTap& operator=(const HTTPTap&) = delete;

  // --- capture callbacks (all optional) ---
  std::function<void(const RequestHead&)> onRequestHead;
  std::function<void(std::string_view)> onRequestBody;
  std::function<void()> onRequestEnd;
  std::function<void(const ResponseHead&)> onResponseHead;
  std::function<void(std::string_view)> onResponseBody;
  // The same, for body bytes the owner moved past the tap, still in a pipe (passResponseBody).
  // A recorder without it makes every body byte come through the tap.
  std::function<void(UniqueFd pages, std::size_t count)> onResponseBodyPages;
  std::function<void()> onResponseEnd;
  std::function<void(const std::string& reason)> onBailOut;
  // A refused request is recorded: its head (as far as it was read) through onRequestHead, then
  // this, with the reason. Runs from concludeRefusal().
  std::function<void(const std::string& reason)> onRequestRefused;
  std::function<void(const std::string& error)> onResponseParseError;
  std::function<void()> onWebSocketUpgrade;
  // One WebSocket message or control frame; `fullSize` is set when `payload` holds only the first
  // part of a message larger than the assembler keeps.
  std::function<void(bool fromClient, const std::string& opcode, std::string_view payload,
                     std::optional<std::uint64_t> fullSize)>
      onWebSocketFrame;

  // --- header rewrites (the no-cache rewrite) ---
  std::function<void(std::vector<HeaderPair>&)> rewriteRequestHeaders;
  std::function<void(std::vector<HeaderPair>&)> rewriteResponseHeaders;
  std::function<bool(const RequestHead&)> shouldRewriteRequest;

  // --- forwarding: their presence selects forwarding mode ---
  std::function<void(std::string bytes)> onForwardRequest;
  std::function<void(std::string bytes)> onForwardResponse;

  // --- rule hooks ---
  // A present reason blocks the request: it is reported, then the tap ends (no answer is sent;
  // the owner closes the connection).
  std::function<std::optional<std::string>(const RequestHead&)> shouldBlockRequest;
  std::function<void(const std::string& reason)> onRequestBlocked;
  std::function<std::optional<MappedResponse>(const RequestHead&)> mapLocalResponse;
  std::function<void(int statusCode)> onMapLocalServed;
  std::function<bool(const RequestHead&)> shouldPauseRequest;
  std::function<bool(const ResponseHead&)> shouldPauseResponse;
  // The completion may be called from any thread, once.
  std::function<void(const RequestHead&, const std::string& body, PauseCompletion)> onRequestPaused;
  std::function<void(const ResponseHead&, const std::string& body, PauseCompletion)>
      onResponsePaused;
  std::function<std::optional<MapRemoteRewrite>(const RequestHead&)> mapRemoteInPlace;
  std::function<std::optional<std::string>(const RequestHead&)> mapRemoteFetchTarget;
  std::function<void(const RequestHead&, const std::string& body,
                     std::function<void(std::optional<MappedResponse>)>)>
      mapRemoteFetch;
  std::function<void(const std::string& target)> onMapRemote;
  std::function<bool(const RequestHead&)> shouldTransformRequest;
  std::function<void(const RequestHead&, const std::string& body,
                     std::function<void(std::optional<RequestEdit>)>)>
      transformRequest;
  std::function<bool(const std::optional<RequestHead>&, const ResponseHead&)>
      shouldTransformResponse;
  std::function<void(const std::optional<RequestHead>&, const ResponseHead&,
                     const std::string& body, std::function<void(std::optional<ResponseEdit>)>)>
      transformResponse;
  std::function<void(const RequestHead&)> onRequestRewritten;
  std::function<void(const ResponseHead&)> onResponseRewritten;
  // What a rule could not do although it applied (a find and replace abandoned at a limit).
  std::function<void(const std::vector<std::string>& notes)> onRuleNotes;
  // A breakpoint answer that would have put an unsafe head on the wire was refused; the client
  // got the tap's own 502 instead.
  std::function<void(const std::string& reason)> onEditRefused;
  // Bytes kept aside were taken up again: the owner may read that side again.
  std::function<void()> onBacklogDrained;
  // A transform or a breakpoint answer dropped the message: the tap has ended and the owner
  // closes the connection.
  std::function<void()> onDropped;

  // Installs the map-remote and transform hooks from the plan, whatever its flags (the hooks
  // read the rules in force at each message); the capture, when given, gets their notes. Touches
  // nothing else.
  void installRuleHooks(const InterceptionPlan& plan, std::shared_ptr<FlowCapture> capture);

  void consumeRequestBytes(std::string_view bytes);
  void consumeResponseBytes(std::string_view bytes);
  // The origin ended its stream: a response delimited by the close ends here.
  void consumeResponseEOF();
  // How many of the next origin bytes are body bytes of the current answer that nothing here
  // changes (no rule holding the answer; a length the head gave, passed on as it is): the owner
  // may move them past the tap itself and report them with passResponseBody (when
  // readsResponseBody) or skipResponseBody. 0 when every byte must come in.
  std::uint64_t opaqueResponseBody() const;
  // Whether something here records the body bytes (capture), so moved ones must still be shown.
  bool readsResponseBody() const { return static_cast<bool>(onResponseBody); }
  // The owner passed on `count` of those bytes itself; `pages` holds a copy for the recorder.
  // Parsing goes on after them.
  void passResponseBody(UniqueFd pages, std::size_t count);
  // The next origin bytes start an answer (its head is not complete yet).
  bool awaitingResponseHead() const { return !res_.headRead && !wsMode_; }
  // `count` bytes of those went by unseen; parsing goes on after them, as if they had come in.
  void skipResponseBody(std::uint64_t count);
  // Ends the tap: no callback runs after it, late answers are dropped.
  void finish();

  bool bailed() const { return bailed_; }

  // What the owner does about a refused request: nothing (`none`); wait while the client is still
  // owed earlier answers (`waiting`: the origin's answers go on, no client byte does); send the
  // answer and close (`answer`); close at once, since part of the message already went on
  // (`close`). Once the owner acted, concludeRefusal() turns it to `none`.
  enum class Refusal { none, waiting, answer, close };
  Refusal refusal() const;
  bool requestRefused() const { return refused_.has_value(); }
  // The last client bytes taken that belong to a request head not complete yet: in recording
  // mode the owner holds them back until the head is known to be safe to pass on.
  std::size_t unfinishedRequestHead() const;
  // Records the refused request and returns the bytes the client gets (empty for `close`).
  std::string concludeRefusal();
  bool responseBroken() const { return responseBroken_; }
  bool webSocketMode() const { return wsMode_; }
  bool forwarding() const { return static_cast<bool>(onForwardRequest); }
  // Requests sent to the origin whose final response has not ended yet.
  std::size_t pendingResponses() const { return pending_.size(); }
  // Client and origin bytes kept aside behind a held message, and answers waiting for earlier
  // ones. Held bodies are not counted: the hold limit bounds them.
  std::size_t requestBacklogBytes() const;
  std::size_t responseBacklogBytes() const;
  // Nothing held, kept aside or waiting to be sent to the client: a request for another origin
  // may go out once the pending responses have ended.
  bool idle() const;
  // A held message is being transformed, fetched or paused: an answer or a send may still come
  // without any new input, so the owner keeps the connection.
  bool waitingOnRule() const;

  // After a bail-out or a response decoding failure in forwarding mode: whether the rest of the
  // connection can be relayed unchanged, and the bytes of each side the tap took without passing
  // them on (to be sent first).
  bool canRelayRaw() const;
  std::string takeRequestRemainder();
  std::string takeResponseRemainder();

 private:
  struct HeadBuilder {
    std::string url;
    std::string status;
    std::vector<HeaderPair> headers;
    std::size_t bytes = 0;
    bool inValue = false;
    void reset() { *this = HeadBuilder{}; }
  };
  struct PendingRequest {
    RequestHead head;
    bool rewrite = false;
  };
  // One answer the client is owed, in request order: the origin's, or one the tap makes.
  struct Slot {
    bool local = false;
    bool done = false;
    std::string bytes;  // what waits for the slots before it
  };
  struct Side {
    llhttp_t parser{};
    HeadBuilder head;
    std::string stash;          // bytes kept aside, not yet parsed
    std::string sinceBoundary;  // raw bytes of the message being read, until its head is read
    bool headRead = false;      // a part of the current message may already have gone on
    bool gateClosed = false;    // parsing waits for a held message
    bool upgradeWait = false;   // parsing stopped at an upgrade
    bool rawKnown = true;       // `sinceBoundary` holds every byte of the current message
    std::string remainder;      // after a failure: what was taken and not passed on
  };

  static int onMessageBegin(llhttp_t* parser) noexcept;
  static int onURL(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeadersComplete(llhttp_t* parser) noexcept;
  static int onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onMessageComplete(llhttp_t* parser) noexcept;

  bool isRequestParser(const llhttp_t* parser) const { return parser == &req_.parser; }
  Side& sideOf(const llhttp_t* parser) { return isRequestParser(parser) ? req_ : res_; }
  int appendHeaderPiece(llhttp_t* parser, std::string_view piece, bool value);
  // Feeds one side's parser, keeping the raw record of the message in progress (for a fall-back
  // to raw relaying) and resuming after each message; where the parser stops short, the side
  // decides: `atPause(bytes)` at a message's end (false ends the feed), `atUpgrade(rest)` after
  // an upgrade (false ends the feed), `atError(status)` on bytes that are not HTTP.
  template <typename AtPause, typename AtUpgrade, typename AtError>
  void parseSide(Side& side, std::string_view bytes, AtPause atPause, AtUpgrade atUpgrade,
                 AtError atError);

  // Request path.
  void parseRequest(std::string_view bytes);
  int requestHeadComplete();
  void requestBody(std::string_view chunk);
  int requestComplete();
  void sendRequestToOrigin(RequestHead head, bool reportCapture);
  void finishBufferedRequest(RequestHead head, std::string body);
  void continueBufferedRequest(RequestHead head, std::string body, bool changed, bool fetch,
                               bool pause);
  void resumeRequest(RequestHead head, std::string body, const PauseResolution& resolution);
  void runMapRemoteFetch(const RequestHead& head, const std::string& body);
  void abandonRequestBuffer();
  void emitMappedResponse(const MappedResponse& answer, const RequestHead& request);
  // An interim answer the tap makes itself ("100 Continue" for a request it holds).
  void emitInterim(std::string_view bytes);
  void openRequestGate();

  // Response path.
  void parseResponse(std::string_view bytes);
  int responseHeadComplete();
  void responseBody(std::string_view chunk);
  int responseComplete();
  void finishBufferedResponse(ResponseHead head, std::string body,
                              std::optional<RequestHead> request, bool rewrite);
  // `reportEnd`: the answer was paused, and its end is reported only now that it goes out.
  void resumeResponse(ResponseHead head, std::string body, bool rewrite,
                      const PauseResolution& resolution, bool reportEnd = false);
  void abandonResponseBuffer();
  void openResponseGate();
  void responseFailed(const std::string& error);
  void enterWebSocketMode();

  // Output.
  void emitRequest(std::string bytes);
  void emitResponse(std::string bytes);
  void originSlotDone();
  void flushSlots();

  void bail(const std::string& reason);
  // The client's bytes cannot be read safely: see the class comment.
  void refuse(std::string reason, std::string_view answerMessage = "Bad Request");
  // The client's bytes did not parse: on a connection that never spoke HTTP they are relayed raw,
  // otherwise the request is refused.
  void requestUnreadable(const std::string& reason);
  // Checks the next raw bytes of a request head and, once it is complete, its framing: what makes
  // it unsafe to pass on, if anything.
  std::optional<std::string> requestHeadProblem(std::string_view bytes);
  static std::optional<std::string> framingProblem(const std::vector<HeaderPair>& headers,
                                                   int versionMajor, int versionMinor);
  // For an absolute-form target the target's authority is the host: the request goes on in
  // origin form with that Host, so rules, capture and the origin read the same host.
  static void adoptTargetAuthority(RequestHead& head);
  void reportFrames(bool fromClient, std::string_view bytes);
  // Runs `work` after the current feed, on the loop, unless the tap is gone or has given up by
  // then: a hook's answer never re-enters a parser that is still running.
  void later(std::function<void(HTTPTap&)> work);
  // How an answer that may come from any thread reaches the tap.
  static void deliver(const std::weak_ptr<HTTPTap*>& weak, const Post& post,
                      std::function<void(HTTPTap&)> work);
  void runDeferred();
  static std::string whyEditIsUnsafe(const PauseResolution& resolution, bool request);

  struct FeedGuard {
    explicit FeedGuard(HTTPTap& tap) : tap(tap) { ++tap.depth_; }
    ~FeedGuard() {
      if (--tap.depth_ == 0) tap.runDeferred();
    }
    HTTPTap& tap;
  };

  Limits limits_;
  Post post_;
  // Answers that arrive after the tap is gone find this expired.
  std::shared_ptr<HTTPTap*> self_;
  llhttp_settings_t settings_{};
  Side req_;
  Side res_;
  HTTP1Encoder requestEncoder_;
  HTTP1Encoder responseEncoder_;

  std::string sniffed_;
  bool sniffing_ = true;
  bool bailed_ = false;
  bool responseBroken_ = false;
  bool finished_ = false;
  bool awaitingWSUpgrade_ = false;
  bool wsMode_ = false;
  // The connection's first message began with a method, a space and a target: from then on the
  // connection is HTTP, and bytes that do not parse are refused rather than relayed raw.
  bool httpSeen_ = false;
  // The request parser stopped at the end of a head, which is checked before anything acts on it.
  bool requestHeadEnded_ = false;
  // Raw bytes of the request head being read, and whether the last of them was a CR.
  std::size_t requestHeadBytes_ = 0;
  bool requestHeadLastCR_ = false;
  struct Refused {
    std::string reason;
    std::string answer;  // empty: close without one
    bool headReported = false;
    RequestHead head;  // what was read of it
    bool concluded = false;
  };
  std::optional<Refused> refused_;
  // Made when the connection switches; the 101 answer says whether its messages are compressed.
  std::optional<WSDeflateNegotiation> wsDeflate_;
  std::unique_ptr<WSFrameAssembler> wsClient_;
  std::unique_ptr<WSFrameAssembler> wsServer_;
  int depth_ = 0;
  std::deque<std::function<void(HTTPTap&)>> deferred_;

  std::deque<PendingRequest> pending_;
  std::deque<Slot> slots_;
  // Body bytes the owner moved past the tap are counted, not forwarded.
  bool skippingResponseBody_ = false;
  // ... and the recorder already has them (onResponseBodyPages).
  bool recordedAsPages_ = false;

  // The request being read.
  bool mappedActive_ = false;
  std::optional<RequestHead> bufferedRequestHead_;
  std::string bufferedRequestBody_;
  bool bufferRequestTransform_ = false;
  bool bufferRequestFetch_ = false;
  bool bufferRequestPause_ = false;
  bool requestBufferAbandoned_ = false;

  // The response being read.
  bool inFinalResponse_ = false;
  bool responseAnswersHead_ = false;
  bool responseBodyless_ = false;
  std::optional<ResponseHead> bufferedResponseHead_;
  std::string bufferedResponseBody_;
  bool bufferResponseTransform_ = false;
  bool bufferResponsePause_ = false;
  bool bufferResponseRewrite_ = false;
  std::optional<RequestHead> bufferedResponseRequest_;
  bool responseBufferAbandoned_ = false;
};

}  // namespace wirelark
