#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/attribution/client_app.h"

namespace wirelark {

class ClientProcessResolver;
class FlowRouter;

// One client connection of the loopback listener, from its acceptance until its first request
// head has been dealt with: reads the head, asks ProxyHandshake what the connection is, then
// answers CONNECT and hands the connection to the router as a SocketFlow, hands a plain-HTTP
// request over with its head rewritten, serves the certificate portal, or answers with an error
// and closes. Reports itself done exactly once. Lives on one loop; the flow it creates stays
// there.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  struct Options {
    // A client that connects and never completes its first head (or trickles it a byte at a
    // time) is closed after this long, so idle sockets cannot pile up on the listener.
    std::chrono::milliseconds headTimeout{30000};
    // Bytes taken per read while the head is incomplete.
    std::size_t readLimit = 8192;
    // The longest a complete head waits for the client's application. A lookup usually ends
    // before the head is read (the client's sockets are remembered); one that does not, because
    // the machine is busy or the client is new and /proc is large, must not hold the first byte:
    // the connection goes on unattributed.
    std::chrono::milliseconds attributionWait{100};
  };

  using DoneHandler = std::function<void(ProxyConnection&)>;

  // `attribution` runs the client lookups (a /proc scan can take milliseconds, and must not stall
  // the loop every other flow of this connection's loop shares); absent: on the loop itself.
  ProxyConnection(asio::ip::tcp::socket socket, std::shared_ptr<FlowRouter> router,
                  std::shared_ptr<ClientProcessResolver> resolver,
                  std::shared_ptr<asio::io_context> attribution, std::uint16_t proxyPort,
                  DoneHandler onDone, Options options);

  void start();
  // Schedules the close on the connection's loop; nothing happens after the hand-over.
  void cancel();

 private:
  void attribute();
  void attributionSettled();
  void readHead();
  void handleRead(const std::error_code& waitError);
  void act();
  void handOver(const std::string& host, std::uint16_t port, bool isPlainHTTP, std::string preread);
  void servePortal();
  void sendAndClose(std::string bytes);
  void close();
  void reportDone();
  std::string describeRemote();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<FlowRouter> router_;
  std::shared_ptr<ClientProcessResolver> resolver_;
  std::shared_ptr<asio::io_context> attribution_;
  std::uint16_t proxyPort_;
  DoneHandler onDone_;
  Options options_;
  asio::steady_timer headTimer_;
  asio::steady_timer attributionTimer_;
  std::string buffer_;
  // The client's application, looked up while the head is read; the hand-over waits for it at
  // most `attributionWait`.
  std::optional<ClientApp> clientApp_;
  bool attributed_ = false;
  std::function<void()> afterAttribution_;
  bool reading_ = false;
  bool settled_ = false;
  bool finished_ = false;
};

}  // namespace wirelark
