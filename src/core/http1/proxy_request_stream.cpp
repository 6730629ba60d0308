/*
 * Turns a keep-alive stream of proxy requests on one connection into what the origin should
 * receive. Bytes go through llhttp, whose callbacks pause it at the end of each head and each
 * message, so feed can tell heads from bodies. Each head is collected whole, rewritten to origin
 * form when its target is absolute, and emitted with its parsed form and, when its origin differs
 * from the current one, the origin to switch to. Body bytes pass through unchanged. A parse error,
 * a CONNECT, an oversized head or an upgrade switches the stream to passthrough for the rest of
 * its life.
 */
#include "core/http1/proxy_request_stream.h"

#include "core/http1/proxy_handshake.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// `data` is set to the stream in its constructor, so the static callbacks reach the stream that
// owns the parser.
ProxyRequestStream& streamOf(llhttp_t* parser) {
  return *static_cast<ProxyRequestStream*>(parser->data);
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool sameOrigin(const ProxyRequestStream::Origin& a, const ProxyRequestStream::Origin& b) {
  return a.port == b.port && text::asciiEqualsIgnoringCase(a.host, b.host);
}

}  // namespace

// A lenient reader, separate from llhttp: lines may end in LF or CRLF, parsing stops at the first
// blank line, and lines without a colon are skipped. The version is read only in the form
// "HTTP/d.d", so "HTTP/1.0" gives 1 and 0, while anything else leaves the default 1.1.
RequestHead parseRequestHeadText(std::string_view text) {
  RequestHead head;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < text.size()) {
    std::size_t end = text.find('\n', lineStart);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(lineStart, end - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = end + 1;
    if (first) {
      first = false;
      std::size_t a = line.find(' ');
      std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      head.method = std::string(line.substr(0, a));
      if (b != std::string_view::npos) {
        head.target = std::string(line.substr(a + 1, b - a - 1));
        std::string_view version = line.substr(b + 1);
        if (version.size() == 8 && version.starts_with("HTTP/")) {
          head.versionMajor = version[5] - '0';
          head.versionMinor = version[7] - '0';
        }
      }
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.push_back({std::string(trimSpaces(line.substr(0, colon))),
                            std::string(trimSpaces(line.substr(colon + 1)))});
  }
  return head;
}

ProxyRequestStream::ProxyRequestStream(Origin origin)
    : ProxyRequestStream(std::move(origin), Limits{}) {}

ProxyRequestStream::ProxyRequestStream(Origin origin, Limits limits)
    : origin_(std::move(origin)), limits_(limits) {
  // The callbacks are installed before llhttp_init receives the settings; `settings_` is a member
  // so it lasts as long as the parser that points to it.
  llhttp_settings_init(&settings_);
  settings_.on_message_begin = &ProxyRequestStream::onMessageBegin;
  settings_.on_headers_complete = &ProxyRequestStream::onHeadersComplete;
  settings_.on_message_complete = &ProxyRequestStream::onMessageComplete;
  llhttp_init(&parser_, HTTP_REQUEST, &settings_);
  parser_.data = this;
  // HTTP/1.0 proxy clients keep their connections with "Proxy-Connection", which llhttp does
  // not read: without this their second request would look like garbage.
  llhttp_set_lenient_keep_alive(&parser_, 1);
}

ProxyRequestStream::~ProxyRequestStream() = default;

// The callbacks only pause the parser at the two boundaries the feed loop needs: the end of a
// head (to rewrite it) and the end of a message (to read the next head).
int ProxyRequestStream::onMessageBegin(llhttp_t*) noexcept { return 0; }

// Pausing makes llhttp_execute return HPE_PAUSED, with its error position just past the head,
// which is where feed cuts the head from the body.
int ProxyRequestStream::onHeadersComplete(llhttp_t* parser) noexcept {
  streamOf(parser).headEnded_ = true;
  return HPE_PAUSED;
}

int ProxyRequestStream::onMessageComplete(llhttp_t* parser) noexcept {
  streamOf(parser).messageEnded_ = true;
  return HPE_PAUSED;
}

// Consecutive body bytes merge into the last output when it carries no head and no switch, so
// callers get one raw piece rather than many; empty input adds nothing.
void ProxyRequestStream::appendRaw(std::vector<Output>& out, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!out.empty() && !out.back().head && !out.back().switchTo) {
    out.back().bytes.append(bytes);
  } else {
    out.push_back({std::nullopt, std::nullopt, std::string(bytes)});
  }
}

