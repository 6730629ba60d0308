#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http1/http_head.h"
#include "core/http2/h2_session.h"

namespace wirelark {

class FlowCapture;
class H2OverH1OriginBridge;

// Relays one HTTP/2 stream of the app: the request goes to a stream of its own on the origin's
// HTTP/2 connection, or to the HTTP/1.1 bridge; the response comes back the same way. It records
// the stream as one exchange, applies the block list and the no-cache rewrite; other rules never
// apply on this path (hosts that have them are not relayed as HTTP/2). An answer may end before
// the request does; the exchange then stays open until the request ends, so the body that follows
// and the app's END_STREAM still reach the row and the origin.
//
// Body bytes are never held here: they go straight into the other side's stream queue, and the
// window of the side they came from is returned only once the other side has sent them (see
// `originTookRequestBytes` and `appTookResponseBytes`), so a slow peer slows its own stream.
//
// Driven by `H2ConnectionRelay` on the relay's loop; no locks.
class H2StreamRelay {
 public:
  using ShouldBlock = std::function<std::optional<std::string>(const RequestHead&)>;
  using ShouldRewrite = std::function<bool(const RequestHead&)>;

  // Exactly one of `origin` and `bridge` is set.
  H2StreamRelay(std::int32_t appStream, std::shared_ptr<FlowCapture> capture,
                ShouldBlock shouldBlockRequest, ShouldRewrite shouldRewriteRequest, H2Session& app,
                H2Session* origin, H2OverH1OriginBridge* bridge, std::uint64_t flowID);
  ~H2StreamRelay();
  H2StreamRelay(const H2StreamRelay&) = delete;
  H2StreamRelay& operator=(const H2StreamRelay&) = delete;

  // From the app stream.
  void requestHead(RequestHead head, bool endStream);
  void requestBody(std::string bytes);
  // `trailers`: the app's trailer section, passed on to an HTTP/2 origin.
  void requestEnd(std::vector<H2Field> trailers = {});
  // From the origin stream or the bridge.
  void responseHead(ResponseHead head, bool endStream);
  void responseBody(std::string bytes);
  // `trailers`: the origin's trailer section (gRPC's status lives there), passed on.
  void responseEnd(std::vector<H2Field> trailers = {});

  void originStreamFailed(const std::string& error);
  // The origin's stream closed (both sides ended, or it was reset).
  void originStreamClosed(std::uint32_t errorCode);
  void h1BridgeFailed(const std::string& error);
  // The app's stream is gone (reset by the app, or closed with the connection).
  void appStreamClosed(std::uint32_t errorCode);

  // Flow control: the other side has sent bytes that came from this side.
  void originTookRequestBytes(std::size_t bytes);
  void appTookResponseBytes(std::size_t bytes);

  // Closes the capture's open exchange by its diagnosis; once only.
  void finish();

  std::int32_t appStream() const { return appStream_; }
  std::optional<std::int32_t> originStream() const { return originStream_; }
  bool finished() const { return finished_; }
  bool blocked() const { return blocked_; }

 private:
  void failStream(const std::string& detail, std::uint32_t appErrorCode);
  // The answer ended (with its head or after its body); the exchange closes once the request
  // has ended too.
  void responseFinished();
  // The app sent as many body bytes as its head declared: a stream that goes after a whole
  // answer without the END_STREAM flag still carried the whole request.
  bool requestBodyWhole() const;

  std::int32_t appStream_;
  std::shared_ptr<FlowCapture> capture_;
  ShouldBlock shouldBlockRequest_;
  ShouldRewrite shouldRewriteRequest_;
  H2Session& app_;
  H2Session* origin_;
  H2OverH1OriginBridge* bridge_;
  std::uint64_t flowID_;

  std::optional<std::int32_t> originStream_;
  bool requestEnded_ = false;
  bool responseStarted_ = false;
  bool responseEnded_ = false;
  // The request body's length as its head declared it, and the body bytes the app sent.
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t requestBytes_ = 0;
  bool rewriting_ = false;
  bool blocked_ = false;
  bool finished_ = false;
};

}  // namespace wirelark
