/*
 * HTTPTap watches both directions of an HTTP/1 connection with two llhttp parsers that share one
 * settings table, rebuilds each head from the pieces the callbacks deliver, and reports heads,
 * bodies and ends through optional callbacks. Request bytes are first compared with the HTTP/2
 * preface before any parsing. Each request's method is queued so the matching final response knows
 * whether it answers HEAD. A bail-out (CONNECT, HTTP/2, unparsable or blocked requests) stops all
 * further parsing, and a 101 that answers a websocket upgrade switches to `wsMode_`, where neither
 * side is parsed.
 */
#include "core/http_tap.h"

#include "shared/base/text.h"

namespace wirelark {

namespace {

HTTPTap& tapOf(llhttp_t* parser) { return *static_cast<HTTPTap*>(parser->data); }

// Only the first header with a matching name is looked at, and the token is searched as a
// substring of its lowercased value, so "Upgrade: WebSocket" matches "websocket".
bool headerContains(const std::vector<HeaderPair>& headers, std::string_view name,
                    std::string_view token) {
  for (const auto& header : headers) {
    if (text::asciiEqualsIgnoringCase(header.name, name)) {
      return text::asciiLowercased(header.value).find(token) != std::string::npos;
    }
  }
  return false;
}

}  // namespace

HTTPTap::HTTPTap() : HTTPTap(Limits{}) {}

HTTPTap::HTTPTap(Limits limits) : limits_(limits) {
  llhttp_settings_init(&settings_);
  settings_.on_message_begin = &HTTPTap::onMessageBegin;
  settings_.on_url = &HTTPTap::onURL;
  settings_.on_status = &HTTPTap::onStatus;
  settings_.on_header_field = &HTTPTap::onHeaderField;
  settings_.on_header_value = &HTTPTap::onHeaderValue;
  settings_.on_headers_complete = &HTTPTap::onHeadersComplete;
  settings_.on_body = &HTTPTap::onBody;
  settings_.on_message_complete = &HTTPTap::onMessageComplete;
  llhttp_init(&requestParser_, HTTP_REQUEST, &settings_);
  llhttp_init(&responseParser_, HTTP_RESPONSE, &settings_);
  // Both parsers point back at this tap, which is how the static callbacks find it through
  // `tapOf`.
  requestParser_.data = this;
  responseParser_.data = this;
  // Proxy clients speaking HTTP/1.0 keep their connections with "Proxy-Connection", which llhttp
  // does not read: without this their second request would look like garbage.
  llhttp_set_lenient_keep_alive(&requestParser_, 1);
}

HTTPTap::~HTTPTap() = default;

// llhttp calls these from inside llhttp_execute; they must not throw through its C frames.

int HTTPTap::onMessageBegin(llhttp_t* parser) noexcept {
  // Clears what the previous message on the same parser left behind, so heads never mix across
  // pipelined messages.
  tapOf(parser).builderFor(parser).reset();
  return 0;
}

int HTTPTap::onURL(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  auto& head = tapOf(parser).requestHead_;
  // The URL counts toward the same `maxHeaderBytes` budget as the header fields; -1 makes llhttp
  // stop with a callback error, which `parseRequest` turns into a "non-http" bail.
  head.bytes += length;
  if (head.bytes > tapOf(parser).limits_.maxHeaderBytes) return -1;
  try {
    head.url.append(at, length);
  } catch (...) {
    return -1;
  }
  return 0;
}

int HTTPTap::onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  auto& head = tapOf(parser).responseHead_;
  head.bytes += length;
  if (head.bytes > tapOf(parser).limits_.maxHeaderBytes) return -1;
  try {
    head.status.append(at, length);
  } catch (...) {
    return -1;
  }
  return 0;
}

int HTTPTap::onHeaderField(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  try {
    return tapOf(parser).appendHeaderPiece(parser, {at, length}, false);
  } catch (...) {
    return -1;
  }
}

int HTTPTap::onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  try {
    return tapOf(parser).appendHeaderPiece(parser, {at, length}, true);
  } catch (...) {
    return -1;
  }
}

int HTTPTap::appendHeaderPiece(llhttp_t* parser, std::string_view piece, bool value) {
  HeadBuilder& head = builderFor(parser);
  head.bytes += piece.size();
  if (head.bytes > limits_.maxHeaderBytes) return -1;
  // llhttp may split a name or a value over several calls: a name piece opens a new field only
  // after a value or when none exists, so the pieces "Host", "exa", "mple.com", "Accept" build two
  // fields.
  if (!value && (head.headers.empty() || head.inValue)) {
    if (head.headers.size() >= limits_.maxHeaderFields) return -1;
    head.headers.push_back({});
  }
  if (head.headers.empty()) head.headers.push_back({});
  std::string& target = value ? head.headers.back().value : head.headers.back().name;
  // The per-field cap applies to the name and the value separately.
  if (target.size() + piece.size() > limits_.maxHeaderFieldBytes) return -1;
  target.append(piece);
  head.inValue = value;
  return 0;
}

int HTTPTap::onHeadersComplete(llhttp_t* parser) noexcept {
  try {
    HTTPTap& tap = tapOf(parser);
    return tap.isRequestParser(parser) ? tap.requestHeadComplete() : tap.responseHeadComplete();
  } catch (...) {
    return -1;
  }
}

