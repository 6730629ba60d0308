/*
 * Carries the streams of an HTTP/2 connection over one HTTP/1.1 origin connection, one request at
 * a time. Requests wait in pending_ in arrival order. pumpNext moves the front one into active_
 * once it has ended or its body has reached holdBodyBytes, takeOutput encodes its head and body,
 * and decode feeds origin bytes to llhttp. The parser callbacks report per-stream response events
 * into events_, which the owner drains with takeEvents. When a response completes and its request
 * is fully sent, nextRequest starts the next request. Any loss of step goes through failAll, which
 * records failure_ once and fails every request; later requests then fail at once.
 */
#include "core/http2/h2_over_h1_origin_bridge.h"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace wirelark {

namespace {

// parser->data is set to this in the constructor and after every re-initialisation in pumpNext.
H2OverH1OriginBridge& bridgeOf(llhttp_t* parser) {
  return *static_cast<H2OverH1OriginBridge*>(parser->data);
}

bool hasHeader(const std::vector<HeaderPair>& headers, std::string_view name) {
  return HTTP1Encoder::headerValue(headers, name) != nullptr;
}

// Only these methods get "content-length: 0" when they end with no body.
bool methodCarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

H2OverH1OriginBridge::H2OverH1OriginBridge() : H2OverH1OriginBridge(Options{}) {}

H2OverH1OriginBridge::H2OverH1OriginBridge(Options options) : options_(options) {
  llhttp_settings_init(&settings_);
  settings_.on_status = &H2OverH1OriginBridge::onStatus;
  settings_.on_header_field = &H2OverH1OriginBridge::onHeaderField;
  settings_.on_header_value = &H2OverH1OriginBridge::onHeaderValue;
  settings_.on_headers_complete = &H2OverH1OriginBridge::onHeadersComplete;
  settings_.on_body = &H2OverH1OriginBridge::onBody;
  settings_.on_message_complete = &H2OverH1OriginBridge::onMessageComplete;
  llhttp_init(&parser_, HTTP_RESPONSE, &settings_);
  parser_.data = this;
}

H2OverH1OriginBridge::~H2OverH1OriginBridge() = default;

void H2OverH1OriginBridge::report(Event event) {
  // Consecutive body pieces for the same stream merge into one event. For example, pieces of 100
  // and 50 bytes become one 150-byte event unless another event comes between them.
  if (event.kind == Event::Kind::responseBody && !events_.empty()) {
    Event& last = events_.back();
    if (last.kind == Event::Kind::responseBody && last.stream == event.stream) {
      last.bytes += event.bytes;
      return;
    }
  }
  events_.push_back(std::move(event));
}

std::vector<H2OverH1OriginBridge::Event> H2OverH1OriginBridge::takeEvents() {
  std::vector<Event> taken;
  taken.swap(events_);
  return taken;
}

std::optional<std::int32_t> H2OverH1OriginBridge::activeStream() const {
  if (!active_) return std::nullopt;
  return active_->stream;
}

// --- requests ----------------------------------------------------------------------------------

void H2OverH1OriginBridge::enqueue(std::int32_t stream, RequestHead head) {
  // Once the bridge has failed, a new request is failed at once with the stored reason and never
  // queued.
  if (failure_) {
    report({Event::Kind::failed, stream, {}, *failure_, 0});
    return;
  }
  Request request;
  request.stream = stream;
  request.head = std::move(head);
  pending_.push_back(std::move(request));
  pumpNext();
}

void H2OverH1OriginBridge::requestBody(std::int32_t stream, std::string bytes) {
  if (bytes.empty()) return;
  Request* request = nullptr;
  if (active_ && active_->stream == stream) {
    request = &*active_;
  } else {
    for (auto& queued : pending_) {
      if (queued.stream == stream) request = &queued;
    }
  }
  // Body for an unknown stream, or for one that has already ended, is dropped.
  if (!request || request->ended) return;
  // bodyBytes counts every byte received, sent or not. It is checked against holdBodyBytes and
  // becomes the Content-Length of an ended request.
  request->bodyBytes += bytes.size();
  request->body.push_back(std::move(bytes));
  pumpNext();
}

void H2OverH1OriginBridge::requestEnd(std::int32_t stream) {
  if (active_ && active_->stream == stream) {
    // No pump is needed here: pumpNext returns at once while a request is active.
    active_->ended = true;
    return;
  }
  for (auto& queued : pending_) {
    if (queued.stream == stream) queued.ended = true;
  }
  pumpNext();
}

void H2OverH1OriginBridge::cancel(std::int32_t stream) {
  // Queued requests are dropped without a failed event.
  std::erase_if(pending_, [stream](const Request& request) { return request.stream == stream; });
  if (!active_ || active_->stream != stream) return;
  if (active_->onTheWire()) {
    // The origin answers what it was sent: read the answer and drop it, so the connection stays
    // in step for the next request.
    active_->discard = true;
    return;
  }
  // A request cut off midway leaves the origin waiting for the rest: the connection is lost.
  active_->discard = true;
  failAll("the origin connection was left in the middle of a request");
}

void H2OverH1OriginBridge::pumpNext() {
  // Only one request is on the connection at a time, and none after a failure.
  if (active_ || pending_.empty() || failure_) return;
  Request& next = pending_.front();
  // Held until it ends, unless the body outgrows what may be held.
  if (!next.ended && next.bodyBytes < options_.holdBodyBytes) return;
  active_ = std::move(next);
  pending_.pop_front();
  // Per-response state is reset and the parser restarted, so nothing from the previous response
  // carries over.
  interim_ = false;
  messageDone_ = false;
  llhttp_init(&parser_, HTTP_RESPONSE, &settings_);
  parser_.data = this;
}

bool H2OverH1OriginBridge::Request::onTheWire() const {
  if (allSent) return true;
  // A body of a declared length is complete once that many bytes are out; the app's end of the
  // stream adds nothing to it.
  return headSent && declaredLength && body.empty() && sentBodyBytes >= *declaredLength;
}

std::string H2OverH1OriginBridge::encodeHead(Request& request) {
  RequestHead& head = request.head;
  // Every request goes to the origin as HTTP/1.1, whatever version the app spoke.
  head.versionMajor = 1;
  head.versionMinor = 1;
  // Each request asks the origin to keep the one connection open.
  HTTP1Encoder::removeHeader(head.headers, "connection");
  HTTP1Encoder::removeHeader(head.headers, "transfer-encoding");
  head.headers.push_back({"connection", "keep-alive"});
  // A Content-Length given by the app is kept. Otherwise an ended request gets the length of its
  // collected body (an ended bodyless GET gets none), and an unended one is sent chunked.
  if (!hasHeader(head.headers, "content-length")) {
    if (request.ended) {
      if (request.bodyBytes > 0 || methodCarriesBody(head.method)) {
        head.headers.push_back({"content-length", std::to_string(request.bodyBytes)});
      }
    } else {
      head.headers.push_back({"transfer-encoding", "chunked"});
    }
  }
  std::string encoded = request.encoder.requestHead(head);
  // declaredLength is set only when the body passes unframed and the Content-Length value parses
  // completely.
  if (request.encoder.passesBodyAsIs()) {
    std::size_t length = 0;
    if (const std::string* value = HTTP1Encoder::headerValue(head.headers, "content-length")) {
      auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
      if (error == std::errc() && end == value->data() + value->size()) {
        request.declaredLength = length;
      }
    }
  }
  return encoded;
}

bool H2OverH1OriginBridge::hasOutput() const {
  if (!active_ || active_->allSent || failure_) return false;
  // There is output while the head is unsent, body is queued, or the request has ended and its
  // terminator is still due.
  return !active_->headSent || !active_->body.empty() || active_->ended;
}

std::string H2OverH1OriginBridge::takeOutput(std::size_t maxBytes) {
  std::string out;
  if (!active_ || failure_ || active_->allSent) return out;
  Request& request = *active_;
  if (!request.headSent) {
    request.headSent = true;
    out = encodeHead(request);
  }
  std::size_t taken = 0;
  // The head is always emitted, and whole chunks are moved, so the output can exceed maxBytes by
  // the head plus one chunk.
  while (out.size() < maxBytes && !request.body.empty()) {
    std::string chunk = std::move(request.body.front());
    request.body.pop_front();
    taken += chunk.size();
    out += request.encoder.body(chunk);
  }
  // sentBodyBytes counts raw body bytes, not the chunk framing added by the encoder.
  request.sentBodyBytes += taken;
  if (request.ended && request.body.empty()) {
    out += request.encoder.end();
    request.allSent = true;
  }
  if (taken > 0) report({Event::Kind::bodyTaken, request.stream, {}, {}, taken});
  // If the response already arrived early, the next request starts as soon as this one is fully
  // out.
  if (request.answered && request.onTheWire()) nextRequest();
  return out;
}

// --- responses ---------------------------------------------------------------------------------

// llhttp calls these from inside llhttp_execute; they must not throw through its C frames.

int H2OverH1OriginBridge::onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  try {
    auto& bridge = bridgeOf(parser);
    bridge.headBytes_ += length;
    // Status bytes count against maxHeaderBytes just like header bytes. Returning -1 makes llhttp
    // report an error, which decode turns into failAll.
    if (bridge.headBytes_ > bridge.options_.maxHeaderBytes) return -1;
    bridge.status_.append(at, length);
    return 0;
  } catch (...) {
    return -1;
  }
}

