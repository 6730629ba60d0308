/*
 * Answers one blocked TLS connection on the loop. start arms the timeout and registers flow
 * callbacks that hold weak pointers and re-enter through onLoop. App bytes are buffered until the
 * ClientHello is complete; then a TLSBridge for the SNI host is fed that buffer, and its plaintext
 * builds the request head. Once the head ends or passes maxHeadBytes, the request is reported and
 * the fixed 403 is written. Outbound TLS bytes are queued and sent one chunk at a time. Every
 * ending path (timeout, errors, peer close, cancel, answer sent) meets in finish, which runs once.
 */
#include "core/tls/blocked_tls_responder.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "core/tls/tls_client_hello.h"
#include "shared/base/log.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

const Log& responderLog() {
  // Function-local static, built once on first use.
  static const Log log(Log::engineSubsystem, "BlockedTLSResponder");
  return log;
}

constexpr std::string_view headTerminator = "\r\n\r\n";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// UTF-8 with every invalid byte replaced by U+FFFD.
std::string validUTF8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto lead = static_cast<unsigned char>(raw[i]);
    // The sequence length comes from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx is 2,
    // 1110xxxx is 3, 11110xxx is 4, and anything else is invalid. For example, C3 28 fails the
    // continuation check, so C3 becomes U+FFFD and 28 is then read as "(".
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length > 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

BlockedTLSResponder::BlockedTLSResponder(
    asio::io_context& loop, std::shared_ptr<AppSideFlow> flow, std::string sniFallbackHost,
    std::string pattern, ContextForHost contextForHost,
    std::function<void(const Record&, const std::string&)> onRecord,
    std::function<void(const std::string&)> onPinned,
    std::function<void(BlockedTLSResponder&)> onDone, Options options)
    : loop_(loop),
      flow_(std::move(flow)),
      sniFallbackHost_(std::move(sniFallbackHost)),
      pattern_(std::move(pattern)),
      contextForHost_(std::move(contextForHost)),
      onRecord_(std::move(onRecord)),
      onPinned_(std::move(onPinned)),
      onDone_(std::move(onDone)),
      options_(options),
      timeout_(loop),
      host_(sniFallbackHost_) {}

BlockedTLSResponder::~BlockedTLSResponder() = default;

