#include "core/tunnel/tcp_flow.h"

#include <arpa/inet.h>

#include <asio/post.hpp>
#include <utility>

namespace wirelark {

TCPFlow::TCPFlow(netstack::clwip_tcp_conn* conn, std::weak_ptr<asio::io_context> queue)
    : sourceAddress_(ntohl(conn->src_ip)),
      sourcePort_(conn->src_port),
      destinationAddress_(ntohl(conn->dst_ip)),
      destinationPort_(conn->dst_port),
      queue_(std::move(queue)),
      conn_(conn) {}

TCPFlow::~TCPFlow() = default;

template <typename F>
void TCPFlow::onQueue(F&& work) {
  // Once the bridge is gone nothing would run the task: it is dropped.
  auto queue = queue_.lock();
  if (!queue) return;
  asio::post(*queue,
             [self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(*self); });
}

void TCPFlow::setCallbacks(Callbacks callbacks) {
  // Installed synchronously by the relay's start, on the queue, before anything is delivered
  // (the router opens tunnel flows on the queue, inside the accept).
  callbacks_ = std::move(callbacks);
}

void TCPFlow::send(std::string bytes, SendCompletion completion) {
  onQueue([bytes = std::move(bytes), completion = std::move(completion)](TCPFlow& self) {
    std::size_t taken = 0;
    if (!self.released_ && self.conn_ != nullptr) {
      taken = netstack::clwip_tcp_write(self.conn_, bytes.data(), bytes.size());
    }
    if (completion) completion(static_cast<std::int64_t>(taken));
  });
}

void TCPFlow::ackInbound(std::int64_t count) {
  if (count < 1) return;
  onQueue([count](TCPFlow& self) {
    if (self.released_ || self.conn_ == nullptr) return;
    self.unacknowledged_ -= std::min(count, self.unacknowledged_);
    netstack::clwip_tcp_recved(self.conn_, static_cast<std::size_t>(count));
  });
}

void TCPFlow::closeWrite() {
  onQueue([](TCPFlow& self) {
    if (self.released_ || self.conn_ == nullptr) return;
    netstack::clwip_tcp_shutdown_write(self.conn_);
  });
}

void TCPFlow::abort() {
  onQueue([](TCPFlow& self) {
    if (self.released_ || self.conn_ == nullptr) return;
    netstack::clwip_tcp_abort(self.conn_);
    self.releaseLocked();
  });
}

void TCPFlow::finish() { forceRelease(); }

void TCPFlow::forceRelease() {
  onQueue([](TCPFlow& self) { self.releaseLocked(); });
}

void TCPFlow::releaseLocked() {
  if (released_) return;
  released_ = true;
  if (conn_ != nullptr) {
    // Bytes the consumer never acknowledged would turn the close into a reset; it is done with
    // them, so they count as taken and the application gets a clean FIN.
    if (unacknowledged_ > 0) {
      netstack::clwip_tcp_recved(conn_, static_cast<std::size_t>(unacknowledged_));
      unacknowledged_ = 0;
    }
    netstack::clwip_tcp_release(conn_);
    conn_ = nullptr;
  }
  if (onReleased) onReleased();
  callbacks_ = Callbacks{};
  onReleased = nullptr;
}

void TCPFlow::stackInbound(std::string bytes) {
  if (released_) return;
  unacknowledged_ += static_cast<std::int64_t>(bytes.size());
  if (callbacks_.onInbound) callbacks_.onInbound(std::move(bytes));
}

void TCPFlow::stackInboundEOF() {
  if (released_ || eofDelivered_) return;
  eofDelivered_ = true;
  if (callbacks_.onInboundEOF) callbacks_.onInboundEOF();
}

void TCPFlow::stackWritable() {
  if (released_) return;
  if (callbacks_.onWritable) callbacks_.onWritable();
}

void TCPFlow::stackClosed() {
  if (released_) return;
  // Taken out first: the consumer may call back into the flow, and onClosed runs at most once.
  auto onClosed = std::move(callbacks_.onClosed);
  callbacks_.onClosed = nullptr;
  if (onClosed) onClosed();
  releaseLocked();
}

}  // namespace wirelark
