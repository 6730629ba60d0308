#include "core/http2/h2_stream_relay.h"

#include <nghttp2/nghttp2.h>

#include <cassert>
#include <charconv>

#include "core/capture/flow_capture.h"
#include "core/http1/http1_encoder.h"
#include "core/http2/h2_header_mapping.h"
#include "core/http2/h2_over_h1_origin_bridge.h"
#include "core/http2/h2_session.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

const Log& streamLog() {
  static const Log log(Log::engineSubsystem, "H2StreamRelay");
  return log;
}

void removeHeaders(std::vector<HeaderPair>& headers,
                   std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HeaderPair& header) {
    for (auto name : names) {
      if (text::asciiEqualsIgnoringCase(header.name, name)) return true;
    }
    return false;
  });
}

void setHeader(std::vector<HeaderPair>& headers, std::string_view name, std::string value) {
  removeHeaders(headers, {name});
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

H2StreamRelay::H2StreamRelay(std::int32_t appStream, std::shared_ptr<FlowCapture> capture,
                             ShouldBlock shouldBlockRequest, ShouldRewrite shouldRewriteRequest,
                             H2Session& app, H2Session* origin, H2OverH1OriginBridge* bridge,
                             std::uint64_t flowID)
    : appStream_(appStream),
      capture_(std::move(capture)),
      shouldBlockRequest_(std::move(shouldBlockRequest)),
      shouldRewriteRequest_(std::move(shouldRewriteRequest)),
      app_(app),
      origin_(origin),
      bridge_(bridge),
      flowID_(flowID) {
  assert((origin_ == nullptr) != (bridge_ == nullptr));
}

H2StreamRelay::~H2StreamRelay() = default;

// --- app to origin -----------------------------------------------------------------------------

void H2StreamRelay::requestHead(RequestHead head, bool endStream) {
  if (blocked_ || finished_) return;
  if (shouldBlockRequest_) {
    if (auto reason = shouldBlockRequest_(head)) {
      blocked_ = true;
      if (capture_) {
        capture_->requestHead(head);
        capture_->finalize(Transaction::State::failed, "blocked: " + *reason);
      }
      DiagLog::logDeferred("rule", [&] { return "blocked request (" + *reason + ")"; });
      // No answer on the stream: it is cancelled, as an HTTP/1.1 connection would be closed.
      app_.resetStream(appStream_, NGHTTP2_CANCEL);
      finish();
      return;
    }
  }
  if (const std::string* length = HTTP1Encoder::headerValue(head.headers, "content-length")) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc() && end == length->data() + length->size()) declaredLength_ = value;
  }
  rewriting_ = shouldRewriteRequest_ && shouldRewriteRequest_(head);
  if (rewriting_) removeHeaders(head.headers, {"If-None-Match", "If-Modified-Since"});
  if (capture_) capture_->requestHead(head);
  requestEnded_ = endStream;

  if (bridge_) {
    bridge_->enqueue(appStream_, head);
    if (endStream) {
      if (capture_) capture_->requestEnd();
      bridge_->requestEnd(appStream_);
    }
    return;
  }
  auto id = origin_->submitRequest(h2headers::requestFields(head, "https"), endStream);
  if (!id) {
    originStreamFailed("the origin connection takes no new streams");
    return;
  }
  originStream_ = *id;
  if (endStream && capture_) capture_->requestEnd();
}

void H2StreamRelay::requestBody(std::string bytes) {
  if (blocked_ || finished_ || requestEnded_) {
    // Nobody takes these: give the window back at once.
    app_.consume(appStream_, bytes.size());
    return;
  }
  // Body bytes may still come after the answer ended: they are recorded and passed on all the
  // same, as the origin is still reading them.
  requestBytes_ += bytes.size();
  if (capture_) capture_->requestBody(bytes);
  if (bridge_) {
    bridge_->requestBody(appStream_, std::move(bytes));
  } else if (originStream_) {
    origin_->sendData(*originStream_, std::move(bytes));
  }
}

void H2StreamRelay::requestEnd(std::vector<H2Field> trailers) {
  if (blocked_ || finished_ || requestEnded_) return;
  requestEnded_ = true;
  // After an answer that ended first, this closes the exchange with the whole body in it.
  if (capture_) capture_->requestEnd();
  // An HTTP/1.1 origin gets no trailers: the bridge frames what it sends itself.
  if (bridge_) {
    bridge_->requestEnd(appStream_);
  } else if (originStream_) {
    origin_->endData(*originStream_, std::move(trailers));
  }
  if (responseEnded_) finish();
}

// --- origin to app -----------------------------------------------------------------------------