// The first reason is kept. Head bytes still held are flushed ahead of `rest`, so nothing the
// client sent is lost or reordered.
void ProxyRequestStream::fail(std::string reason, std::vector<Output>& out, std::string_view rest) {
  if (!failure_) failure_ = std::move(reason);
  passthrough_ = true;
  std::string held = std::move(pendingHead_);
  pendingHead_.clear();
  appendRaw(out, held);
  appendRaw(out, rest);
}

// Heads whose targets are origin-form, or whose authority does not parse, go out unchanged and
// keep the current origin. The rewritten bytes are parsed again, so `head` always describes the
// bytes actually sent.
void ProxyRequestStream::takeHead(std::string_view rawHead, std::vector<Output>& out) {
  // llhttp lets empty lines through between messages; they belong to no request.
  while (!rawHead.empty() && (rawHead.front() == '\r' || rawHead.front() == '\n')) {
    rawHead.remove_prefix(1);
  }
  RequestHead head = parseRequestHeadText(rawHead);
  std::string bytes(rawHead);
  std::optional<Origin> switchTo;
  if (auto absolute = ProxyHandshake::splitAbsolute(head.target)) {
    auto authority =
        ProxyHandshake::authority(absolute->authority, absolute->scheme == "https" ? 443 : 80);
    if (authority) {
      std::size_t lineEnd = rawHead.find("\r\n");
      std::string_view requestLine = rawHead.substr(0, lineEnd);
      // The version is whatever follows the last space of the request line.
      std::string_view version = requestLine.substr(requestLine.rfind(' ') + 1);
      bytes = ProxyHandshake::originFormHead(head.method, absolute->path, version,
                                             absolute->authority, rawHead);
      head = parseRequestHeadText(bytes);
      Origin target{authority->host, authority->port};
      if (!sameOrigin(target, origin_)) {
        origin_ = target;
        switchTo = target;
      }
    }
  }
  out.push_back({std::move(switchTo), std::move(head), std::move(bytes)});
}

std::vector<ProxyRequestStream::Output> ProxyRequestStream::feed(std::string_view bytes) {
  std::vector<Output> out;
  if (passthrough_) {
    appendRaw(out, bytes);
    return out;
  }
  while (!bytes.empty()) {
    // Reset each round, so the flags tell only what this execute call reached.
    headEnded_ = false;
    messageEnded_ = false;
    llhttp_errno_t status = llhttp_execute(&parser_, bytes.data(), bytes.size());
    // On a parse error, this call's bytes have not been split yet, so fail receives all of them
    // after the held head bytes.
    if (status != HPE_OK && status != HPE_PAUSED && status != HPE_PAUSED_UPGRADE) {
      fail("non-http", out, bytes);
      return out;
    }
    std::size_t used = bytes.size();
    // HPE_OK consumed everything; a pause stopped at the error position, and the rest is parsed in
    // the next round.
    if (status != HPE_OK) {
      used = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - bytes.data());
    }
    std::string_view piece = bytes.substr(0, used);
    bytes.remove_prefix(used);

    if (inBody_) {
      appendRaw(out, piece);
    } else {
      pendingHead_.append(piece);
      if (headEnded_) {
        std::string rawHead = std::move(pendingHead_);
        pendingHead_.clear();
        std::string_view method = llhttp_method_name(static_cast<llhttp_method_t>(parser_.method));
        // A CONNECT inside the stream is not rewritten: its head and everything after it pass
        // through raw.
        if (method == "CONNECT") {
          fail("connect", out, rawHead + std::string(bytes));
          return out;
        }
        takeHead(rawHead, out);
        inBody_ = true;
      } else if (pendingHead_.size() > limits_.maxHeadBytes) {
        fail("head too large", out, bytes);
        return out;
      }
    }
    // Once the message ends, the next bytes are read as a new head.
    if (messageEnded_) inBody_ = false;
    if (status == HPE_PAUSED_UPGRADE) {
      // Everything after an upgrade request belongs to the upgraded protocol.
      passthrough_ = true;
      appendRaw(out, bytes);
      return out;
    }
    // Resuming lets the next round carry on parsing from where the pause stopped.
    if (status == HPE_PAUSED) llhttp_resume(&parser_);
  }
  return out;
}

}  // namespace wirelark
