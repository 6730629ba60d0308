#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace wirelark {

// Classifies the first request head of a client connection from the bytes received so far:
// a CONNECT tunnel, an absolute-URI request to forward (head rewritten to origin form), the
// certificate portal, a refusal with the exact bytes to answer, or an incomplete head. Pure: the
// proxy connection calls it again with the whole buffer after every read.
class ProxyHandshake {
 public:
  struct Connect {
    std::string host;
    std::uint16_t port = 0;
    std::string leftover;  // bytes after the head: the start of the tunnelled stream
    bool operator==(const Connect&) const = default;
  };
  struct Forward {
    std::string host;
    std::uint16_t port = 0;
    std::string head;  // rewritten to origin form, terminator included
    std::string leftover;
    bool operator==(const Forward&) const = default;
  };
  struct Portal {
    std::string path;
    bool operator==(const Portal&) const = default;
  };
  struct Reject {
    std::string reason;    // for the logs
    std::string response;  // sent before closing; empty closes without an answer
    bool operator==(const Reject&) const = default;
  };
  struct NeedMoreData {
    bool operator==(const NeedMoreData&) const = default;
  };
  using Outcome = std::variant<Connect, Forward, Portal, Reject, NeedMoreData>;

  struct Authority {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Authority&) const = default;
  };

  static constexpr std::string_view connectEstablished =
      "HTTP/1.1 200 Connection Established\r\n\r\n";
  // A client that never ends its head cannot make the connection buffer more than this.
  static constexpr std::size_t headLimit = 16384;

  // The two reserved portal host names, lower case: AppConstants::certPortalHost and one more.
  static const std::set<std::string, std::less<>>& portalHosts();
  static const std::set<std::string, std::less<>>& loopbackHosts();
  // One of loopbackHosts, or another spelling of 127.0.0.1 or ::1 ("127.1", "2130706433",
  // "[::ffff:127.0.0.1]").
  static bool isLoopbackHost(std::string_view host);

  // `proxyPort` 0 disables the own-address checks.
  static Outcome parse(std::string_view buffer, std::uint16_t proxyPort);

  // A host with an optional ":port", or a bracketed IPv6 literal with an optional ":port".
  static std::optional<Authority> authority(std::string_view text, std::uint16_t defaultPort);

  // An absolute-form request target ("http://" or "https://", any case) split into its scheme
  // (lower case), its authority as written and its path ("/" when it has none; query kept).
  struct AbsoluteTarget {
    std::string scheme;
    std::string authority;
    std::string path;
  };
  static std::optional<AbsoluteTarget> splitAbsolute(std::string_view target);

  // A complete plain-text error answer that closes the connection.
  static std::string response(int status, std::string_view message);

  // The head rewritten for the origin: request line in origin form with `path`, the proxy's own
  // headers (Proxy-Connection, Proxy-Authorization) dropped, "Host" set to the target's
  // `authority` (in place of the first Host header, or added last), everything else kept in
  // order. `headText` is the whole received head, terminator included.
  static std::string originFormHead(std::string_view method, std::string_view path,
                                    std::string_view version, std::string_view authority,
                                    std::string_view headText);

 private:
  static bool isTLSRecord(std::string_view buffer);
};

}  // namespace wirelark
