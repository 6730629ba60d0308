// Room http2/: HTTP/2. The nghttp2 session, the connection and stream relays, header mapping
// to and from HTTP/1, and the bridge to origins that speak only HTTP/1.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/c_handle.h"

namespace wirelark {

// One header field of an HTTP/2 message, pseudo-header fields included.
struct H2Field {
  std::string name;
  std::string value;
  bool operator==(const H2Field&) const = default;
};

// What a session reports while it is fed or drained. The owner takes them with `takeEvents()`
// after the call returns, so handling one never re-enters nghttp2.
struct H2Event {
  enum class Kind {
    headers,    // a request (server) or final response (client) head; interim 1xx are dropped
    data,       // body bytes of a stream
    end,        // the peer ended its side of the stream; `fields` holds its trailers, if any
    closed,     // the stream is gone on both sides; `errorCode` says why (0: normally)
    dataTaken,  // `taken` bytes queued with `sendData` went out on the wire
  };
  Kind kind = Kind::data;
  std::int32_t stream = 0;
  std::vector<H2Field> fields;
  bool endStream = false;  // headers: the head ends the stream (no body follows)
  std::string bytes;
  std::uint32_t errorCode = 0;
  std::size_t taken = 0;
};

// One side of an HTTP/2 connection on nghttp2, sans-IO: `feed` takes bytes from the peer,
// `takeOutput` returns bytes for the peer, and events report streams. The server role faces a
// client (the app), the client role an origin.
//
// Receive windows are updated by hand: the connection window is returned as bytes arrive (one
// stalled stream must not stop the others), a stream's window only once its bytes were passed on
// (`consume`). So a stream holds at most one stream window of unforwarded bytes, and a
// connection at most `maxConcurrentStreams` of them.
//
// Confined to one thread; every nghttp2 callback is noexcept.
class H2Session {
 public:
  enum class Role { server, client };

  struct Options {
    // Streams a client may keep open at once; beyond it nghttp2 answers with GOAWAY. With the
    // stream window this bounds the bytes a client can make the engine hold.
    std::uint32_t maxConcurrentStreams = 100;
    // Bytes a peer may send on one stream before we have passed them on.
    std::int32_t streamWindow = 65535;
    // The connection window: only a throughput setting, it is returned as bytes arrive.
    std::int32_t connectionWindow = 1 << 20;
    // Rapid reset: a client that opens and cancels streams makes the engine (and the origin)
    // start work it never pays for. A bucket of `resetBurst` refilled at `resetRatePerSecond`
    // (about 200 per 30 seconds); when it is empty the connection ends with GOAWAY
    // ENHANCE_YOUR_CALM.
    std::uint64_t resetBurst = 200;
    std::uint64_t resetRatePerSecond = 6;
    // Streams that fail on protocol errors (bad headers, frames out of state) cost work too:
    // the same bucket for them, counted by this class.
    std::uint64_t streamErrorBurst = 200;
    double streamErrorRatePerSecond = 200.0 / 30.0;
    // Header floods: a head larger than this (names and values decoded) or with more fields
    // ends the connection with GOAWAY instead of growing without bound.
    std::size_t maxHeaderListBytes = 81920;
    std::size_t maxHeaderFields = 1000;
    // CONTINUATION frames after one HEADERS frame (CVE-2024-27316-style floods).
    std::size_t maxContinuations = 16;
    // SETTINGS and PING acknowledgements a peer can make us queue without reading them.
    std::size_t maxOutboundAcks = 1000;
  };

  struct FeedResult {
    std::size_t consumed = 0;
    // Set when the session failed; the connection must be closed after the last output.
    std::optional<std::string> error;
  };

  H2Session(Role role, Options options);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  Role role() const { return role_; }

  FeedResult feed(std::string_view bytes);
  // Up to about `maxBytes` of frames for the peer (a frame is never split).
  std::string takeOutput(std::size_t maxBytes);
  std::vector<H2Event> takeEvents();

  // Neither side has anything left to say: the connection may be closed.
  bool finished() const;
  bool wantsWrite() const;
  std::optional<std::string> failure() const { return failure_; }

  // Client role: opens a stream with `fields` (pseudo-headers first); returns its id, or nothing
  // when the session refuses (it is going away). With `endStream` no body follows.
  std::optional<std::int32_t> submitRequest(const std::vector<H2Field>& fields, bool endStream);
  // Server role: the response head of `stream`.
  bool submitResponse(std::int32_t stream, const std::vector<H2Field>& fields, bool endStream);
  // Body bytes for a stream whose head did not end it; sent as the peer's windows allow.
  void sendData(std::int32_t stream, std::string bytes);
  // No more body bytes: END_STREAM follows the queued ones, on a trailer section when
  // `trailers` holds any.
  void endData(std::int32_t stream, std::vector<H2Field> trailers = {});
  // Body bytes queued for `stream` and not yet on the wire.
  std::size_t queuedBytes(std::int32_t stream) const;
  void resetStream(std::int32_t stream, std::uint32_t errorCode);
  // `bytes` of `stream`'s received body were passed on: the peer may send that many more.
  void consume(std::int32_t stream, std::size_t bytes);
  // Ends the connection at once with GOAWAY `errorCode`.
  void terminate(std::uint32_t errorCode);
  // Sends GOAWAY without error: streams already open finish, no new ones are accepted.
  void goAwayGracefully();

  std::size_t openStreams() const { return inbound_.size(); }
  // The error code of a GOAWAY the peer sent, once one came.
  std::optional<std::uint32_t> goAwayReceived() const { return goAwayCode_; }

 private:
  struct Inbound {
    std::vector<H2Field> fields;
    std::size_t headerBytes = 0;
    bool sawHead = false;
  };
  struct Outbound {
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // into chunks.front()
    std::size_t bytes = 0;
    bool ended = false;
    bool deferred = false;
    std::vector<H2Field> trailers;
  };

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t flags,
                      void* self) noexcept;
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) noexcept;
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t stream, const uint8_t* data,
                         size_t length, void* self) noexcept;
  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode,
                           void* self) noexcept;
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int errorCode,
                            void* self) noexcept;
  static int onInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                             size_t nameLength, const uint8_t* value, size_t valueLength,
                             uint8_t flags, void* self) noexcept;
  static ssize_t readData(nghttp2_session*, int32_t stream, uint8_t* buffer, size_t length,
                          uint32_t* dataFlags, nghttp2_data_source*, void* self) noexcept;

  int headersReceived(const nghttp2_frame& frame);
  bool countStreamError();
  // One token from a bucket of `burst` refilled at `ratePerSecond`; false when it is empty.
  static bool takeToken(double& tokens, std::chrono::steady_clock::time_point& refill, double burst,
                        double ratePerSecond);
  void fail(std::string message);
  nghttp2_data_provider dataProvider();

  Role role_;
  Options options_;
  CHandle<nghttp2_session, nghttp2_session_del> session_;
  std::vector<H2Event> events_;
  std::unordered_map<std::int32_t, Inbound> inbound_;
  std::unordered_map<std::int32_t, Outbound> outbound_;
  std::optional<std::string> failure_;
  std::optional<std::uint32_t> goAwayCode_;
  double streamErrorTokens_;
  std::chrono::steady_clock::time_point streamErrorRefill_;
  double resetTokens_;
  std::chrono::steady_clock::time_point resetRefill_;
};

}  // namespace wirelark