int HTTPTap::requestHeadComplete() {
  RequestHead head;
  head.method = llhttp_method_name(static_cast<llhttp_method_t>(requestParser_.method));
  head.target = std::move(requestHead_.url);
  head.versionMajor = requestParser_.http_major;
  head.versionMinor = requestParser_.http_minor;
  head.headers = std::move(requestHead_.headers);
  requestHead_.reset();

  if (head.method == "CONNECT") {
    bail("connect");
    // Pausing stops llhttp at once; with `bailed_` set, every later byte on both sides is ignored.
    return HPE_PAUSED;
  }
  if (shouldBlockRequest) {
    if (auto reason = shouldBlockRequest(head)) {
      if (onRequestHead) onRequestHead(head);
      bailed_ = true;
      blocked_ = true;
      if (onRequestBlocked) onRequestBlocked(*reason);
      return HPE_PAUSED;
    }
  }
  if (headerContains(head.headers, "upgrade", "websocket")) awaitingWSUpgrade_ = true;
  // Responses come back in request order, so the front of this queue always belongs to the next
  // final response.
  pendingMethods_.push_back(head.method);
  if (onRequestHead) onRequestHead(head);
  return 0;
}

int HTTPTap::responseHeadComplete() {
  ResponseHead head;
  head.statusCode = responseParser_.status_code;
  head.reasonPhrase = std::move(responseHead_.status);
  head.versionMajor = responseParser_.http_major;
  head.versionMinor = responseParser_.http_minor;
  head.headers = std::move(responseHead_.headers);
  responseHead_.reset();

  bool informational = head.statusCode >= 100 && head.statusCode < 200;
  if (head.statusCode == 101 && awaitingWSUpgrade_) {
    if (onResponseHead) onResponseHead(head);
    awaitingWSUpgrade_ = false;
    wsMode_ = true;
    // The upgrade request got its answer, so its method leaves the queue before parsing stops for
    // good.
    if (!pendingMethods_.empty()) pendingMethods_.pop_front();
    if (onWebSocketUpgrade) onWebSocketUpgrade();
    return HPE_PAUSED;
  }
  if (informational) {
    // Body and completion callbacks for an interim answer are ignored, and its request's method
    // stays queued for the final answer.
    inFinalResponse_ = false;
    return 0;  // interim answers are neither reported nor counted
  }
  // A final answer to an upgrade request means the upgrade was refused.
  awaitingWSUpgrade_ = false;
  inFinalResponse_ = true;
  if (onResponseHead) onResponseHead(head);
  bool answersHead = !pendingMethods_.empty() && pendingMethods_.front() == "HEAD";
  // Returning 1 tells llhttp the message has no body, as a HEAD response carries none despite its
  // Content-Length.
  return answersHead ? 1 : 0;
}

int HTTPTap::onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  HTTPTap& tap = tapOf(parser);
  try {
    if (tap.isRequestParser(parser)) {
      if (tap.onRequestBody) tap.onRequestBody({at, length});
    } else if (tap.inFinalResponse_ && tap.onResponseBody) {
      tap.onResponseBody({at, length});
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int HTTPTap::onMessageComplete(llhttp_t* parser) noexcept {
  HTTPTap& tap = tapOf(parser);
  try {
    if (tap.isRequestParser(parser)) {
      if (tap.onRequestEnd) tap.onRequestEnd();
      return 0;
    }
    if (!tap.inFinalResponse_) return 0;
    tap.inFinalResponse_ = false;
    if (!tap.pendingMethods_.empty()) tap.pendingMethods_.pop_front();
    if (tap.onResponseEnd) tap.onResponseEnd();
    return 0;
  } catch (...) {
    return -1;
  }
}

void HTTPTap::bail(const std::string& reason) {
  if (bailed_) return;
  bailed_ = true;
  if (onBailOut) onBailOut(reason);
}

void HTTPTap::consumeRequestBytes(std::string_view bytes) {
  if (bailed_ || wsMode_ || requestOpaque_) return;
  // Bytes are held until they either differ from the preface or match all of it. For example, ten
  // matching bytes are held; if the next chunk differs, all held bytes are parsed together as
  // HTTP/1.
  if (sniffing_) {
    sniffed_.append(bytes);
    std::size_t compared = std::min(sniffed_.size(), h2Preface.size());
    if (std::string_view(sniffed_).substr(0, compared) == h2Preface.substr(0, compared)) {
      if (sniffed_.size() >= h2Preface.size()) bail("http/2");
      return;
    }
    sniffing_ = false;
    std::string held = std::move(sniffed_);
    sniffed_.clear();
    parseRequest(held);
    return;
  }
  parseRequest(bytes);
}

void HTTPTap::parseRequest(std::string_view bytes) {
  llhttp_errno_t status = llhttp_execute(&requestParser_, bytes.data(), bytes.size());
  // Callbacks that bailed return HPE_PAUSED, which is already handled and must not become a second
  // "non-http" bail.
  if (status == HPE_OK || bailed_) return;
  if (status == HPE_PAUSED_UPGRADE) {
    // The client's bytes after an upgrade request belong to the upgraded protocol.
    requestOpaque_ = true;
    return;
  }
  bail("non-http");
}

void HTTPTap::consumeResponseBytes(std::string_view bytes) {
  if (bailed_ || responseBroken_ || wsMode_) return;
  llhttp_errno_t status = llhttp_execute(&responseParser_, bytes.data(), bytes.size());
  // After a 101 the parser is paused on purpose. Other errors only stop the response side, so the
  // request side keeps being parsed.
  if (status == HPE_OK || wsMode_) return;
  responseBroken_ = true;
  if (onResponseParseError)
    onResponseParseError(llhttp_errno_name(status) + std::string(": ") +
                         llhttp_get_error_reason(&responseParser_));
}

void HTTPTap::consumeResponseEOF() {
  if (bailed_ || responseBroken_ || wsMode_) return;
  // Finishing lets a body delimited by the connection's close complete and be reported as ended.
  llhttp_errno_t status = llhttp_finish(&responseParser_);
  if (status == HPE_OK) return;
  // A response cut short by the close is not a decoding error of the origin's HTTP.
}

}  // namespace wirelark
