#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http1_encoder.h"
#include "core/http1/http_head.h"

namespace wirelark {

// Carries the requests of an app's HTTP/2 streams over one HTTP/1.1 origin connection, sans-IO:
// strictly one request at a time (never pipelined), responses matched to requests by order.
// Streams are named by their app stream id; what happens to them comes back as events.
//
// A request goes out once it has ended, or once its body passed `holdBodyBytes` (then the rest is
// streamed, chunked when the head names no length), so a body is never held whole. Encoded bytes
// leave through `takeOutput`, which reports the body bytes it took so the stream's window can be
// returned. Origin bytes are decoded only as far as the owner's `decode` budget allows, so a slow
// app stream holds the origin connection back instead of filling memory.
//
// A response that cannot be decoded leaves the connection out of step: the active and every
// queued stream fail and the bridge is broken (the owner ends the origin connection). The same
// happens when the origin closes or says it will close.
class H2OverH1OriginBridge {
 public:
  struct Options {
    // Request body bytes held before a request that is still coming is sent anyway: below the
    // stream window, or the app could not send more and the request would never start.
    std::size_t holdBodyBytes = 16384;
    // llhttp counts nothing; these stop an origin from growing a response head without bound.
    std::size_t maxHeaderBytes = 81920;
    std::size_t maxHeaderFields = 65534;
    // Origin bytes decoded per step.
    std::size_t decodeSlice = 16384;
  };

  struct Event {
    enum class Kind { responseHead, responseBody, responseEnd, failed, bodyTaken };
    Kind kind = Kind::responseBody;
    std::int32_t stream = 0;
    ResponseHead head;
    std::string bytes;  // body bytes, or the failure's text
    std::size_t taken = 0;
    // responseHead: the answer has no body whatever its head says; its end follows at once.
    bool bodyless = false;
  };

  H2OverH1OriginBridge();
  explicit H2OverH1OriginBridge(Options options);
  ~H2OverH1OriginBridge();
  H2OverH1OriginBridge(const H2OverH1OriginBridge&) = delete;
  H2OverH1OriginBridge& operator=(const H2OverH1OriginBridge&) = delete;

  // A stream's request head; its body and end follow.
  void enqueue(std::int32_t stream, RequestHead head);
  void requestBody(std::int32_t stream, std::string bytes);
  void requestEnd(std::int32_t stream);
  // The stream is gone: a queued request is dropped; the response of a sent one is discarded.
  void cancel(std::int32_t stream);

  void receiveOriginBytes(std::string_view bytes);
  // Decodes at most `budget` buffered origin bytes.
  void decode(std::size_t budget);
  // The origin's stream ended (a response delimited by the close ends here).
  void originEnded();

  std::string takeOutput(std::size_t maxBytes);
  std::vector<Event> takeEvents();

  std::optional<std::int32_t> activeStream() const;
  std::size_t bufferedOriginBytes() const { return input_.size(); }
  bool hasOutput() const;
  bool broken() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Request {
    std::int32_t stream = 0;
    RequestHead head;
    std::deque<std::string> body;
    std::size_t bodyBytes = 0;
    bool ended = false;
    // Once active:
    bool headSent = false;
    // Frames the request as its head says (chunked when no length was known).
    HTTP1Encoder encoder;
    bool allSent = false;
    bool discard = false;  // the stream is gone; its response is read and dropped
    // The length the head declared when the body is not chunked, and the body bytes sent.
    std::optional<std::size_t> declaredLength;
    std::size_t sentBodyBytes = 0;
    // The origin answered before the request was all sent: the rest still goes out (the
    // connection would be out of step without it), then the next request.
    bool answered = false;

    // Everything the origin reads of this request is on the wire: nothing more belongs to it.
    bool onTheWire() const;
  };

  static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeadersComplete(llhttp_t* parser) noexcept;
  static int onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onMessageComplete(llhttp_t* parser) noexcept;

  int headerPiece(std::string_view piece, bool value);
  void pumpNext();
  std::string encodeHead(Request& request);
  void responseComplete();
  // The active request is done with: both its answer and its last byte.
  void nextRequest();
  void failAll(const std::string& reason);
  void report(Event event);

  Options options_;
  llhttp_settings_t settings_{};
  llhttp_t parser_{};
  std::deque<Request> pending_;
  std::optional<Request> active_;
  std::string input_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;

  // The response head being read.
  std::string status_;
  std::vector<HeaderPair> headers_;
  std::size_t headBytes_ = 0;
  bool inValue_ = false;
  bool interim_ = false;
  bool messageDone_ = false;
  bool finishing_ = false;
};

}  // namespace wirelark
