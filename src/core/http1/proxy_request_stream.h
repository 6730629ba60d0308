#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http_head.h"

namespace wirelark {

// The client side of a plain-HTTP proxy connection, sans-IO. A proxy client keeps its connection
// alive across requests and writes every request in absolute form ("GET http://host/path"), for
// whatever host it wants next. So every request head is read: it is rewritten to origin form for
// the origin (the proxy's own headers dropped), and a request for another origin is announced
// before its bytes, so the relay sends it there and not to the first request's origin. Bodies
// pass unchanged, with their own framing. Bytes that cannot be read as HTTP/1.x requests, and
// everything after a protocol upgrade, pass unchanged to the current origin.
class ProxyRequestStream {
 public:
  struct Limits {
    // A client that never ends a head cannot make the stream hold more than this: the limit of
    // the connection's first head holds for every later one.
    std::size_t maxHeadBytes = 16384;
  };

  struct Origin {
    std::string host;  // as written; an IPv6 literal keeps its brackets
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
  };

  // One piece of output, in order. `switchTo` asks the relay to carry this and every later piece
  // to another origin (once the current origin has answered what it was sent); `head` is set on
  // the piece that starts a request and holds that request as the origin will see it.
  struct Output {
    std::optional<Origin> switchTo;
    std::optional<RequestHead> head;
    std::string bytes;
  };

  // `origin` is where the connection's first request goes (its head already in origin form).
  explicit ProxyRequestStream(Origin origin);
  ProxyRequestStream(Origin origin, Limits limits);
  ~ProxyRequestStream();
  ProxyRequestStream(const ProxyRequestStream&) = delete;
  ProxyRequestStream& operator=(const ProxyRequestStream&) = delete;

  // Takes the next client bytes; returns what to send, in order (possibly nothing while a head is
  // incomplete).
  std::vector<Output> feed(std::string_view bytes);

  const Origin& currentOrigin() const { return origin_; }
  // Why the stream stopped reading requests ("non-http", "connect", "head too large");
  // from then on bytes pass unchanged.
  const std::optional<std::string>& failure() const { return failure_; }
  bool passingThrough() const { return passthrough_; }

 private:
  static int onMessageBegin(llhttp_t* parser) noexcept;
  static int onHeadersComplete(llhttp_t* parser) noexcept;
  static int onMessageComplete(llhttp_t* parser) noexcept;

  void takeHead(std::string_view rawHead, std::vector<Output>& out);
  void fail(std::string reason, std::vector<Output>& out, std::string_view rest);
  static void appendRaw(std::vector<Output>& out, std::string_view bytes);

  Origin origin_;
  Limits limits_;
  llhttp_settings_t settings_{};
  llhttp_t parser_{};
  std::string pendingHead_;
  bool inBody_ = false;
  bool passthrough_ = false;
  std::optional<std::string> failure_;
  // Set by the parser's callbacks for the feed loop.
  bool headEnded_ = false;
  bool messageEnded_ = false;
};

// A request head parsed from its text (the terminator included): request line, then one header
// per line, split at the first colon with spaces and tabs trimmed. For heads a parser has already
// accepted.
RequestHead parseRequestHeadText(std::string_view text);

}  // namespace wirelark