template <typename F>
void BlockedTLSResponder::onLoop(F&& work) {
  // dispatch may run the work inline when already on the loop thread. The weak capture drops
  // queued work if the responder is gone by then.
  asio::dispatch(loop_, [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

BlockedTLSResponder::Record BlockedTLSResponder::parseHead(std::string_view data,
                                                           const std::string& fallbackHost) {
  std::size_t end = data.find(headTerminator);
  // Without a terminator the whole data is the head, as when the request was cut at maxHeadBytes.
  std::string head = validUTF8(end == std::string_view::npos ? data : data.substr(0, end));
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (true) {
    std::size_t at = rest.find("\r\n");
    // Always pushes at least one line, so lines.front() below is valid even for empty data.
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  Record record{fallbackHost, "-", "-", {}};
  std::vector<std::string_view> pieces;
  std::string_view first = lines.front();
  // Splits on single spaces and drops empty pieces, so "GET  /a HTTP/1.1" gives GET, /a, HTTP/1.1.
  while (!first.empty()) {
    std::size_t space = first.find(' ');
    std::string_view piece = first.substr(0, space);
    if (!piece.empty()) pieces.push_back(piece);
    if (space == std::string_view::npos) break;
    first.remove_prefix(space + 1);
  }
  // An unreadable request line keeps the "-" placeholders and reads no headers.
  if (pieces.size() < 2) return record;
  record.method = std::string(pieces[0]);
  record.path = std::string(pieces[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trimmed(lines[i].substr(0, colon)));
    std::string value(trimmed(lines[i].substr(colon + 1)));
    // A non-empty Host header replaces the fallback, and a later one wins. Host is still kept
    // among the headers.
    if (text::asciiEqualsIgnoringCase(name, "host") && !value.empty()) record.host = value;
    record.headers.emplace_back(std::move(name), std::move(value));
  }
  return record;
}

void BlockedTLSResponder::start() {
  onLoop([](BlockedTLSResponder& self) {
    self.timeout_.expires_after(self.options_.timeout);
    self.timeout_.async_wait([weak = self.weak_from_this()](const std::error_code& error) {
      // Cancelling the timer delivers an error, so only a real expiry ends the connection.
      if (error) return;
      if (auto responder = weak.lock()) responder->finish();
    });
  });
  std::weak_ptr<BlockedTLSResponder> weak = weak_from_this();
  flow_->setCallbacks({
      [weak](std::string bytes) {
        if (auto self = weak.lock()) {
          self->onLoop([bytes = std::move(bytes)](BlockedTLSResponder& responder) mutable {
            responder.onAppBytes(std::move(bytes));
          });
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](BlockedTLSResponder& r) { r.finish(); });
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](BlockedTLSResponder& r) { r.flushToApp(); });
      },
      [weak] {
        if (auto self = weak.lock()) self->onLoop([](BlockedTLSResponder& r) { r.finish(); });
      },
  });
}

void BlockedTLSResponder::cancel() {
  // post, unlike dispatch, never runs inline, so finish never runs inside the caller's own call.
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
}

void BlockedTLSResponder::onAppBytes(std::string bytes) {
  if (finished_) return;
  // Received bytes are acknowledged even after the answer, though they are then dropped.
  flow_->ackInbound(static_cast<std::int64_t>(bytes.size()));
  if (responded_) return;
  if (sniResolved_) {
    if (!bridge_) return;
    if (!bridge_->feedFromApp(bytes)) {
      finish();
      return;
    }
    drainAppOutbound();
    return;
  }
  handshakeBuffer_ += bytes;
  auto hello = helloReader_.feed(bytes);
  // No result from the reader ends the connection; an incomplete hello waits for more bytes.
  if (!hello) {
    finish();
    return;
  }
  if (!hello->complete) return;
  sniResolved_ = true;
  // An absent or unusable SNI leaves host_ at sniFallbackHost_.
  if (hello->sni && TLSClientHello::isUsableServerName(*hello->sni)) host_ = *hello->sni;
  // The reader only parsed the hello, so every buffered byte is replayed into the bridge.
  std::string clientHello = std::move(handshakeBuffer_);
  handshakeBuffer_.clear();
  beginHandshake(std::move(clientHello));
}

void BlockedTLSResponder::beginHandshake(std::string clientHello) {
  std::weak_ptr<BlockedTLSResponder> weak = weak_from_this();
  try {
    bridge_ = std::make_unique<TLSBridge>(
        contextForHost_(host_, {"http/1.1"}),
        TLSBridge::Handlers{
            [weak](std::string_view plaintext) {
              if (auto self = weak.lock()) self->plaintextFromApp(plaintext);
            },
            {},
            [weak](bool, const std::string&) {
              auto self = weak.lock();
              if (!self || self->finished_) return;
              // Only a certificate alert refuses our
              // certificate; other failures end this
              // connection alone.
              if (self->bridge_ && self->bridge_->peerRefusedCertificate() && self->onPinned_)
                self->onPinned_(self->host_);
              self->finish();
            },
            {},
        });
  } catch (const std::exception& error) {
    // contextForHost_ or the bridge may throw; the connection is then aborted, since nothing was
    // answered.
    responderLog().error("blocked MITM setup failed for " + host_ + ": " + error.what());
    finish();
    return;
  }
  if (!bridge_->feedFromApp(clientHello)) {
    finish();
    return;
  }
  drainAppOutbound();
}

void BlockedTLSResponder::plaintextFromApp(std::string_view bytes) {
  if (responded_ || finished_) return;
  request_.append(bytes);
  // For example, with maxHeadBytes 16384, a 16385-byte request with no blank line is answered
  // anyway.
  if (request_.find(headTerminator) == std::string::npos &&
      request_.size() <= options_.maxHeadBytes) {
    return;
  }
  Record record = parseHead(request_, host_);
  // finish reports a placeholder record if this never runs, so each connection is reported exactly
  // once.
  if (!recorded_) {
    recorded_ = true;
    if (onRecord_) onRecord_(record, pattern_);
  }
  respond();
}

void BlockedTLSResponder::respond() {
  if (!bridge_) {
    finish();
    return;
  }
  responded_ = true;
  // Once answered, the timeout no longer applies while the answer drains.
  timeout_.cancel();
  bridge_->writePlaintext(answer);
  drainAppOutbound();
}

void BlockedTLSResponder::drainAppOutbound() {
  if (!bridge_) return;
  std::string bytes = bridge_->takeOutbound();
  if (!bytes.empty()) pendingToApp_.push_back(std::move(bytes));
  flushToApp();
}

void BlockedTLSResponder::flushToApp() {
  // One send is in flight at a time; later calls wait until its callback clears awaitingWindow_.
  if (finished_ || awaitingWindow_) return;
  if (!pendingToApp_.empty()) {
    awaitingWindow_ = true;
    std::size_t size = pendingToApp_.front().size();
    flow_->send(pendingToApp_.front(), [weak = weak_from_this(), size](std::int64_t sent) {
      if (auto self = weak.lock()) {
        self->onLoop([size, sent](BlockedTLSResponder& responder) {
          responder.awaitingWindow_ = false;
          // When sent is zero or less, nothing is retried here; the flow's third callback calls
          // flushToApp again.
          if (responder.finished_ || responder.pendingToApp_.empty() || sent <= 0) return;
          if (static_cast<std::size_t>(sent) >= size) {
            responder.pendingToApp_.pop_front();
          } else {
            responder.pendingToApp_.front().erase(0, static_cast<std::size_t>(sent));
          }
          responder.flushToApp();
        });
      }
    });
    return;
  }
  // Reached only with the queue empty, so the whole answer has gone out before the write side
  // closes.
  if (responded_) {
    flow_->closeWrite();
    finish();
  }
}

void BlockedTLSResponder::finish() {
  if (finished_) return;
  finished_ = true;
  // onDone may drop the owner's last reference; this keeps *this alive until finish returns.
  auto keepAlive = shared_from_this();
  timeout_.cancel();
  if (!recorded_) {
    recorded_ = true;
    if (onRecord_) onRecord_(Record{host_, "-", "-", {}}, pattern_);
  }
  // The bridge is freed on a later loop turn, because finish can run inside the bridge's own
  // failure handler.
  asio::post(loop_, [bridge = std::shared_ptr<TLSBridge>(std::move(bridge_))] {});
  pendingToApp_.clear();
  // An answered connection ends gracefully; any other connection is aborted.
  if (responded_) {
    flow_->finish();
  } else {
    flow_->abort();
  }
  // Moved out so onDone runs at most once.
  if (auto done = std::move(onDone_)) done(*this);
}

}  // namespace wirelark
