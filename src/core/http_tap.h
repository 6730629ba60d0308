#pragma once

#include <llhttp.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_head.h"

namespace wirelark {

// Reads the HTTP/1.x conversation a relay carries, sans-IO: the relay feeds client bytes and origin
// bytes in arrival order, and the tap reports every request and response (heads, body chunks with
// the transfer coding removed, ends) through its callbacks before the feed returns. This is the
// tap's recording mode: the relay forwards the raw bytes itself and the tap only observes (and
// asks the block hook). It gives up (bails out) on what it must not parse: the HTTP/2 preface
// ("http/2"), bytes that are not HTTP/1.x ("non-http") and CONNECT ("connect"); after a bail-out
// it ignores everything. A WebSocket upgrade switches both directions to opaque frames.
class HTTPTap {
 public:
  struct Limits {
    // llhttp counts nothing; these stop a peer from growing a head without bound.
    std::size_t maxHeaderFieldBytes = 81920;  // one name or value
    std::size_t maxHeaderBytes = 81920;       // all fields of one message together
    std::size_t maxHeaderFields = 65534;
  };

  static constexpr std::string_view h2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  HTTPTap();
  explicit HTTPTap(Limits limits);
  ~HTTPTap();
  HTTPTap(const HTTPTap&) = delete;
  HTTPTap& operator=(const HTTPTap&) = delete;

  // Capture callbacks (all optional).
  std::function<void(const RequestHead&)> onRequestHead;
  std::function<void(std::string_view)> onRequestBody;
  std::function<void()> onRequestEnd;
  std::function<void(const ResponseHead&)> onResponseHead;
  std::function<void(std::string_view)> onResponseBody;
  std::function<void()> onResponseEnd;
  std::function<void(const std::string& reason)> onBailOut;
  std::function<void(const std::string& error)> onResponseParseError;
  std::function<void()> onWebSocketUpgrade;
  // A present reason blocks the request: it is reported, then the tap ends (no answer is sent;
  // the owner closes the connection).
  std::function<std::optional<std::string>(const RequestHead&)> shouldBlockRequest;
  std::function<void(const std::string& reason)> onRequestBlocked;

  void consumeRequestBytes(std::string_view bytes);
  void consumeResponseBytes(std::string_view bytes);
  // The origin ended its stream: a response delimited by the close ends here.
  void consumeResponseEOF();

  bool bailed() const { return bailed_; }
  bool responseBroken() const { return responseBroken_; }
  bool webSocketMode() const { return wsMode_; }
  // Requests seen whose final response has not ended yet.
  std::size_t pendingResponses() const { return pendingMethods_.size(); }

 private:
  struct HeadBuilder {
    std::string url;
    std::string status;
    std::vector<HeaderPair> headers;
    std::size_t bytes = 0;
    bool inValue = false;
    bool overLimit = false;
    void reset() { *this = HeadBuilder{}; }
  };

  static int onMessageBegin(llhttp_t* parser) noexcept;
  static int onURL(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onHeadersComplete(llhttp_t* parser) noexcept;
  static int onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept;
  static int onMessageComplete(llhttp_t* parser) noexcept;

  bool isRequestParser(const llhttp_t* parser) const { return parser == &requestParser_; }
  HeadBuilder& builderFor(const llhttp_t* parser) {
    return isRequestParser(parser) ? requestHead_ : responseHead_;
  }
  int appendHeaderPiece(llhttp_t* parser, std::string_view piece, bool value);
  int requestHeadComplete();
  int responseHeadComplete();
  void parseRequest(std::string_view bytes);
  void bail(const std::string& reason);

  Limits limits_;
  llhttp_settings_t settings_{};
  llhttp_t requestParser_{};
  llhttp_t responseParser_{};
  HeadBuilder requestHead_;
  HeadBuilder responseHead_;

  std::string sniffed_;
  bool sniffing_ = true;
  bool bailed_ = false;
  bool blocked_ = false;
  bool responseBroken_ = false;
  bool requestOpaque_ = false;  // after an upgrade request the client's bytes are not HTTP
  bool awaitingWSUpgrade_ = false;
  bool wsMode_ = false;
  bool inFinalResponse_ = false;
  // Methods of requests awaiting their final response, oldest first: a response to HEAD has no
  // body whatever its headers say.
  std::deque<std::string> pendingMethods_;
};

}  // namespace wirelark
