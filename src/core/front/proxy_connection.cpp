/*
 * Drives one accepted listener connection until its first request head is decided. start arms a
 * head deadline, launches the client lookup and begins reading. handleRead grows buffer_ until
 * ProxyHandshake::parse gives a verdict, and then handOver, servePortal, sendAndClose or close
 * ends this object's part. Flags shared by the callbacks keep the order: settled_ stops reading
 * and the head deadline, attributed_ with afterAttribution_ lets a hand-over wait for the lookup,
 * and finished_ lets reportDone call onDone_ only once.
 */
#include "core/front/proxy_connection.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/attribution/client_process_resolver.h"
#include "core/http1/proxy_handshake.h"
#include "core/relays/socket_flow.h"
#include "core/routing/flow_destination.h"
#include "core/routing/flow_router.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& connectionLog() {
  static const Log log(Log::engineSubsystem, "ProxyConnection");
  return log;
}

}  // namespace

ProxyConnection::ProxyConnection(asio::ip::tcp::socket socket, std::shared_ptr<FlowRouter> router,
                                 std::shared_ptr<ClientProcessResolver> resolver,
                                 std::shared_ptr<asio::io_context> attribution,
                                 std::uint16_t proxyPort, DoneHandler onDone, Options options)
    : socket_(std::move(socket)),
      router_(std::move(router)),
      resolver_(std::move(resolver)),
      attribution_(std::move(attribution)),
      proxyPort_(proxyPort),
      onDone_(std::move(onDone)),
      options_(options),
      headTimer_(socket_.get_executor()),
      attributionTimer_(socket_.get_executor()) {}

void ProxyConnection::start() {
  // The strong self keeps the object alive through setup. The timer is armed before attribute(),
  // so a lookup that runs inline (with no attribution context) also counts against the head
  // deadline.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    // handleRead calls read_some right after a readiness wait, so the socket must not block. A
    // failure to switch is ignored.
    self->socket_.non_blocking(true, ignored);
    self->headTimer_.expires_after(self->options_.headTimeout);
    self->headTimer_.async_wait([weak = self->weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      // A cancelled wait carries an error and does nothing. settled_ means a verdict already came
      // in, so a late expiry cannot close a connection that has been handed over.
      if (!self || error || self->settled_) return;
      DiagLog::log("proxy", "rejected: no complete request head in time");
      self->close();
    });
    self->attribute();
    self->readHead();
  });
}

void ProxyConnection::attribute() {
  std::error_code error;
  auto remote = socket_.remote_endpoint(error);
  // The local endpoint is read only when the remote one succeeded, so error holds whichever call
  // failed.
  auto local = error ? asio::ip::tcp::endpoint() : socket_.local_endpoint(error);
  // Clients on other hosts are never attributed.
  if (!resolver_ || error || !remote.address().is_loopback()) {
    attributed_ = true;
    return;
  }
  // The ports are captured by value and the resolver by shared pointer, so the lookup can run on
  // another thread even after this connection is gone.
  auto lookup = [resolver = resolver_, clientPort = remote.port(), proxyPort = local.port()] {
    return resolver->app(clientPort, proxyPort);
  };
  if (!attribution_) {
    clientApp_ = lookup();
    attributed_ = true;
    return;
  }
  // The lookup runs on the attribution context, and its result is posted back to the socket's
  // executor, so clientApp_ and the flags are touched only on the connection's loop. The expired
  // check skips lookups for connections already gone. The attributed_ check drops a result that
  // arrives after the wait timed out or the hand-over went ahead.
  asio::post(*attribution_, [weak = weak_from_this(), lookup, executor = socket_.get_executor()] {
    if (weak.expired()) return;
    auto app = lookup();
    asio::post(executor, [weak, app = std::move(app)]() mutable {
      auto self = weak.lock();
      if (!self || self->attributed_) return;
      self->clientApp_ = std::move(app);
      self->attributionSettled();
    });
  });
}

void ProxyConnection::attributionSettled() {
  attributed_ = true;
  attributionTimer_.cancel();
  // Moving the continuation out clears it, so when both the lookup result and the wait timer
  // settle, the parked hand-over runs only once.
  if (auto next = std::move(afterAttribution_)) next();
}

void ProxyConnection::cancel() {
  // The close is posted rather than run here, because stop() calls this from another thread and
  // close must run on the connection's loop.
  asio::post(socket_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close();
  });
}

void ProxyConnection::readHead() {
  // reading_ keeps at most one readiness wait pending, and finished_ stops reads once the socket
  // has been handed over or closed.
  if (reading_ || finished_) return;
  reading_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [weak = weak_from_this()](const std::error_code& error) {
                       if (auto self = weak.lock()) self->handleRead(error);
                     });
}