void H2StreamRelay::responseHead(ResponseHead head, bool endStream) {
  if (finished_) return;
  if (rewriting_) {
    setHeader(head.headers, "cache-control", "no-store, no-cache, must-revalidate, max-age=0");
    setHeader(head.headers, "pragma", "no-cache");
    removeHeaders(head.headers, {"ETag", "Expires", "Last-Modified", "Age"});
  }
  if (capture_) capture_->responseHead(head);
  responseStarted_ = true;
  if (!app_.submitResponse(appStream_, h2headers::responseFields(head), endStream)) {
    failStream("h2 app stream: response not accepted", NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (endStream) responseFinished();
}

void H2StreamRelay::responseBody(std::string bytes) {
  if (finished_ || !responseStarted_) {
    if (origin_ && originStream_) origin_->consume(*originStream_, bytes.size());
    return;
  }
  if (capture_) capture_->responseBody(bytes);
  app_.sendData(appStream_, std::move(bytes));
}

void H2StreamRelay::responseEnd(std::vector<H2Field> trailers) {
  if (finished_ || !responseStarted_ || responseEnded_) return;
  app_.endData(appStream_, std::move(trailers));
  responseFinished();
}

void H2StreamRelay::responseFinished() {
  responseEnded_ = true;
  // An origin may answer before the request has ended (the app often ends its stream with an
  // empty DATA frame of its own). The stream then stays with us until the app ends it: the rest
  // of the body is recorded and passed on, and so is the app's END_STREAM, without which the
  // origin's stream would never close.
  if (capture_) capture_->responseEnd();
  if (requestEnded_) finish();
}

// --- failures ----------------------------------------------------------------------------------

void H2StreamRelay::failStream(const std::string& detail, std::uint32_t appErrorCode) {
  if (finished_) return;
  streamLog().write(Log::Level::info, flowID_,
                    "stream " + std::to_string(appStream_) + ": " + detail);
  if (responseEnded_) {
    // The answer is whole, and may still be on its way to the app: only the rest of the request
    // has nowhere to go. The exchange closes as answered with its body cut short, and the app's
    // stream is left to end by itself rather than reset under the answer's last bytes.
    if (origin_ && originStream_) origin_->resetStream(*originStream_, NGHTTP2_CANCEL);
    if (bridge_) bridge_->cancel(appStream_);
    finish();
    return;
  }
  if (capture_) capture_->finalize(Transaction::State::failed, detail);
  app_.resetStream(appStream_, appErrorCode);
  if (origin_ && originStream_) origin_->resetStream(*originStream_, NGHTTP2_CANCEL);
  finish();
}

bool H2StreamRelay::requestBodyWhole() const {
  return declaredLength_ && requestBytes_ == *declaredLength_;
}

void H2StreamRelay::originStreamFailed(const std::string& error) {
  failStream("h2 origin stream: " + error, NGHTTP2_INTERNAL_ERROR);
}

void H2StreamRelay::originStreamClosed(std::uint32_t errorCode) {
  if (finished_) return;
  // Nothing more goes to a stream that is gone, a reset included.
  originStream_.reset();
  if (errorCode != NGHTTP2_NO_ERROR) {
    originStreamFailed(std::string("reset by the origin: ") + nghttp2_http2_strerror(errorCode));
  } else {
    originStreamFailed(responseEnded_ ? "closed before the request ended"
                                      : "closed before the response ended");
  }
}

void H2StreamRelay::h1BridgeFailed(const std::string& error) {
  failStream("h1 bridge: " + error, NGHTTP2_INTERNAL_ERROR);
}

void H2StreamRelay::appStreamClosed(std::uint32_t errorCode) {
  if (finished_) return;
  if (errorCode != NGHTTP2_NO_ERROR) {
    streamLog().write(Log::Level::info, flowID_,
                      "app stream error: " + std::string(nghttp2_http2_strerror(errorCode)));
  }
  // The origin's work for a stream nobody reads any more is cancelled.
  if (origin_ && originStream_) origin_->resetStream(*originStream_, NGHTTP2_CANCEL);
  if (bridge_) bridge_->cancel(appStream_);
  finish();
}

// --- flow control ------------------------------------------------------------------------------

void H2StreamRelay::originTookRequestBytes(std::size_t bytes) { app_.consume(appStream_, bytes); }

void H2StreamRelay::appTookResponseBytes(std::size_t bytes) {
  if (origin_ && originStream_) origin_->consume(*originStream_, bytes);
}

void H2StreamRelay::finish() {
  if (finished_) return;
  finished_ = true;
  // Gone after a whole answer without its END_STREAM (reset by either side, or with the
  // connection): a body of the declared length lacked only the flag.
  if (capture_ && responseEnded_ && !requestEnded_ && requestBodyWhole()) capture_->requestEnd();
  if (capture_ && capture_->current()) {
    auto [state, detail] = capture_->diagnosis();
    capture_->finalize(state, detail);
  }
}

}  // namespace wirelark
