/*
 * Sits between a client connection and its origin connection, reading both byte streams with two
 * llhttp parsers. Each message is reported through the callback members and, when forwarding,
 * re-encoded toward the other side. A request or response may be held whole for a transform rule,
 * a breakpoint or a Map Remote fetch; while one is held, its side's gate is closed and later bytes
 * wait in a stash that is replayed once the held message goes out. Answers made here and answers
 * from the origin are put in request order through slots_, a queue that flushSlots drains from the
 * front. Asynchronous answers come back through deliver, which reaches the tap only through a weak
 * handle. When the stream stops being HTTP/1 (an HTTP/2 preface, CONNECT, or bytes that are not
 * HTTP), the tap bails out and keeps the unread bytes for a raw relay.
 */
#include "core/tap/http_tap.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "core/capture/flow_capture.h"
#include "core/http1/proxy_handshake.h"
#include "shared/base/text.h"
#include "shared/http/http_syntax.h"

namespace wirelark {

namespace {

// parser->data holds the address of the HTTPTap* inside self_, set in the constructor for both
// parsers.
HTTPTap& tapOf(llhttp_t* parser) { return **static_cast<HTTPTap**>(parser->data); }

// The first slot still waiting for the origin's answer (end when none is).
template <typename Slots>
auto openOriginSlot(Slots& slots) {
  // Local slots (answers made here) and finished origin slots are skipped: in [local done, origin
  // open, origin open] this finds the second slot.
  return std::find_if(slots.begin(), slots.end(),
                      [](const auto& slot) { return !slot.local && !slot.done; });
}

bool firstHeaderContains(const std::vector<HeaderPair>& headers, std::string_view name,
                         std::string_view token) {
  const std::string* value = HTTP1Encoder::headerValue(headers, name);
  // A case-insensitive substring search of the value that headerValue returns, so "Upgrade:
  // WebSocket" matches "websocket".
  return value && text::asciiLowercased(*value).find(token) != std::string::npos;
}

// A client that sent "Expect: 100-continue" holds its body back until a 100 arrives (or its own
// time-out runs out); HTTP/1.0 knows no interim answers at all.
bool expectsContinue(const RequestHead& head) {
  // Versions 1.1 and above count, including 2.0; 1.0 and 0.9 do not.
  bool http11 = head.versionMajor > 1 || (head.versionMajor == 1 && head.versionMinor >= 1);
  return http11 && firstHeaderContains(head.headers, "expect", "100-continue");
}

// Answers that end at their head whatever Content-Length or Transfer-Encoding say (RFC 9112
// 6.3): one to HEAD, every interim one, 204 and 304 (whose length describes the representation it
// stands for).
bool answerHasNoBody(bool answersHead, int statusCode) {
  // For example, 200 to a GET has a body; 204, 304 and 101 have none, and neither does 200 to a
  // HEAD.
  return answersHead || (statusCode >= 100 && statusCode < 200) || statusCode == 204 ||
         statusCode == 304;
}

MappedResponse tapAnswer(std::string body) {
  // Every answer the tap makes itself is a 502 carrying a plain-text reason.
  return MappedResponse{502, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// Shows user text in a reason without letting control bytes into a log line or a row.
std::string printable(std::string_view value) {
  std::string out;
  // At most the first 80 bytes are shown; bytes at 0x80 and above pass through unchanged.
  for (char c : value.substr(0, 80)) {
    auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

HTTPTap::HTTPTap() : HTTPTap(Limits{}) {}

HTTPTap::HTTPTap(Limits limits, Post post)
    : limits_(limits), post_(std::move(post)), self_(std::make_shared<HTTPTap*>(this)) {
  llhttp_settings_init(&settings_);
  settings_.on_message_begin = &HTTPTap::onMessageBegin;
  settings_.on_url = &HTTPTap::onURL;
  settings_.on_status = &HTTPTap::onStatus;
  settings_.on_header_field = &HTTPTap::onHeaderField;
  settings_.on_header_value = &HTTPTap::onHeaderValue;
  settings_.on_headers_complete = &HTTPTap::onHeadersComplete;
  settings_.on_body = &HTTPTap::onBody;
  settings_.on_message_complete = &HTTPTap::onMessageComplete;
  // Both parsers share one settings table; the callbacks tell the sides apart by the parser
  // pointer.
  llhttp_init(&req_.parser, HTTP_REQUEST, &settings_);
  llhttp_init(&res_.parser, HTTP_RESPONSE, &settings_);
  req_.parser.data = self_.get();
  res_.parser.data = self_.get();
  // Proxy clients speaking HTTP/1.0 keep their connections with "Proxy-Connection", which llhttp
  // does not read: without this their second request would look like garbage.
  llhttp_set_lenient_keep_alive(&req_.parser, 1);
}

HTTPTap::~HTTPTap() = default;

// --- asynchronous answers ----------------------------------------------------------------------

void HTTPTap::deliver(const std::weak_ptr<HTTPTap*>& weak, const Post& post,
                      std::function<void(HTTPTap&)> work) {
  // Whether the tap is alive, bailed or finished is checked when the task runs, not when it is
  // scheduled.
  auto task = [weak, work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    HTTPTap& tap = **self;
    if (tap.bailed_ || tap.finished_) return;
    FeedGuard guard(tap);
    work(tap);
  };
  if (post) {
    post(std::move(task));
  } else {
    // With no post function the continuation runs at once, on the caller's thread.
    task();
  }
}

void HTTPTap::later(std::function<void(HTTPTap&)> work) {
  if (post_) {
    deliver(self_, post_, std::move(work));
    return;
  }
  // Without a post function the work is queued for runDeferred; inside a feed (depth_ non-zero) it
  // waits there, and outside one a FeedGuard is opened and closed at once.
  deferred_.push_back(std::move(work));
  if (depth_ == 0) {
    FeedGuard guard(*this);
  }
}

void HTTPTap::runDeferred() {
  // Work stops once the tap bails or finishes; whatever is still queued is then discarded.
  while (!deferred_.empty() && !bailed_ && !finished_) {
    auto work = std::move(deferred_.front());
    deferred_.pop_front();
    FeedGuard guard(*this);
    work(*this);
  }
  deferred_.clear();
}

void HTTPTap::finish() {
  // Once finished, every entry point returns at once; the held bodies, stashes and slots are
  // freed.
  finished_ = true;
  bufferedRequestBody_.clear();
  bufferedResponseBody_.clear();
  req_.stash.clear();
  res_.stash.clear();
  slots_.clear();
}

// --- llhttp callbacks: they run inside llhttp_execute and must not throw through its C frames --

int HTTPTap::onMessageBegin(llhttp_t* parser) noexcept {
  HTTPTap& tap = tapOf(parser);
  // The head builder is cleared at each message start, so the pieces of one head never mix with
  // those of the last.
  tap.sideOf(parser).head.reset();
  return 0;
}

int HTTPTap::onURL(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  HTTPTap& tap = tapOf(parser);
  // A known method and a space came first: the connection speaks HTTP.
  tap.httpSeen_ = true;
  auto& head = tap.req_.head;
  head.bytes += length;
  // URL bytes count against the same head budget as the headers; returning -1 makes llhttp stop
  // with a user error.
  if (head.bytes > tap.limits_.maxHeaderBytes) return -1;
  try {
    head.url.append(at, length);
  } catch (...) {
    return -1;
  }
  return 0;
}

int HTTPTap::onStatus(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  HTTPTap& tap = tapOf(parser);
  auto& head = tap.res_.head;
  // The status reason counts against the response head's budget.
  head.bytes += length;
  if (head.bytes > tap.limits_.maxHeaderBytes) return -1;
  try {
    head.status.append(at, length);
  } catch (...) {
    return -1;
  }
  return 0;
}

int HTTPTap::onHeaderField(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  try {
    // llhttp may hand over a name or value in several pieces, split across feeds;
    // appendHeaderPiece joins them.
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
  HeadBuilder& head = sideOf(parser).head;
  head.bytes += piece.size();
  if (head.bytes > limits_.maxHeaderBytes) return -1;
  // A new pair starts when a name piece follows a value piece, or when there is no pair yet;
  // consecutive name pieces extend the same name. "Ho", "st", then values "a", "b" give one pair
  // {Host, ab}.
  if (!value && (head.headers.empty() || head.inValue)) {
    if (head.headers.size() >= limits_.maxHeaderFields) return -1;
    head.headers.push_back({});
  }
  // A value that arrives before any name still gets a pair to land in.
  if (head.headers.empty()) head.headers.push_back({});
  std::string& target = value ? head.headers.back().value : head.headers.back().name;
  // The per-field cap applies to the name and to the value separately.
  if (target.size() + piece.size() > limits_.maxHeaderFieldBytes) return -1;
  target.append(piece);
  head.inValue = value;
  return 0;
}

int HTTPTap::onHeadersComplete(llhttp_t* parser) noexcept {
  try {
    HTTPTap& tap = tapOf(parser);
    if (tap.isRequestParser(parser)) {
      // Checked in parseSide before it acts: see requestHeadProblem.
      tap.requestHeadEnded_ = true;
      // Pausing here hands control back to parseSide before anything acts on the head, so its
      // bytes can be checked first.
      return HPE_PAUSED;
    }
    // A response head acts at once; a return of 1 tells llhttp that the answer has no body.
    return tap.responseHeadComplete();
  } catch (...) {
    return -1;
  }
}

int HTTPTap::onBody(llhttp_t* parser, const char* at, std::size_t length) noexcept {
  try {
    HTTPTap& tap = tapOf(parser);
    if (tap.isRequestParser(parser)) {
      tap.requestBody({at, length});
    } else {
      tap.responseBody({at, length});
    }
    // A body callback that made the tap bail stops the parser with HPE_USER.
    return tap.bailed_ ? HPE_USER : 0;
  } catch (...) {
    return -1;
  }
}

int HTTPTap::onMessageComplete(llhttp_t* parser) noexcept {
  try {
    HTTPTap& tap = tapOf(parser);
    // Both completion handlers normally return HPE_PAUSED, so parseSide sees every message
    // boundary.
    return tap.isRequestParser(parser) ? tap.requestComplete() : tap.responseComplete();
  } catch (...) {
    return -1;
  }
}

// --- client bytes ------------------------------------------------------------------------------

void HTTPTap::consumeRequestBytes(std::string_view bytes) {
  // Once a request is refused, every later client byte is ignored.
  if (bailed_ || finished_ || refused_) return;
  FeedGuard guard(*this);
  // After a WebSocket upgrade, client bytes pass through unchanged and are only reported as
  // frames.
  if (wsMode_) {
    reportFrames(true, bytes);
    emitRequest(std::string(bytes));
    return;
  }
  if (sniffing_) {
    sniffed_.append(bytes);
    // Only as much as has arrived is compared: after 5 bytes, they are checked against the
    // preface's first 5.
    std::size_t compared = std::min(sniffed_.size(), h2Preface.size());
    if (std::string_view(sniffed_).substr(0, compared) == h2Preface.substr(0, compared)) {
      // A full preface ends HTTP/1 parsing: everything held becomes the remainder for a raw relay.
      if (sniffed_.size() >= h2Preface.size()) {
        req_.remainder = std::move(sniffed_);
        sniffed_.clear();
        bail("http/2");
      }
      // A matching prefix that is still shorter than the preface waits for more bytes.
      return;
    }
    // The first mismatch ends sniffing for good, and everything held is parsed as HTTP/1.
    sniffing_ = false;
    std::string held = std::move(sniffed_);
    sniffed_.clear();
    parseRequest(held);
    return;
  }
  parseRequest(bytes);
}

template <typename AtPause, typename AtUpgrade, typename AtError>
void HTTPTap::parseSide(Side& side, std::string_view bytes, AtPause atPause, AtUpgrade atUpgrade,
                        AtError atError) {
  // The side is identified by its address; the limits and checks below apply only to requests.
  bool request = &side == &req_;
  auto stopped = [&] {
    return bailed_ || finished_ || (request ? refused_.has_value() : responseBroken_);
  };
  // After the pause at a request head's end the parser has more to do without more input (a
  // message without a body ends right there): it is run once more even on no bytes.
  bool afterHead = false;
  // The loop runs while bytes remain, plus exactly one more pass after a head pause, even with
  // nothing left.
  while ((!bytes.empty() || std::exchange(afterHead, false)) && !stopped()) {
    bool headReadBefore = side.headRead;
    // A request head is fed no further than its limit, so where it would pass the limit is seen
    // before anything acts on it.
    std::string_view slice = bytes;
    if (request && !side.headRead) {
      // With a limit of 16384 and 16000 bytes already counted, at most 384 bytes are fed to the
      // parser.
      slice = bytes.substr(0, limits_.maxRequestHeadBytes - requestHeadBytes_);
    }
    llhttp_errno_t status = llhttp_execute(&side.parser, slice.data(), slice.size());
    if (bailed_ || finished_) return;
    // On a pause or an error llhttp reports where it stopped; used is how much of the slice it
    // consumed.
    const char* position = status == HPE_OK ? nullptr : llhttp_get_error_pos(&side.parser);
    std::size_t used = position ? static_cast<std::size_t>(position - slice.data()) : slice.size();
    // Clamped so that a stop position outside the slice can never count more than was fed.
    used = std::min(used, slice.size());
    if (request && !headReadBefore) {
      // Request bytes are checked only while a head is being read; on a problem, the raw bytes are
      // kept for a relay only if this message is still known byte for byte.
      if (auto problem = requestHeadProblem(slice.substr(0, used))) {
        if (side.rawKnown) side.remainder = side.sinceBoundary + std::string(bytes);
        requestUnreadable(*problem);
        return;
      }
    }
    if (status == HPE_OK) {
      // sinceBoundary collects the raw bytes of the head in progress so a bail can hand them on;
      // once the head has been acted on, the raw form no longer matches what went out.
      if (forwarding() && side.rawKnown) {
        if (side.headRead && !headReadBefore) {
          side.rawKnown = false;
        } else if (!side.headRead) {
          side.sinceBoundary.append(slice);
        }
      }
      bytes.remove_prefix(slice.size());
      // The head reached its limit without ending: with no request line seen the stream is handed
      // back as not HTTP, otherwise it gets a 400 refusal.
      if (request && !side.headRead && requestHeadBytes_ >= limits_.maxRequestHeadBytes) {
        if (!httpSeen_) {
          side.remainder = side.sinceBoundary + std::string(bytes);
          bail("non-http");
          return;
        }
        refuse("head exceeds " + std::to_string(limits_.maxRequestHeadBytes) + " bytes",
               "Request header too large");
        return;
      }
      continue;
    }
    // The exchange clears the flag, so this branch runs once per request head.
    if (status == HPE_PAUSED && request && std::exchange(requestHeadEnded_, false)) {
      // The head is complete and its bytes were found safe: now it may act.
      if (forwarding() && side.rawKnown) side.sinceBoundary.append(slice.substr(0, used));
      int verdict = requestHeadComplete();
      if (bailed_ || finished_ || refused_) return;
      if (verdict == HPE_PAUSED) {
        // CONNECT: the head's bytes and the rest go on raw.
        req_.remainder = req_.sinceBoundary + std::string(bytes.substr(used));
        req_.sinceBoundary.clear();
        bail("connect");
        return;
      }
      // The head went on re-encoded, was held or was answered here.
      side.rawKnown = false;
      // The bytes up to the pause belong to the head; the parser is resumed and given the extra
      // pass after the head.
      bytes.remove_prefix(used);
      llhttp_resume(&side.parser);
      afterHead = true;
      continue;
    }
    if (status == HPE_PAUSED || status == HPE_PAUSED_UPGRADE) {
      // The side may end here, given what was read up to the pause.
      if (status == HPE_PAUSED && !atPause(bytes)) return;
      // A message ended: the next one starts a new raw record.
      side.sinceBoundary.clear();
      // A message ended: the next one starts with a fresh raw record.
      side.headRead = false;
      side.rawKnown = true;
      if (request) {
        // The head-byte count and the CR tracking restart for the next request.
        requestHeadBytes_ = 0;
        requestHeadLastCR_ = false;
      }
      bytes.remove_prefix(used);
      if (status == HPE_PAUSED) {
        llhttp_resume(&side.parser);
        // Completing the message closed the gate to hold it for a rule; the rest of the bytes wait
        // in the stash until the gate opens again and replays them.
        if (side.gateClosed) {
          side.stash.append(bytes);
          return;
        }
        continue;
      }
      // At an upgrade pause, the callback decides whether parsing goes on.
      if (!atUpgrade(bytes)) return;
      continue;
    }
    // On a parse error the raw bytes are kept only if nothing of this message has been acted on
    // yet.
    if (side.rawKnown && !side.headRead) side.remainder = side.sinceBoundary + std::string(bytes);
    atError(status);
    return;
  }
}

void HTTPTap::parseRequest(std::string_view bytes) {
  // While a held request blocks the client, or an upgrade waits for its answer, new bytes are only
  // stashed.
  if (req_.gateClosed || req_.upgradeWait) {
    req_.stash.append(bytes);
    return;
  }
  parseSide(
      req_, bytes, [](std::string_view) { return true; },
      [this](std::string_view rest) {
        // After an upgrade request the client's bytes belong to whatever the answer decides.
        req_.upgradeWait = true;
        req_.stash.append(rest);
        return false;
      },
      [this](llhttp_errno_t) { requestUnreadable(llhttp_get_error_reason(&req_.parser)); });
}

std::optional<std::string> HTTPTap::requestHeadProblem(std::string_view bytes) {
  // Counts the bytes the parser took up to its stop, for the head-size limit.
  requestHeadBytes_ += bytes.size();
  // Line ends in a head are CR LF and nothing else: a reader that takes a bare LF (or CR) for a
  // line end sees other headers than one that does not.
  for (char c : bytes) {
    // An LF must follow a CR, and a CR must be followed by an LF: "a\r\nb" passes, "a\nb" fails at
    // the LF, and "a\rb" fails at the b. The state carries across feeds.
    if (requestHeadLastCR_ != (c == '\n')) return std::string("bare CR or LF in the head");
    requestHeadLastCR_ = c == '\r';
  }
  if (!requestHeadEnded_) return std::nullopt;
  // The framing headers are judged only once the whole head has been read.
  return framingProblem(req_.head.headers, req_.parser.http_major, req_.parser.http_minor);
}

std::optional<std::string> HTTPTap::framingProblem(const std::vector<HeaderPair>& headers,
                                                   int versionMajor, int versionMinor) {
  // Framing rules: at most one Content-Length and one Host, never both Content-Length and
  // Transfer-Encoding, and no Transfer-Encoding in HTTP/1.0.
  int lengths = 0;
  int hosts = 0;
  std::string codings;
  bool coded = false;
  for (const auto& [name, value] : headers) {
    if (text::asciiEqualsIgnoringCase(name, "content-length")) {
      ++lengths;
      bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
      // Digits only, so "10, 10", "+5" and an empty value are all refused.
      if (!digits) return "Content-Length \"" + printable(value) + "\" is not one length";
    } else if (text::asciiEqualsIgnoringCase(name, "transfer-encoding")) {
      // Several Transfer-Encoding headers are joined with commas, as if they were one list.
      if (coded) codings += ",";
      codings += value;
      coded = true;
    } else if (text::asciiEqualsIgnoringCase(name, "host")) {
      ++hosts;
    }
  }
  if (lengths > 1) return std::string("more than one Content-Length");
  if (hosts > 1) return std::string("more than one Host");
  if (!coded) return std::nullopt;
  if (lengths > 0) return std::string("both Content-Length and Transfer-Encoding");
  // HTTP/1.0 has no chunked coding, so a Transfer-Encoding header there cannot frame the body.
  if (versionMajor == 1 && versionMinor == 0) {
    return std::string("Transfer-Encoding in an HTTP/1.0 request");
  }
  // The codings, in order: chunked must come last, and only there.
  std::vector<std::string> list;
  std::size_t start = 0;
  // The <= keeps the item after the last comma, even an empty one: "chunked," gives ["chunked",
  // ""], which fails.
  while (start <= codings.size()) {
    std::size_t comma = codings.find(',', start);
    if (comma == std::string::npos) comma = codings.size();
    std::string_view item = std::string_view(codings).substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    list.push_back(text::asciiLowercased(item));
    start = comma + 1;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Each item must be chunked exactly when it is the last: "gzip, chunked" passes, while
    // "chunked, gzip" and "chunked, chunked" fail.
    if ((list[i] == "chunked") != (i + 1 == list.size())) {
      return "Transfer-Encoding \"" + printable(codings) + "\" does not end in chunked alone";
    }
  }
  return std::nullopt;
}

void HTTPTap::adoptTargetAuthority(RequestHead& head) {
  auto absolute = ProxyHandshake::splitAbsolute(head.target);
  if (!absolute || absolute->authority.empty()) return;
  head.target = absolute->path;
  HTTP1Encoder::setHeader(head.headers, "Host", absolute->authority);
}

void HTTPTap::requestUnreadable(const std::string& reason) {
  // Before any request line has been seen, the stream is treated as something other than HTTP and
  // handed back raw.
  if (!httpSeen_) {
    bail("non-http");
    return;
  }
  refuse(reason);
}

void HTTPTap::refuse(std::string reason, std::string_view answerMessage) {
  // Only the first refusal counts; a later one, or one after a bail, is ignored.
  if (refused_ || bailed_) return;
  Refused refused;
  refused.reason = "request refused: " + std::move(reason);
  // A message whose head already went on cannot be answered here: the origin may be answering it.
  refused.headReported = req_.headRead;
  if (!req_.headRead) {
    refused.answer = ProxyHandshake::response(400, answerMessage);
    // The method is meaningful only if the request line got as far as a URL; otherwise it is
    // recorded as "-".
    if (!req_.head.url.empty()) {
      refused.head.method = llhttp_method_name(static_cast<llhttp_method_t>(req_.parser.method));
    } else {
      refused.head.method = "-";
    }
    refused.head.target = req_.head.url.empty() ? "-" : printable(req_.head.url);
    // The recorded version is always 1.1, whatever the client sent.
    refused.head.versionMajor = 1;
    refused.head.versionMinor = 1;
    refused.head.headers = req_.head.headers;
    if (refused.head.target != "-") adoptTargetAuthority(refused.head);
  }
  refused_ = std::move(refused);
  // The client's state is cleared; consumeRequestBytes ignores every later byte.
  req_.head.reset();
  req_.remainder.clear();
  req_.stash.clear();
  req_.sinceBoundary.clear();
  bufferedRequestHead_.reset();
  bufferedRequestBody_.clear();
}

std::size_t HTTPTap::unfinishedRequestHead() const {
  // Zero in every state where no plain request head is being read; otherwise, the head bytes
  // counted so far.
  if (bailed_ || finished_ || refused_ || wsMode_ || sniffing_ || req_.headRead) return 0;
  if (req_.gateClosed || req_.upgradeWait) return 0;
  return requestHeadBytes_;
}

HTTPTap::Refusal HTTPTap::refusal() const {
  // A refusal that was already concluded reports none.
  if (!refused_ || refused_->concluded) return Refusal::none;
  // Without readable answers nobody can tell when the earlier ones have ended.
  if (refused_->answer.empty() || responseBroken_) return Refusal::close;
  // While answers to earlier requests are still owed (pending requests, queued slots, a held
  // response or a closed response gate), the 400 must wait.
  bool owed = !pending_.empty() || !slots_.empty() || res_.gateClosed || bufferedResponseHead_;
  return owed ? Refusal::waiting : Refusal::answer;
}

std::string HTTPTap::concludeRefusal() {
  if (!refused_ || refused_->concluded) return {};
  refused_->concluded = true;
  // The head is reported only if it was not reported before; a second call returns an empty
  // string.
  if (!refused_->headReported && onRequestHead) onRequestHead(refused_->head);
  if (onRequestRefused) onRequestRefused(refused_->reason);
  return std::move(refused_->answer);
}

int HTTPTap::requestHeadComplete() {
  RequestHead head;
  // llhttp gives the method as a number; its name is what rules and records see.
  head.method = llhttp_method_name(static_cast<llhttp_method_t>(req_.parser.method));
  head.target = std::move(req_.head.url);
  head.versionMajor = req_.parser.http_major;
  head.versionMinor = req_.parser.http_minor;
  head.headers = std::move(req_.head.headers);
  req_.head.reset();

  if (head.method == "CONNECT") {
    // parseSide bails out at this pause; the head is not reported.
    return HPE_PAUSED;
  }
  // Rules see an origin-form target, with Host taken from an absolute-form one.
  adoptTargetAuthority(head);
  req_.headRead = true;
  if (shouldBlockRequest) {
    // A blocked request is reported and the tap bails out; nothing is forwarded from it.
    if (auto reason = shouldBlockRequest(head)) {
      if (onRequestHead) onRequestHead(head);
      bailed_ = true;
      if (onRequestBlocked) onRequestBlocked(*reason);
      return HPE_PAUSED;
    }
  }
  if (forwarding() && mapLocalResponse) {
    // Map Local answers here; mappedActive_ keeps the request's body from going anywhere.
    if (auto answer = mapLocalResponse(head)) {
      if (onRequestHead) onRequestHead(head);
      if (onMapLocalServed) onMapLocalServed(answer->statusCode);
      mappedActive_ = true;
      emitMappedResponse(*answer, head);
      return 0;
    }
  }
  mappedActive_ = false;

  std::optional<std::string> displayURL;
  // An in-place Map Remote rewrites the target and Host; displayURL serves only the record.
  if (mapRemoteInPlace) {
    if (auto rewrite = mapRemoteInPlace(head)) {
      head.target = rewrite->uri;
      if (rewrite->hostHeader) HTTP1Encoder::setHeader(head.headers, "Host", *rewrite->hostHeader);
      displayURL = rewrite->displayURL;
    }
  }
  std::optional<std::string> fetchTarget =
      mapRemoteFetchTarget ? mapRemoteFetchTarget(head) : std::nullopt;
  bool transform = shouldTransformRequest && shouldTransformRequest(head);
  bool pause = shouldPauseRequest && shouldPauseRequest(head);
  // A fetch, a transform or a pause needs the whole body, so the head is held and nothing goes to
  // the origin until the request ends.
  if (forwarding() && (fetchTarget || transform || pause)) {
    bufferedRequestHead_ = head;
    bufferedRequestBody_.clear();
    // The tap wants the body before anything goes to the origin, so it is the one to say
    // "go on"; the origin never sees the expectation (the body reaches it with the head).
    if (expectsContinue(head)) emitInterim(continueAnswer);
    // These flags are read later by finishBufferedRequest and abandonRequestBuffer.
    bufferRequestFetch_ = fetchTarget.has_value();
    bufferRequestTransform_ = transform;
    bufferRequestPause_ = pause;
    requestBufferAbandoned_ = false;
    if (onRequestHead) onRequestHead(head);
    if (onMapRemote) {
      if (fetchTarget) {
        onMapRemote(*fetchTarget);
      } else if (displayURL) {
        onMapRemote(*displayURL);
      }
    }
    return 0;
  }
  // The plain path: the head goes out now, and the body follows as it arrives.
  sendRequestToOrigin(std::move(head), true);
  if (displayURL && onMapRemote) onMapRemote(*displayURL);
  return 0;
}

void HTTPTap::requestBody(std::string_view chunk) {
  if (mappedActive_) return;
  // A held body grows until the hold limit; past it, abandonRequestBuffer takes over.
  if (bufferedRequestHead_ && !requestBufferAbandoned_) {
    bufferedRequestBody_.append(chunk);
    if (bufferedRequestBody_.size() > limits_.holdLimit) abandonRequestBuffer();
    return;
  }
  if (onRequestBody) onRequestBody(chunk);
  // The encoder frames each chunk for the outgoing message.
  if (forwarding()) emitRequest(requestEncoder_.body(chunk));
}

int HTTPTap::requestComplete() {
  // An upgrade request ends in llhttp's own upgrade pause.
  int boundary = req_.parser.upgrade ? 0 : HPE_PAUSED;
  // For an upgrade, llhttp pauses on its own with HPE_PAUSED_UPGRADE, so boundary is 0 there
  // instead of a second pause.
  if (mappedActive_) {
    mappedActive_ = false;
    // Its body went nowhere, but the record learns that the request is over: the answer it
    // got may have come first.
    if (onRequestEnd) onRequestEnd();
    return boundary;
  }
  if (bufferedRequestHead_ && !requestBufferAbandoned_) {
    RequestHead head = std::move(*bufferedRequestHead_);
    std::string body = std::move(bufferedRequestBody_);
    bufferedRequestHead_.reset();
    bufferedRequestBody_.clear();
    // Later requests wait until this one has gone out or been answered: the client reads its
    // answers in the order it asked.
    req_.gateClosed = true;
    // Finishing is deferred out of the llhttp callback, since rules may answer asynchronously.
    later([head = std::move(head), body = std::move(body)](HTTPTap& tap) mutable {
      tap.finishBufferedRequest(std::move(head), std::move(body));
    });
    return boundary;
  }
  // After an abandoned buffer, the head and held body have already gone out; only the end remains.
  if (bufferedRequestHead_) {
    bufferedRequestHead_.reset();
    bufferedRequestBody_.clear();
    requestBufferAbandoned_ = false;
  }
  if (onRequestEnd) onRequestEnd();
  // What the parser read after the last chunk is the message's trailer section.
  if (forwarding()) emitRequest(requestEncoder_.end(req_.head.headers));
  return boundary;
}

void HTTPTap::sendRequestToOrigin(RequestHead head, bool reportCapture) {
  // The rewrite flag is stored with the pending request so its answer's headers can be rewritten
  // as well.
  bool rewrite = shouldRewriteRequest && shouldRewriteRequest(head);
  if (rewrite && rewriteRequestHeaders) rewriteRequestHeaders(head.headers);
  // Set for each request; responseHeadComplete reads it when a 101 arrives.
  awaitingWSUpgrade_ = firstHeaderContains(head.headers, "upgrade", "websocket");
  if (reportCapture && onRequestHead) onRequestHead(head);
  if (forwarding()) {
    // The origin slot opens before the head goes out, so the answer to it is queued in order.
    slots_.push_back(Slot{});
    emitRequest(requestEncoder_.requestHead(head));
  }
  // pending_ pairs the requests sent with their answers, first in, first out.
  pending_.push_back({std::move(head), rewrite});
}

void HTTPTap::finishBufferedRequest(RequestHead head, std::string body) {
  // The flags are cleared at once, so the next held request starts fresh.
  bool transform = std::exchange(bufferRequestTransform_, false);
  bool fetch = std::exchange(bufferRequestFetch_, false);
  bool pause = std::exchange(bufferRequestPause_, false);
  if (transform && transformRequest) {
    // The original is kept so it can continue unchanged if the rule gives no answer or no change.
    auto original = std::make_shared<std::pair<RequestHead, std::string>>(head, body);
    std::weak_ptr<HTTPTap*> weak = self_;
    transformRequest(
        head, body,
        [weak, post = post_, original, fetch, pause](std::optional<RequestEdit> answer) {
          // Held through a shared_ptr so the lambda stays copyable, as std::function requires.
          auto edit = std::make_shared<std::optional<RequestEdit>>(std::move(answer));
          deliver(weak, post, [original, fetch, pause, edit](HTTPTap& tap) {
            auto& result = *edit;
            if (result && !result->notes.empty() && tap.onRuleNotes) tap.onRuleNotes(result->notes);
            // A drop makes the tap bail out; nothing of this request goes out.
            if (result && result->drop) {
              tap.bailed_ = true;
              if (tap.onDropped) tap.onDropped();
              return;
            }
            if (result && result->changed) {
              tap.continueBufferedRequest(std::move(result->head), std::move(result->body), true,
                                          fetch, pause);
            } else {
              tap.continueBufferedRequest(std::move(original->first), std::move(original->second),
                                          false, fetch, pause);
            }
          });
        });
    return;
  }
  continueBufferedRequest(std::move(head), std::move(body), false, fetch, pause);
}

void HTTPTap::continueBufferedRequest(RequestHead head, std::string body, bool changed, bool fetch,
                                      bool pause) {
  if (changed && onRequestRewritten) onRequestRewritten(head);
  if (!body.empty() && onRequestBody) onRequestBody(body);
  if (onRequestEnd) onRequestEnd();
  // A Map Remote fetch takes precedence over a pause: it is answered without a breakpoint.
  if (fetch) {
    runMapRemoteFetch(head, body);
    return;
  }
  if (pause && onRequestPaused) {
    std::weak_ptr<HTTPTap*> weak = self_;
    auto held = std::make_shared<std::pair<RequestHead, std::string>>(head, body);
    // The breakpoint's answer comes back through deliver, on the tap's own thread when post_ is
    // set.
    onRequestPaused(head, body, [weak, post = post_, held](PauseResolution resolution) {
      deliver(weak, post, [held, resolution = std::move(resolution)](HTTPTap& tap) {
        tap.resumeRequest(std::move(held->first), std::move(held->second), resolution);
      });
    });
    return;
  }
  resumeRequest(std::move(head), std::move(body), PauseResolution{});
}

std::string HTTPTap::whyEditIsUnsafe(const PauseResolution& resolution, bool request) {
  // The checks run in order (method, target, status for responses only, then headers), and the
  // first failure's text is returned; an empty string means the edit is accepted.
  if (request && resolution.method && !resolution.method->empty() &&
      !HTTPSyntax::isToken(*resolution.method)) {
    return "method \"" + printable(*resolution.method) + "\" is not a token";
  }
  if (request && resolution.uri && !resolution.uri->empty() &&
      !HTTPSyntax::isSafeRequestTarget(*resolution.uri)) {
    return "path \"" + printable(*resolution.uri) + "\" holds a space or a control character";
  }
  // Only response edits carry a status to check.
  if (!request && resolution.statusCode && !HTTPSyntax::isValidStatusCode(*resolution.statusCode)) {
    return "status " + std::to_string(*resolution.statusCode) + " is outside 100-599";
  }
  if (resolution.headers) {
    for (const auto& [name, value] : *resolution.headers) {
      if (!HTTPSyntax::isToken(name)) {
        return "header name \"" + printable(name) + "\" is not a token";
      }
      if (!HTTPSyntax::isSafeFieldValue(value)) {
        return "the value of header " + name + " holds CR, LF or NUL";
      }
    }
  }
  return {};
}

void HTTPTap::resumeRequest(RequestHead head, std::string body, const PauseResolution& resolution) {
  if (bailed_ || finished_) return;
  if (resolution.drop) {
    bailed_ = true;
    if (onDropped) onDropped();
    return;
  }
  if (std::string why = whyEditIsUnsafe(resolution, true); !why.empty()) {
    // The edit would put an unreadable or split head on the wire: nothing goes to the origin.
    if (onEditRefused) onEditRefused(why);
    // The tap answers the client with a 502, the origin sees nothing, and the gate opens so later
    // requests go on.
    emitMappedResponse(tapAnswer("Breakpoint edit refused: " + why), head);
    openRequestGate();
    return;
  }
  // An empty method or target keeps the original.
  if (resolution.method && !resolution.method->empty()) head.method = *resolution.method;
  if (resolution.uri && !resolution.uri->empty()) head.target = *resolution.uri;
  if (resolution.headers) {
    // Headers given by the edit replace every header of the head.
    head.headers.clear();
    for (const auto& [name, value] : *resolution.headers) head.headers.push_back({name, value});
  }
  if (resolution.body) body = *resolution.body;
  // frameWhole receives the final body size, after any edit.
  HTTP1Encoder::frameWhole(head.headers, body.size());
  // The tap already sent its 100 when holding began, so the origin must not see the expectation.
  HTTP1Encoder::removeHeader(head.headers, "Expect");
  // false: the head was already reported when it was held.
  sendRequestToOrigin(std::move(head), false);
  if (forwarding()) {
    emitRequest(requestEncoder_.body(body));
    emitRequest(requestEncoder_.end());
  }
  // Requests stashed behind this one may now be parsed.
  openRequestGate();
}

void HTTPTap::runMapRemoteFetch(const RequestHead& head, const std::string& body) {
  if (!mapRemoteFetch) {
    emitMappedResponse(tapAnswer("Map Remote is not available"), head);
    openRequestGate();
    return;
  }
  std::weak_ptr<HTTPTap*> weak = self_;
  auto request = std::make_shared<RequestHead>(head);
  // The fetch may answer on any thread; deliver brings the answer back to the tap.
  mapRemoteFetch(head, body, [weak, post = post_, request](std::optional<MappedResponse> answer) {
    auto fetched = std::make_shared<std::optional<MappedResponse>>(std::move(answer));
    deliver(weak, post, [request, fetched](HTTPTap& tap) {
      // No answer from the fetch becomes a 502 with a reason.
      tap.emitMappedResponse(
          *fetched ? **fetched : tapAnswer("Map Remote destination did not answer"), *request);
      tap.openRequestGate();
    });
  });
}

void HTTPTap::abandonRequestBuffer() {
  if (!bufferedRequestHead_) return;
  // A fetch needs the whole body: past the limit the client gets a 502, and mappedActive_ discards
  // the rest. A hold limit of 10485760 reads "10 MB".
  if (bufferRequestFetch_) {
    RequestHead head = std::move(*bufferedRequestHead_);
    bufferRequestFetch_ = bufferRequestTransform_ = bufferRequestPause_ = false;
    bufferedRequestHead_.reset();
    bufferedRequestBody_.clear();
    mappedActive_ = true;
    emitMappedResponse(
        tapAnswer("Request body is larger than the " + std::to_string(limits_.holdLimit / 1048576) +
                  " MB Map Remote limit"),
        head);
    return;
  }
  // Any other hold turns into streaming: the transform and the pause no longer apply to this
  // request.
  requestBufferAbandoned_ = true;
  bufferRequestTransform_ = bufferRequestPause_ = false;
  // The tap answered the expectation when it began holding: a second 100 would be one too many.
  RequestHead streamed = *bufferedRequestHead_;
  HTTP1Encoder::removeHeader(streamed.headers, "Expect");
  sendRequestToOrigin(std::move(streamed), false);
  std::string held = std::move(bufferedRequestBody_);
  bufferedRequestBody_.clear();
  if (!held.empty()) {
    if (onRequestBody) onRequestBody(held);
    if (forwarding()) emitRequest(requestEncoder_.body(held));
  }
}

void HTTPTap::emitMappedResponse(const MappedResponse& answer, const RequestHead& request) {
  ResponseHead head;
  // The answer's version mirrors the request's.
  head.versionMajor = request.versionMajor;
  head.versionMinor = request.versionMinor;
  head.statusCode = answer.statusCode;
  head.reasonPhrase = std::string(HTTP1Encoder::reasonPhrase(answer.statusCode));
  for (const auto& [name, value] : answer.headers) head.headers.push_back({name, value});
  // Content-Length is added only when absent: a 12-byte body gets "12".
  if (!HTTP1Encoder::headerValue(head.headers, "Content-Length")) {
    head.headers.push_back({"Content-Length", std::to_string(answer.body.size())});
  }
  if (onResponseHead) onResponseHead(head);
  if (!answer.body.empty() && onResponseBody) onResponseBody(answer.body);
  if (onResponseEnd) onResponseEnd();
  if (!forwarding()) return;
  // Its own encoder: an origin response may be half-way through the connection's one.
  HTTP1Encoder encoder;
  Slot slot;
  slot.local = true;
  slot.done = true;
  // An answer to HEAD, or one with a bodyless status, goes out without its body.
  bool bodyless = answerHasNoBody(request.method == "HEAD", head.statusCode);
  slot.bytes = encoder.responseHead(head, bodyless);
  if (!bodyless) slot.bytes += answer.body;
  slots_.push_back(std::move(slot));
  // A local slot is done at once; flushSlots writes it now unless an earlier slot is still open.
  flushSlots();
}

void HTTPTap::emitInterim(std::string_view bytes) {
  if (!forwarding()) return;
  // In answer order: behind what earlier requests are still owed.
  Slot slot;
  slot.local = true;
  slot.done = true;
  slot.bytes = std::string(bytes);
  slots_.push_back(std::move(slot));
  flushSlots();
}

void HTTPTap::openRequestGate() {
  // Opening an open gate does nothing.
  if (!req_.gateClosed) return;
  req_.gateClosed = false;
  // While an upgrade waits for its answer, the stash stays where it is.
  if (req_.upgradeWait) return;
  std::string stash = std::move(req_.stash);
  req_.stash.clear();
  // Replaying the stash may hold another request and close the gate again.
  if (!stash.empty()) parseRequest(stash);
  // Listeners learn that the backlog was drained, unless the replay ended the tap.
  if (onBacklogDrained && !bailed_ && !finished_) onBacklogDrained();
}

// --- origin bytes ------------------------------------------------------------------------------

void HTTPTap::consumeResponseBytes(std::string_view bytes) {
  if (bailed_ || finished_ || responseBroken_) return;
  FeedGuard guard(*this);
  if (wsMode_) {
    reportFrames(false, bytes);
    emitResponse(std::string(bytes));
    return;
  }
  parseResponse(bytes);
}

std::uint64_t HTTPTap::opaqueResponseBody() const {
  // The number of body bytes the caller may pass around the parser; zero unless every condition
  // below holds.
  if (bailed_ || finished_ || responseBroken_ || wsMode_) return 0;
  // A recorder that takes only bytes must see every one.
  if (onResponseBody && !onResponseBodyPages) return 0;
  if (!res_.headRead || !inFinalResponse_ || res_.gateClosed || !res_.stash.empty()) return 0;
  if (forwarding()) {
    // A forwarded body goes out as it came only when no rule holds the answer, its framing
    // passes it as it is, and no answer made here for an earlier request waits to go first.
    if (bufferedResponseHead_ || !responseEncoder_.passesBodyAsIs()) return 0;
    auto slot = openOriginSlot(slots_);
    // An open origin slot behind a local one means its bytes must queue, so they cannot bypass the
    // tap.
    if (slot != slots_.end() && slot != slots_.begin()) return 0;
  }
  // Only a length-delimited body: a chunked one carries framing the parser must see.
  auto flags = res_.parser.flags;
  // content_length is llhttp's count of body bytes still to come.
  if ((flags & F_CONTENT_LENGTH) == 0 || (flags & (F_CHUNKED | F_SKIPBODY)) != 0) return 0;
  return res_.parser.content_length;
}

void HTTPTap::passResponseBody(UniqueFd pages, std::size_t count) {
  assert(count <= opaqueResponseBody() && onResponseBodyPages);
  onResponseBodyPages(std::move(pages), count);
  recordedAsPages_ = true;
  // The pages go to the recorder; the parser is then fed that many bytes so it finds the message's
  // end, and recordedAsPages_ keeps them from onResponseBody.
  skipResponseBody(count);
  recordedAsPages_ = false;
}

void HTTPTap::skipResponseBody(std::uint64_t count) {
  assert(count <= opaqueResponseBody());
  assert((!readsResponseBody() || recordedAsPages_) && "recorded bytes must be shown");
  // The parser only counts body bytes of a length-delimited answer and nobody reads them, so
  // stand-ins do: the message ends where the real bytes would have ended it.
  static constexpr std::array<char, 65536> standIns{};
  // skippingResponseBody_ keeps these zero bytes from being forwarded: the real body has already
  // gone out another way.
  skippingResponseBody_ = true;
  while (count > 0 && !bailed_ && !finished_) {
    // Fed in pieces of at most 65536 bytes, until the count is spent or the tap ends.
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, standIns.size()));
    consumeResponseBytes(std::string_view(standIns.data(), piece));
    count -= piece;
  }
  skippingResponseBody_ = false;
}

void HTTPTap::parseResponse(std::string_view bytes) {
  if (res_.gateClosed) {
    res_.stash.append(bytes);
    return;
  }
  parseSide(
      res_, bytes, [](std::string_view) { return true; },
      [this](std::string_view rest) {
        // In WebSocket mode, bytes after the 101 are frames and go through unparsed.
        if (wsMode_) {
          // Frames the origin sent right behind its 101 answer.
          if (!rest.empty()) {
            reportFrames(false, rest);
            emitResponse(std::string(rest));
          }
          return false;
        }
        // A 101 nobody waited for: the answers go on as HTTP.
        llhttp_resume_after_upgrade(&res_.parser);
        return true;
      },
      [this](llhttp_errno_t status) {
        responseFailed(std::string(llhttp_errno_name(status)) + ": " +
                       llhttp_get_error_reason(&res_.parser));
      });
}

void HTTPTap::responseFailed(const std::string& error) {
  // Once the origin's stream is broken, later response bytes are ignored, and the stash joins the
  // remainder for a raw relay.
  responseBroken_ = true;
  res_.remainder += res_.stash;
  res_.stash.clear();
  if (onResponseParseError) onResponseParseError(error);
}

int HTTPTap::responseHeadComplete() {
  ResponseHead head;
  head.statusCode = res_.parser.status_code;
  head.reasonPhrase = std::move(res_.head.status);
  head.versionMajor = res_.parser.http_major;
  head.versionMinor = res_.parser.http_minor;
  head.headers = std::move(res_.head.headers);
  res_.head.reset();

  // Interim 1xx answers are not final and carry no body: returning 1 tells llhttp that the next
  // bytes are the next answer.
  if (head.statusCode >= 100 && head.statusCode < 200) {
    inFinalResponse_ = false;
    if (head.statusCode == 101 && awaitingWSUpgrade_) {
      // A 101 to a WebSocket request is reported and forwarded; WebSocket mode takes effect when
      // its message ends.
      res_.headRead = true;
      if (onResponseHead) onResponseHead(head);
      if (forwarding()) emitResponse(responseEncoder_.responseHead(head, true));
      wsMode_ = true;  // completed once the 101 message ends
      wsDeflate_ = WSDeflateNegotiation::fromResponseHeaders(head.headers);
    } else if (forwarding() && head.statusCode != 101 && !pending_.empty() &&
               pending_.front().head.versionMajor == 1 && pending_.front().head.versionMinor >= 1) {
      // Interim answers are not reported, but a proxy passes them on: a client that sent
      // "Expect: 100-continue" sends its body only once it sees the 100.
      HTTP1Encoder interim;
      // A 100 goes only to an HTTP/1.1 client of the oldest pending request; an HTTP/1.0 client
      // gets none.
      emitResponse(interim.responseHead(head, true));
    }
    // An interim answer ends at its head whatever length it names: the next bytes are the next
    // answer (or, after a switch, the new protocol).
    return 1;
  }
  if (awaitingWSUpgrade_) awaitingWSUpgrade_ = false;
  // The upgrade was refused. Resuming the request side is deferred, since this runs inside the
  // response parser's callback.
  if (req_.upgradeWait) {
    // The origin refused the upgrade: what the client sent after it is HTTP again.
    later([](HTTPTap& tap) {
      tap.req_.upgradeWait = false;
      llhttp_resume_after_upgrade(&tap.req_.parser);
      if (tap.req_.gateClosed) return;
      std::string stash = std::move(tap.req_.stash);
      tap.req_.stash.clear();
      if (!stash.empty()) tap.parseRequest(stash);
    });
  }
  res_.headRead = true;
  inFinalResponse_ = true;
  // The answer belongs to the oldest pending request.
  bool rewrite = !pending_.empty() && pending_.front().rewrite;
  std::optional<RequestHead> request;
  if (!pending_.empty()) request = pending_.front().head;
  // The parser is told that such an answer ends here, or it would take the next answer on the
  // connection for this one's body.
  responseAnswersHead_ = request && request->method == "HEAD";
  responseBodyless_ = answerHasNoBody(responseAnswersHead_, head.statusCode);

  bool transform = shouldTransformResponse && shouldTransformResponse(request, head);
  bool pause = shouldPauseResponse && shouldPauseResponse(head);
  // A held answer is reported now, but its head is not forwarded until the rule or breakpoint has
  // decided.
  if (forwarding() && (transform || pause)) {
    bufferedResponseHead_ = head;
    bufferedResponseBody_.clear();
    bufferResponseTransform_ = transform;
    bufferResponsePause_ = pause;
    bufferResponseRewrite_ = rewrite;
    bufferedResponseRequest_ = request;
    responseBufferAbandoned_ = false;
    if (onResponseHead) onResponseHead(head);
  } else {
    if (rewrite && rewriteResponseHeaders) rewriteResponseHeaders(head.headers);
    if (onResponseHead) onResponseHead(head);
    if (forwarding()) emitResponse(responseEncoder_.responseHead(head, responseBodyless_));
  }
  // 1 tells llhttp that the answer has no body (HEAD, 204, 304).
  return responseBodyless_ ? 1 : 0;
}

void HTTPTap::responseBody(std::string_view chunk) {
  // Bodies of interim answers are neither reported nor forwarded.
  if (!inFinalResponse_) return;
  if (bufferedResponseHead_ && !responseBufferAbandoned_) {
    bufferedResponseBody_.append(chunk);
    if (bufferedResponseBody_.size() > limits_.holdLimit) abandonResponseBuffer();
    return;
  }
  if (onResponseBody && !recordedAsPages_) onResponseBody(chunk);
  // A body skipped by count has already gone out another way, so it is not forwarded again.
  if (forwarding() && !skippingResponseBody_) emitResponse(responseEncoder_.body(chunk));
}

int HTTPTap::responseComplete() {
  if (!inFinalResponse_) {
    if (wsMode_) {
      // The 101 settles its request and its slot before frames start to flow.
      if (!pending_.empty()) pending_.pop_front();
      if (forwarding()) originSlotDone();
      if (onWebSocketUpgrade) onWebSocketUpgrade();
      enterWebSocketMode();
      return 0;  // llhttp stops in its upgrade pause
    }
    // An interim answer ended; the final one is still to come.
    return HPE_PAUSED;
  }
  inFinalResponse_ = false;
  bool rewrite = !pending_.empty() && pending_.front().rewrite;
  if (!pending_.empty()) pending_.pop_front();
  if (bufferedResponseHead_ && !responseBufferAbandoned_) {
    ResponseHead head = std::move(*bufferedResponseHead_);
    std::string body = std::move(bufferedResponseBody_);
    std::optional<RequestHead> request = std::move(bufferedResponseRequest_);
    bufferedResponseHead_.reset();
    bufferedResponseBody_.clear();
    bufferedResponseRequest_.reset();
    // Later answers wait behind this one.
    res_.gateClosed = true;
    later([head = std::move(head), body = std::move(body), request = std::move(request),
           rewrite](HTTPTap& tap) mutable {
      tap.finishBufferedResponse(std::move(head), std::move(body), std::move(request), rewrite);
    });
    // The pause makes parseSide see the closed gate and stash whatever follows.
    return HPE_PAUSED;
  }
  if (bufferedResponseHead_) {
    bufferedResponseHead_.reset();
    bufferedResponseBody_.clear();
    bufferedResponseRequest_.reset();
    responseBufferAbandoned_ = false;
  }
  if (onResponseEnd) onResponseEnd();
  if (forwarding()) {
    emitResponse(responseEncoder_.end(res_.head.headers));
    originSlotDone();
  }
  return HPE_PAUSED;
}

void HTTPTap::consumeResponseEOF() {
  // EOF is ignored while the response gate is closed, in WebSocket mode, or once the tap has
  // ended.
  if (bailed_ || finished_ || responseBroken_ || wsMode_ || res_.gateClosed) return;
  FeedGuard guard(*this);
  // A response delimited by the close ends here; one cut short is not a decoding error.
  llhttp_finish(&res_.parser);
}

void HTTPTap::finishBufferedResponse(ResponseHead head, std::string body,
                                     std::optional<RequestHead> request, bool rewrite) {
  bool transform = std::exchange(bufferResponseTransform_, false);
  bool pause = std::exchange(bufferResponsePause_, false);
  // proceed is shared by the transform path and the direct path.
  auto proceed = [pause, rewrite](HTTPTap& tap, ResponseHead head, std::string body, bool changed) {
    if (changed && tap.onResponseRewritten) tap.onResponseRewritten(head);
    if (!body.empty() && tap.onResponseBody) tap.onResponseBody(body);
    if (pause && tap.onResponsePaused) {
      // The exchange stays open while the answer is paused, so its record shows the pause and
      // ends when the answer goes out.
      std::weak_ptr<HTTPTap*> weak = tap.self_;
      auto held = std::make_shared<std::pair<ResponseHead, std::string>>(head, body);
      tap.onResponsePaused(
          head, body, [weak, post = tap.post_, held, rewrite](PauseResolution resolution) {
            deliver(weak, post, [held, rewrite, resolution = std::move(resolution)](HTTPTap& tap) {
              tap.resumeResponse(std::move(held->first), std::move(held->second), rewrite,
                                 resolution, true);
            });
          });
      return;
    }
    // Without a pause the end is reported here, so resumeResponse must not report it again.
    if (tap.onResponseEnd) tap.onResponseEnd();
    tap.resumeResponse(std::move(head), std::move(body), rewrite, PauseResolution{});
  };
  if (transform && transformResponse) {
    auto original = std::make_shared<std::pair<ResponseHead, std::string>>(head, body);
    std::weak_ptr<HTTPTap*> weak = self_;
    transformResponse(
        request, head, body,
        [weak, post = post_, original, proceed](std::optional<ResponseEdit> answer) {
          auto edit = std::make_shared<std::optional<ResponseEdit>>(std::move(answer));
          deliver(weak, post, [original, proceed, edit](HTTPTap& tap) {
            auto& result = *edit;
            if (result && !result->notes.empty() && tap.onRuleNotes) {
              tap.onRuleNotes(result->notes);
            }
            if (result && result->drop) {
              tap.bailed_ = true;
              if (tap.onDropped) tap.onDropped();
              return;
            }
            if (result && result->changed) {
              proceed(tap, std::move(result->head), std::move(result->body), true);
            } else {
              proceed(tap, std::move(original->first), std::move(original->second), false);
            }
          });
        });
    return;
  }
  proceed(*this, std::move(head), std::move(body), false);
}

void HTTPTap::resumeResponse(ResponseHead head, std::string body, bool rewrite,
                             const PauseResolution& resolution, bool reportEnd) {
  if (bailed_ || finished_) return;
  if (resolution.drop) {
    bailed_ = true;
    if (onDropped) onDropped();
    return;
  }
  if (std::string why = whyEditIsUnsafe(resolution, false); !why.empty()) {
    if (onEditRefused) onEditRefused(why);
    // A refused edit replaces the answer with a 502, keeping the origin's version.
    MappedResponse answer = tapAnswer("Breakpoint edit refused: " + why);
    ResponseHead refused;
    refused.versionMajor = head.versionMajor;
    refused.versionMinor = head.versionMinor;
    refused.statusCode = answer.statusCode;
    refused.reasonPhrase = std::string(HTTP1Encoder::reasonPhrase(answer.statusCode));
    for (const auto& [name, value] : answer.headers) refused.headers.push_back({name, value});
    head = std::move(refused);
    body = std::move(answer.body);
  } else {
    if (resolution.statusCode) {
      head.statusCode = *resolution.statusCode;
      head.reasonPhrase = std::string(HTTP1Encoder::reasonPhrase(head.statusCode));
    }
    // Headers given by the edit replace all; otherwise a rewrite rule may rewrite the originals.
    if (resolution.headers) {
      head.headers.clear();
      for (const auto& [name, value] : *resolution.headers) head.headers.push_back({name, value});
    } else if (rewrite && rewriteResponseHeaders) {
      rewriteResponseHeaders(head.headers);
    }
    if (resolution.body) body = *resolution.body;
  }
  // Decided by the status that goes out, which an edit may have changed. An answer without a
  // body keeps the length it names: it describes the representation.
  bool bodyless = answerHasNoBody(responseAnswersHead_, head.statusCode);
  if (!bodyless) HTTP1Encoder::frameWhole(head.headers, body.size());
  if (reportEnd && onResponseEnd) onResponseEnd();
  if (forwarding()) {
    emitResponse(responseEncoder_.responseHead(head, bodyless));
    if (!bodyless) emitResponse(responseEncoder_.body(body));
    emitResponse(responseEncoder_.end());
    // The origin slot is done, so the answers queued behind it can flush.
    originSlotDone();
  }
  openResponseGate();
}

void HTTPTap::abandonResponseBuffer() {
  if (!bufferedResponseHead_) return;
  responseBufferAbandoned_ = true;
  // Abandoning streams the head and the held body; the transform and the pause are dropped.
  bufferResponseTransform_ = bufferResponsePause_ = false;
  ResponseHead& head = *bufferedResponseHead_;
  // Header rewriting still applies, as it does for a streamed answer.
  if (bufferResponseRewrite_ && rewriteResponseHeaders) {
    rewriteResponseHeaders(head.headers);
    if (onResponseRewritten) onResponseRewritten(head);
  }
  if (forwarding()) emitResponse(responseEncoder_.responseHead(head, responseBodyless_));
  std::string held = std::move(bufferedResponseBody_);
  bufferedResponseBody_.clear();
  if (!held.empty()) {
    if (onResponseBody) onResponseBody(held);
    if (forwarding()) emitResponse(responseEncoder_.body(held));
  }
}

void HTTPTap::openResponseGate() {
  if (!res_.gateClosed) return;
  res_.gateClosed = false;
  std::string stash = std::move(res_.stash);
  res_.stash.clear();
  // Response bytes stashed while the answer was held are parsed now.
  if (!stash.empty()) parseResponse(stash);
  if (onBacklogDrained && !bailed_ && !finished_) onBacklogDrained();
}

void HTTPTap::enterWebSocketMode() {
  wsMode_ = true;
  // Frame assemblers exist only when a listener wants frames; the deflate settings come from the
  // 101's headers.
  if (onWebSocketFrame) {
    wsClient_ = std::make_unique<WSFrameAssembler>();
    wsServer_ = std::make_unique<WSFrameAssembler>();
    if (wsDeflate_) {
      wsClient_->enablePerMessageDeflate(wsDeflate_->client);
      wsServer_->enablePerMessageDeflate(wsDeflate_->server);
    }
  }
  // What the client sent behind its upgrade request is already frames.
  if (req_.upgradeWait) {
    req_.upgradeWait = false;
    std::string stash = std::move(req_.stash);
    req_.stash.clear();
    if (!stash.empty()) {
      reportFrames(true, stash);
      emitRequest(std::move(stash));
    }
  }
}

void HTTPTap::reportFrames(bool fromClient, std::string_view bytes) {
  WSFrameAssembler* assembler = fromClient ? wsClient_.get() : wsServer_.get();
  if (!assembler || !onWebSocketFrame) return;
  for (const auto& frame : assembler->push(bytes)) {
    std::optional<std::uint64_t> fullSize;
    // fullSize is set only when the payload shown is truncated or shorter than the frame.
    if (frame.truncated || frame.size != frame.payload.size()) fullSize = frame.size;
    onWebSocketFrame(fromClient, WSFrameAssembler::opcodeName(frame.opcode), frame.payload,
                     fullSize);
    // A frame callback may end the tap; later frames are not reported.
    if (bailed_ || finished_) return;
  }
}

// --- output ------------------------------------------------------------------------------------

void HTTPTap::emitRequest(std::string bytes) {
  // Empty output is never forwarded.
  if (!bytes.empty() && onForwardRequest) onForwardRequest(std::move(bytes));
}

void HTTPTap::emitResponse(std::string bytes) {
  if (bytes.empty() || !onForwardResponse) return;
  // The origin's answers belong to the first origin slot still open; it waits only behind
  // answers the tap made for earlier requests.
  auto slot = openOriginSlot(slots_);
  // The bytes go out at once when no origin slot is open or the open one is first in the queue.
  if (slot == slots_.end() || slot == slots_.begin()) {
    onForwardResponse(std::move(bytes));
    return;
  }
  // Otherwise they queue behind answers made here for earlier requests.
  slot->bytes += bytes;
}

void HTTPTap::originSlotDone() {
  auto slot = openOriginSlot(slots_);
  // Marks the first open origin slot as done, then flushes.
  if (slot != slots_.end()) slot->done = true;
  flushSlots();
}

void HTTPTap::flushSlots() {
  while (!slots_.empty()) {
    Slot& front = slots_.front();
    // [local done "A", origin open "B"] writes A, pops that slot, writes B, and stops at the open
    // one.
    if (!front.bytes.empty() && onForwardResponse) {
      std::string bytes = std::move(front.bytes);
      front.bytes.clear();
      onForwardResponse(std::move(bytes));
    }
    if (!front.done) return;
    slots_.pop_front();
  }
}

// --- giving up ---------------------------------------------------------------------------------

void HTTPTap::bail(const std::string& reason) {
  if (bailed_) return;
  bailed_ = true;
  // The bail reason is reported only once.
  if (onBailOut) onBailOut(reason);
}

bool HTTPTap::canRelayRaw() const {
  // A raw relay is possible only at a message boundary on both sides, with nothing held and
  // nothing owed.
  if (!forwarding() || wsMode_) return true;
  bool requestClean = !req_.headRead && req_.rawKnown && !bufferedRequestHead_ && !mappedActive_ &&
                      !req_.gateClosed;
  bool responseClean = !res_.headRead && res_.rawKnown && !bufferedResponseHead_ &&
                       !res_.gateClosed && !inFinalResponse_;
  bool nothingOwed = std::none_of(slots_.begin(), slots_.end(),
                                  [](const Slot& s) { return s.local || !s.bytes.empty(); });
  return requestClean && responseClean && nothingOwed;
}

std::string HTTPTap::takeRequestRemainder() {
  // The order matches the byte stream: the remainder first, then the stash, then any sniffed
  // bytes.
  std::string out = std::move(req_.remainder);
  out += req_.stash;
  out += sniffed_;
  req_.remainder.clear();
  req_.stash.clear();
  sniffed_.clear();
  return out;
}

std::string HTTPTap::takeResponseRemainder() {
  std::string out = std::move(res_.remainder);
  out += res_.stash;
  res_.remainder.clear();
  res_.stash.clear();
  return out;
}

std::size_t HTTPTap::requestBacklogBytes() const {
  // A held body is not counted: it is bounded by the hold limit and must reach its end.
  return req_.stash.size();
}

std::size_t HTTPTap::responseBacklogBytes() const {
  std::size_t owed = 0;
  for (const auto& slot : slots_) owed += slot.bytes.size();
  // The stash plus every byte queued in the slots.
  return res_.stash.size() + owed;
}

bool HTTPTap::waitingOnRule() const {
  // True while either gate is closed or client bytes wait in the stash, including those held
  // behind an upgrade.
  return req_.gateClosed || res_.gateClosed || !req_.stash.empty();
}

bool HTTPTap::idle() const {
  // Idle means nothing is held, no gate is closed, nothing is stashed or queued, and no Map Local
  // answer is active.
  return !bufferedRequestHead_ && !req_.gateClosed && req_.stash.empty() && !res_.gateClosed &&
         slots_.empty() && !mappedActive_;
}

// --- rule hooks --------------------------------------------------------------------------------

void HTTPTap::installRuleHooks(const InterceptionPlan& plan, std::shared_ptr<FlowCapture> capture) {
  // Whatever the plan's flags said when the flow opened: the hooks read the rules in force at
  // each message, so a rule saved later applies to the connection's next message.
  mapRemoteInPlace = plan.mapRemoteInPlace;
  mapRemoteFetchTarget = plan.mapRemoteFetchTarget;
  mapRemoteFetch = plan.mapRemoteFetch;
  // Each hook keeps its own reference to the capture; with a null capture, the hooks do nothing.
  onMapRemote = [capture](const std::string& target) {
    if (capture) capture->mapRemoteApplied(target);
  };
  shouldTransformRequest = plan.shouldTransformRequest;
  shouldTransformResponse = plan.shouldTransformResponse;
  transformRequest = plan.transformRequest;
  transformResponse = plan.transformResponse;
  onRequestRewritten = [capture](const RequestHead& head) {
    if (capture) capture->requestRewritten(head);
  };
  onResponseRewritten = [capture](const ResponseHead& head) {
    if (capture) capture->responseRewritten(head);
  };
  onRuleNotes = [capture](const std::vector<std::string>& notes) {
    if (capture) capture->addRuleNotes(notes);
  };
}

}  // namespace wirelark