void ProxyConnection::handleRead(const std::error_code& waitError) {
  reading_ = false;
  if (settled_) return;
  if (waitError) {
    close();
    return;
  }
  std::error_code error;
  std::size_t available = socket_.available(error);
  std::size_t got = 0;
  if (!error) {
    std::size_t before = buffer_.size();
    // The read takes what the kernel reports waiting, between 1 and readLimit bytes. The minimum
    // of 1 lets a readiness wait with nothing available still show eof. For example, 20000 bytes
    // waiting with readLimit 8192 takes 8192, and the next wait picks up the rest. The buffer is
    // then trimmed to what was actually read.
    buffer_.resize(before + std::clamp<std::size_t>(available, 1, options_.readLimit));
    got = socket_.read_some(asio::buffer(buffer_.data() + before, buffer_.size() - before), error);
    buffer_.resize(before + got);
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    readHead();
    return;
  }
  bool ended = error == asio::error::eof;
  // Eof with bytes already buffered still goes to the parser, so a head followed by a half-close
  // can be decided. Eof on an empty buffer, or any other error, closes.
  if ((error && !ended) || (ended && buffer_.empty())) {
    close();
    return;
  }
  // The whole buffer is parsed from its start on every read.
  auto outcome = ProxyHandshake::parse(buffer_, proxyPort_);
  if (std::holds_alternative<ProxyHandshake::NeedMoreData>(outcome)) {
    if (ended) {
      close();
    } else {
      readHead();
    }
    return;
  }
  // From here no further read starts, and the head timer can no longer close the connection.
  settled_ = true;
  headTimer_.cancel();
  if (auto* connect = std::get_if<ProxyHandshake::Connect>(&outcome)) {
    auto host = connect->host;
    auto port = connect->port;
    auto leftover = std::move(connect->leftover);
    // For CONNECT, the established reply is written before the hand-over. Any bytes the client
    // sent after its head travel to the flow as preread.
    asio::async_write(socket_, asio::buffer(ProxyHandshake::connectEstablished),
                      [weak = weak_from_this(), host, port, leftover = std::move(leftover)](
                          const std::error_code& error, std::size_t) mutable {
                        auto self = weak.lock();
                        if (!self || self->finished_) return;
                        if (error) {
                          self->close();
                          return;
                        }
                        self->handOver(host, port, false, std::move(leftover));
                      });
  } else if (auto* forward = std::get_if<ProxyHandshake::Forward>(&outcome)) {
    // For plain HTTP, the head and then the leftover bytes reach the flow as preread.
    handOver(forward->host, forward->port, true, forward->head + forward->leftover);
  } else if (std::holds_alternative<ProxyHandshake::Portal>(outcome)) {
    servePortal();
  } else if (auto* reject = std::get_if<ProxyHandshake::Reject>(&outcome)) {
    connectionLog().info("rejected connection: " + reject->reason);
    DiagLog::log("proxy", [&] { return "rejected: " + reject->reason; });
    if (reject->response.empty()) {
      close();
    } else {
      // A reject with a response writes it before closing; a reject with none closes at once.
      sendAndClose(std::move(reject->response));
    }
  }
}

void ProxyConnection::sendAndClose(std::string bytes) {
  // The shared pointer captured by the handler keeps the bytes alive until the write completes.
  // The write's outcome is ignored because the connection closes either way.
  auto owned = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(socket_, asio::buffer(*owned),
                    [weak = weak_from_this(), owned](const std::error_code&, std::size_t) {
                      if (auto self = weak.lock()) self->close();
                    });
}

void ProxyConnection::handOver(const std::string& host, std::uint16_t port, bool isPlainHTTP,
                               std::string preread) {
  if (finished_) return;
  if (port == 0) {
    close();
    return;
  }
  // When the head is ready but the lookup is not, the hand-over is parked in afterAttribution_ and
  // the wait is armed. Whichever comes first, the lookup result or the timer, runs it through
  // attributionSettled. An attributionWait of zero skips the wait entirely.
  if (!attributed_ && options_.attributionWait.count() > 0) {
    afterAttribution_ = [this, host, port, isPlainHTTP, preread = std::move(preread)]() mutable {
      handOver(host, port, isPlainHTTP, std::move(preread));
    };
    attributionTimer_.expires_after(options_.attributionWait);
    attributionTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (!self || error || self->attributed_) return;
      DiagLog::log("proxy", "client not attributed in time; going on without it");
      self->attributionSettled();
    });
    return;
  }
  // Setting this drops any lookup result that arrives later.
  attributed_ = true;
  FlowDestination destination;
  destination.host = host;
  destination.port = port;
  destination.displayHost = host;
  destination.clientAddress = describeRemote();
  destination.clientApp = clientApp_;
  destination.isPlainHTTP = isPlainHTTP;
  destination.diagnostic = "via proxy";
  // The socket and preread move into the flow, which leaves this object's socket empty. That is
  // why describeRemote is called above, while the socket is still held here.
  auto flow = std::make_shared<SocketFlow>(std::move(socket_), std::move(preread));
  router_->open(flow, std::move(destination));
  flow->resume();
  // There is no close here: the socket now belongs to the flow.
  reportDone();
}

void ProxyConnection::servePortal() {
  // The router's CA is preferred; otherwise one is loaded or created. A failure there closes the
  // connection instead of escaping the handler.
  std::optional<RootCA> ca = router_->rootCA();
  if (!ca) {
    try {
      ca = RootCA::loadOrCreate();
    } catch (const std::exception&) {
    }
  }
  if (!ca) {
    close();
    return;
  }
  // The whole buffer goes to the flow, so the portal sees the request head itself.
  auto flow = std::make_shared<SocketFlow>(std::move(socket_), std::move(buffer_));
  router_->servePortal(flow, *ca);
  flow->resume();
  reportDone();
}

void ProxyConnection::close() {
  // After a hand-over, finished_ is set, so a later cancel() has no effect.
  if (finished_) return;
  settled_ = true;
  headTimer_.cancel();
  attributionTimer_.cancel();
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  reportDone();
}

void ProxyConnection::reportDone() {
  if (finished_) return;
  finished_ = true;
  headTimer_.cancel();
  auto keepAlive = shared_from_this();
  // keepAlive holds the object while onDone_ runs, because the server's handler erases its own
  // shared pointer to this connection. Moving onDone_ out makes it run only once.
  if (auto done = std::move(onDone_)) done(*this);
}

std::string ProxyConnection::describeRemote() {
  std::error_code error;
  auto remote = socket_.remote_endpoint(error);
  // A peer whose address cannot be read is shown as "-".
  if (error) return "-";
  return remote.address().to_string();
}

}  // namespace wirelark
