/*
 * Owns the listening socket on an accept thread, plus a second thread that runs client lookups for
 * all connections. bind posts attempt, which opens, binds and listens, moving to the next port
 * while the address is taken, then calls onReady or onFailure. acceptNext gives each accepted
 * socket to one of the router's loops, wrapped in a ProxyConnection. Connections still reading
 * their head stay in the shared handshakes_ table until their done handler removes them. stop
 * closes the acceptor on its own thread, then cancels whatever connections remain.
 */
#include "core/front/proxy_server.h"

#include <asio/post.hpp>
#include <future>
#include <system_error>

#include "core/routing/flow_router.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& serverLog() {
  static const Log log(Log::engineSubsystem, "ProxyServer");
  return log;
}

std::uint16_t lastPortOf(std::uint16_t first, std::uint16_t steps) {
  // The sum is taken as unsigned, so it cannot wrap and is clamped: a first port of 65530 with 16
  // steps gives 65535.
  return static_cast<std::uint16_t>(std::min<unsigned>(first + steps, 65535));
}

}  // namespace

ProxyServer::Failure::Failure(std::uint16_t firstPort)
    : std::runtime_error("No free port in " + std::to_string(firstPort) + "..." +
                         std::to_string(lastPortOf(firstPort, 16)) + "."),
      firstPort_(firstPort) {}

ProxyServer::ProxyServer(std::shared_ptr<FlowRouter> router,
                         std::shared_ptr<ClientProcessResolver> resolver)
    : ProxyServer(std::move(router), std::move(resolver), Options{}) {}

ProxyServer::ProxyServer(std::shared_ptr<FlowRouter> router,
                         std::shared_ptr<ClientProcessResolver> resolver, Options options)
    : router_(std::move(router)),
      resolver_(std::move(resolver)),
      options_(options),
      work_(asio::make_work_guard(acceptContext_)),
      acceptor_(acceptContext_),
      retryTimer_(acceptContext_) {
  thread_ = std::thread([this] { runLoop(acceptContext_, "wl-accept"); });
  // The attribution context is held by shared pointer because every ProxyConnection keeps a copy.
  // Its work guard keeps the lookup thread running while no lookup is queued.
  attributionWork_.emplace(attributionContext_->get_executor());
  attributionThread_ =
      std::thread([context = attributionContext_] { runLoop(*context, "wl-attribution"); });
}

ProxyServer::~ProxyServer() {
  // stop() must come first, because it waits for a handler posted to the accept loop, which runs
  // only while that loop is alive. The lookup thread is ended last.
  stop();
  work_.reset();
  acceptContext_.stop();
  if (thread_.joinable()) thread_.join();
  attributionWork_.reset();
  attributionContext_->stop();
  if (attributionThread_.joinable()) attributionThread_.join();
}

void ProxyServer::bind(std::uint16_t port, bool allowRemote) {
  // A socket the kernel refuses outright (descriptor limit, no IPv4) is the caller's error now.
  asio::ip::tcp::acceptor probe(acceptContext_);
  probe.open(asio::ip::tcp::v4());
  probe.close();
  // Everything from here runs on the accept thread, which owns acceptor_ and stopped_. A new bind
  // clears an earlier stop.
  asio::post(acceptContext_, [this, port, allowRemote] {
    stopped_ = false;
    attempt(port, allowRemote);
  });
}

void ProxyServer::attempt(std::uint16_t port, bool allowRemote) {
  if (stopped_) return;
  std::error_code error;
  // Any previous acceptor is closed first, so binding again moves the listener to the new port.
  if (acceptor_.is_open()) acceptor_.close(error);
  auto address = allowRemote ? asio::ip::address(asio::ip::address_v4::any())
                             : asio::ip::address(asio::ip::address_v4::loopback());
  acceptor_.open(asio::ip::tcp::v4(), error);
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind({address, port}, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  // address_in_use at any step moves on to the next port; any other error ends the attempt through
  // onFailure.
  if (error == asio::error::address_in_use) {
    stepPast(port, allowRemote);
    return;
  }
  if (error) {
    serverLog().error("listener " + error.message());
    if (onFailure) onFailure(std::system_error(error));
    return;
  }
  // The port is read back because a requested port of 0 lets the kernel choose. If the read fails,
  // the requested port stands.
  listeningPort_ = acceptor_.local_endpoint(error).port();
  if (error) listeningPort_ = port;
  serverLog().info("proxy listening on 127.0.0.1:" + std::to_string(listeningPort_));
  DiagLog::log("proxy", [&] { return "listening on " + std::to_string(listeningPort_); });
  if (onReady) onReady(listeningPort_);
  acceptNext();
}

void ProxyServer::stepPast(std::uint16_t taken, bool allowRemote) {
  std::error_code ignored;
  acceptor_.close(ignored);
  unsigned next = static_cast<unsigned>(taken) + 1;
  // The range is set by firstPort, not by the port being tried. With firstPort 8080 and portSteps
  // 16, ports 8080 through 8096 are tried before failing. A firstPort of 0 fails at the first
  // taken port.
  if (firstPort == 0 || next > 65535 ||
      next > static_cast<unsigned>(firstPort) + options_.portSteps) {
    Failure failure(firstPort);
    serverLog().error(failure.what());
    if (onFailure) onFailure(failure);
    return;
  }
  serverLog().info("port " + std::to_string(taken) + " is taken; trying " + std::to_string(next));
  attempt(static_cast<std::uint16_t>(next), allowRemote);
}

void ProxyServer::acceptNext() {
  if (stopped_ || !acceptor_.is_open()) return;
  // The accepted socket is created on one of the router's loops, so the connection and the flow it
  // hands over live there rather than on the accept thread.
  asio::io_context& loop = router_->loops().next();
  acceptor_.async_accept(loop, [this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || stopped_) return;
    if (error) {
      // Out of descriptors and the like: try again shortly rather than spin.
      serverLog().error("accept failed: " + error.message());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](const std::error_code& timerError) {
        // A timer cancelled by stop does not resume accepting.
        if (!timerError) acceptNext();
      });
      return;
    }
    auto connection = std::make_shared<ProxyConnection>(
        std::move(socket), router_, resolver_, attributionContext_, listeningPort_,
        [table = std::weak_ptr<Handshakes>(handshakes_)](ProxyConnection& done) {
          if (auto handshakes = table.lock()) {
            std::lock_guard guard(handshakes->lock);
            handshakes->connections.erase(&done);
          }
        },
        options_.connection);
    {
      std::lock_guard guard(handshakes_->lock);
      // The connection is registered before start, so a connection that finishes quickly on
      // another loop is already in the table to be erased rather than left in it afterwards.
      handshakes_->connections[connection.get()] = connection;
    }
    connection->start();
    acceptNext();
  });
}

void ProxyServer::stop() {
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(acceptContext_, [this, &closed] {
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    closed.set_value();
  });
  // The wait is skipped once the accept loop has stopped, because the posted handler would never
  // run.
  if (!acceptContext_.stopped()) done.wait();
  std::unordered_map<const ProxyConnection*, std::shared_ptr<ProxyConnection>> taken;
  {
    std::lock_guard guard(handshakes_->lock);
    // The table is swapped out under the lock and the connections are cancelled outside it; each
    // cancel only posts a close to the connection's own loop.
    taken.swap(handshakes_->connections);
  }
  for (auto& [key, connection] : taken) connection->cancel();
}

std::size_t ProxyServer::pendingConnections() const {
  std::lock_guard guard(handshakes_->lock);
  // This counts connections that have been accepted but not yet handed over or closed.
  return handshakes_->connections.size();
}

}  // namespace wirelark
