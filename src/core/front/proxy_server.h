// Room front/: the proxy's front door. The loopback listener and the connection that reads a
// client's first request before handing the flow to the router.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/front/proxy_connection.h"

namespace wirelark {

class ClientProcessResolver;
class FlowRouter;

// The proxy's TCP listener: listens on 127.0.0.1 (all interfaces only when remote clients are
// allowed), moves up to 16 ports past the first when one is taken, places every accepted
// connection on the next loop of the router's pool as a ProxyConnection and keeps it until that
// connection reports done. Binding and accepting run on the listener's own thread.
class ProxyServer {
 public:
  // The one failure of its own: every port of the range is taken.
  class Failure : public std::runtime_error {
   public:
    explicit Failure(std::uint16_t firstPort);
    std::uint16_t firstPort() const { return firstPort_; }

   private:
    std::uint16_t firstPort_;
  };

  struct Options {
    ProxyConnection::Options connection;
    // How many ports past the first are tried.
    std::uint16_t portSteps = 16;
  };

  ProxyServer(std::shared_ptr<FlowRouter> router, std::shared_ptr<ClientProcessResolver> resolver);
  ProxyServer(std::shared_ptr<FlowRouter> router, std::shared_ptr<ClientProcessResolver> resolver,
              Options options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Set by the owner before binding.
  std::uint16_t firstPort = 0;
  bool allowRemoteClients = false;
  // Run on the listener's thread.
  std::function<void(std::uint16_t port)> onReady;
  std::function<void(const std::exception& error)> onFailure;

  // Starts listening on `port` (asynchronously: readiness and failure reach the callbacks).
  // Throws only when no listening socket can be created at all.
  void bind(std::uint16_t port, bool allowRemoteClients);
  // Closes the listener and cancels every connection still reading its first head.
  void stop();

  std::size_t pendingConnections() const;

 private:
  void attempt(std::uint16_t port, bool allowRemote);
  void stepPast(std::uint16_t taken, bool allowRemote);
  void acceptNext();

  std::shared_ptr<FlowRouter> router_;
  std::shared_ptr<ClientProcessResolver> resolver_;
  Options options_;
  asio::io_context acceptContext_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  bool stopped_ = false;             // accept thread only
  std::uint16_t listeningPort_ = 0;  // accept thread only

  // Connections report done on their own loops, possibly after the server is gone: they reach
  // the table through a weak reference.
  struct Handshakes {
    std::mutex lock;
    std::unordered_map<const ProxyConnection*, std::shared_ptr<ProxyConnection>> connections;
  };
  std::shared_ptr<Handshakes> handshakes_ = std::make_shared<Handshakes>();
  std::thread thread_;
  // Client attribution scans /proc; it runs here, off the accept thread and the loops. Shared
  // with the connections, which may outlive the server.
  std::shared_ptr<asio::io_context> attributionContext_ = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> attributionWork_;
  std::thread attributionThread_;
};

}  // namespace wirelark
