#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/relays/app_side_flow.h"
#include "core/relays/relay.h"
#include "core/tls/server_tls_context.h"
#include "core/tls/tls_bridge.h"
#include "core/tls/tls_client_hello.h"

namespace wirelark {

// Answers a TLS connection to a blocked host inside TLS, so the client shows a readable error
// instead of a connection failure: reads the ClientHello, completes the handshake with a leaf for
// the host (offering only HTTP/1.1), reads the first request head, reports it once, answers
// "HTTP/1.1 403 Forbidden" with "Blocked by Proxy Block List" and closes. Never contacts the
// origin.
class BlockedTLSResponder final : public Relay,
                                  public std::enable_shared_from_this<BlockedTLSResponder> {
 public:
  struct Record {
    std::string host;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool operator==(const Record&) const = default;
  };

  struct Options {
    // A client that never completes its request cannot hold the responder (and one of the few
    // admissions) longer than this.
    std::chrono::milliseconds timeout{5000};
    // Request bytes read before answering anyway: a head that never ends cannot grow memory.
    std::size_t maxHeadBytes = 16384;
    // Bytes collected while waiting for the ClientHello.
    std::size_t maxClientHelloBytes = 65536;
  };

  using ContextForHost =
      std::function<ServerTLSContext(const std::string& host, const std::vector<std::string>&)>;

  static constexpr std::string_view answer =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 28\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
      "Blocked by Proxy Block List\n";

  BlockedTLSResponder(asio::io_context& loop, std::shared_ptr<AppSideFlow> flow,
                      std::string sniFallbackHost, std::string pattern,
                      ContextForHost contextForHost,
                      std::function<void(const Record&, const std::string& pattern)> onRecord,
                      std::function<void(const std::string& host)> onPinned,
                      std::function<void(BlockedTLSResponder&)> onDone, Options options);
  ~BlockedTLSResponder() override;

  void start() override;
  void cancel() override;

  // The request named by a head (bytes up to the first blank line, or all of them).
  static Record parseHead(std::string_view data, const std::string& fallbackHost);

 private:
  template <typename F>
  void onLoop(F&& work);
  void onAppBytes(std::string bytes);
  void beginHandshake(std::string clientHello);
  void plaintextFromApp(std::string_view bytes);
  void respond();
  void drainAppOutbound();
  void flushToApp();
  void finish();

  asio::io_context& loop_;
  std::shared_ptr<AppSideFlow> flow_;
  const std::string sniFallbackHost_;
  const std::string pattern_;
  ContextForHost contextForHost_;
  std::function<void(const Record&, const std::string&)> onRecord_;
  std::function<void(const std::string&)> onPinned_;
  std::function<void(BlockedTLSResponder&)> onDone_;
  const Options options_;

  asio::steady_timer timeout_;
  std::string handshakeBuffer_;
  TLSClientHello::Reader helloReader_{options_.maxClientHelloBytes};
  bool sniResolved_ = false;
  std::string host_;
  std::unique_ptr<TLSBridge> bridge_;
  std::string request_;
  std::deque<std::string> pendingToApp_;
  bool awaitingWindow_ = false;
  bool responded_ = false;
  bool recorded_ = false;
  bool finished_ = false;
};

}  // namespace wirelark