int H2OverH1OriginBridge::onHeaderField(llhttp_t* parser, const char* at,
                                        std::size_t length) noexcept {
  try {
    return bridgeOf(parser).headerPiece({at, length}, false);
  } catch (...) {
    return -1;
  }
}

int H2OverH1OriginBridge::onHeaderValue(llhttp_t* parser, const char* at,
                                        std::size_t length) noexcept {
  try {
    return bridgeOf(parser).headerPiece({at, length}, true);
  } catch (...) {
    return -1;
  }
}

int H2OverH1OriginBridge::headerPiece(std::string_view piece, bool value) {
  headBytes_ += piece.size();
  if (headBytes_ > options_.maxHeaderBytes) return -1;
  // llhttp may split a name or a value across calls, so pieces of the same kind are appended. A
  // new header starts only when a name piece follows a value, or when none exists yet.
  if (!value && (headers_.empty() || inValue_)) {
    if (headers_.size() >= options_.maxHeaderFields) return -1;
    headers_.push_back({});
  }
  // This guards against a value piece arriving before any name.
  if (headers_.empty()) headers_.push_back({});
  (value ? headers_.back().value : headers_.back().name).append(piece);
  inValue_ = value;
  return 0;
}

int H2OverH1OriginBridge::onHeadersComplete(llhttp_t* parser) noexcept {
  auto& bridge = bridgeOf(parser);
  try {
    ResponseHead head;
    head.versionMajor = parser->http_major;
    head.versionMinor = parser->http_minor;
    head.statusCode = parser->status_code;
    head.reasonPhrase = std::move(bridge.status_);
    head.headers = std::move(bridge.headers_);
    bridge.status_.clear();
    bridge.headers_.clear();
    bridge.headBytes_ = 0;
    bridge.inValue_ = false;
    if (head.statusCode == 101) return -1;  // nothing asked to switch protocols
    // These answers end at their head whatever length they name (1 tells the parser so): an
    // interim one, one to HEAD, 204 and 304 (whose length describes the representation).
    if (head.statusCode >= 100 && head.statusCode < 200) {
      bridge.interim_ = true;  // dropped, not delivered
      return 1;
    }
    bridge.interim_ = false;
    assert(bridge.active_);
    bool bodyless =
        bridge.active_->head.method == "HEAD" || head.statusCode == 204 || head.statusCode == 304;
    // A discarded request's response is still parsed, which keeps the connection in step, but it
    // produces no events.
    if (!bridge.active_->discard) {
      Event event{Event::Kind::responseHead, bridge.active_->stream, std::move(head), {}, 0};
      event.bodyless = bodyless;
      bridge.report(std::move(event));
    }
    // Returning 1 tells llhttp that the response has no body.
    return bodyless ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

int H2OverH1OriginBridge::onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  auto& bridge = bridgeOf(parser);
  try {
    // Bodies of interim or discarded responses are dropped.
    if (bridge.active_ && !bridge.active_->discard && !bridge.interim_) {
      bridge.report(
          {Event::Kind::responseBody, bridge.active_->stream, {}, std::string(at, length), 0});
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int H2OverH1OriginBridge::onMessageComplete(llhttp_t* parser) noexcept {
  auto& bridge = bridgeOf(parser);
  // An interim response does not end the request; parsing continues to the final response.
  if (bridge.interim_) {
    bridge.interim_ = false;
    return 0;
  }
  bridge.messageDone_ = true;
  // Stop right after the response, so the bytes that follow are known exactly.
  return bridge.finishing_ ? 0 : HPE_PAUSED;
}

void H2OverH1OriginBridge::receiveOriginBytes(std::string_view bytes) {
  // With no request out, or only the rest of an answered one, the origin has nothing to answer:
  // such bytes are dropped.
  if (failure_ || !active_ || !active_->headSent || active_->answered) return;
  input_.append(bytes);
}

void H2OverH1OriginBridge::decode(std::size_t budget) {
  while (active_ && active_->headSent && !active_->answered && !failure_ && !input_.empty() &&
         budget > 0) {
    // Each slice is bounded by the input, the budget and decodeSlice. For example, with 10000
    // input bytes, a budget of 5536 and a decodeSlice of 4096, slices of 4096 and 1440 are
    // decoded.
    std::size_t slice = std::min({input_.size(), budget, options_.decodeSlice});
    llhttp_errno_t status = llhttp_execute(&parser_, input_.data(), slice);
    if (status == HPE_OK) {
      input_.erase(0, slice);
      budget -= slice;
      continue;
    }
    // A pause caused by a completed message: the leftover input is discarded, and the response is
    // completed.
    if (status == HPE_PAUSED && messageDone_) {
      // The rest cannot belong to a request the origin has not been sent yet.
      input_.clear();
      responseComplete();
      continue;
    }
    // Any other status fails every request, and the loop then stops because failure_ is set.
    failAll(std::string("response undecodable: ") + llhttp_errno_name(status) + ": " +
            llhttp_get_error_reason(&parser_));
  }
}

void H2OverH1OriginBridge::responseComplete() {
  assert(active_);
  // Keep-alive is read before the state changes; a non-keep-alive response leaves the connection
  // unusable for later requests.
  bool keepAlive = llhttp_should_keep_alive(&parser_) != 0;
  if (!active_->discard) report({Event::Kind::responseEnd, active_->stream, {}, {}, 0});
  messageDone_ = false;
  if (!keepAlive) {
    // The completed request is released before failAll, so its stream gets responseEnd and no
    // failed event.
    active_.reset();
    failAll("the origin closes the connection");
    return;
  }
  if (!active_->onTheWire()) {
    // Answered early (an origin may answer before it has read the whole body): the next
    // request goes out once the rest of this one has.
    active_->answered = true;
    return;
  }
  nextRequest();
}

void H2OverH1OriginBridge::nextRequest() {
  // pumpNext restarts the parser for the next request, which also clears any pause left by the
  // last message.
  active_.reset();
  pumpNext();
}

void H2OverH1OriginBridge::originEnded() {
  if (failure_) return;
  if (active_ && active_->headSent && !active_->answered) {
    // Responses without a length end with the connection.
    decode(input_.size());
    if (active_ && !failure_) {
      finishing_ = true;
      // llhttp_finish lets a response delimited by the close complete. finishing_ makes
      // onMessageComplete return 0 instead of pausing.
      llhttp_errno_t status = llhttp_finish(&parser_);
      finishing_ = false;
      if (status == HPE_OK && messageDone_) {
        if (!active_->discard) report({Event::Kind::responseEnd, active_->stream, {}, {}, 0});
        active_.reset();
        messageDone_ = false;
      }
    }
  }
  // This always ends in failAll, even after a completed response: a bridge whose origin has closed
  // takes no more requests.
  failAll("the origin closed the connection");
}

void H2OverH1OriginBridge::failAll(const std::string& reason) {
  // The first reason is kept and later ones are ignored, although every request failed here is
  // reported with the current reason.
  if (!failure_) failure_ = reason;
  if (active_) {
    if (!active_->discard) report({Event::Kind::failed, active_->stream, {}, reason, 0});
    active_.reset();
  }
  // Queued requests never reached the origin, yet they are failed too, since the connection they
  // would use is gone.
  for (auto& request : pending_) report({Event::Kind::failed, request.stream, {}, reason, 0});
  pending_.clear();
  input_.clear();
}

}  // namespace wirelark
