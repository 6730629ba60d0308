#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/relays/app_side_flow.h"
#include "netstack/clwip.h"
#include "netstack/lwip_stack.h"

namespace wirelark {

// The client side of one TCP connection that an application opened through the tunnel and the
// user-space stack accepted: the same seam the loopback listener's sockets offer, so the router
// and its relays drive it unchanged.
//
// Back-pressure both ways, as a socket has it: a send takes only what the stack's send buffer has
// room for (the relay keeps the rest until onWritable), and received bytes stay unacknowledged to
// the application, its window closed, until the consumer acknowledges them.
//
// All state lives on the stack bridge's queue; every operation hops there first (also from the
// queue itself), and callbacks and completions run there.
class TCPFlow final : public AppSideFlow,
                      public netstack::LwIPStack::Flow,
                      public std::enable_shared_from_this<TCPFlow> {
 public:
  // `conn` is the record the bridge just accepted; `queue` the bridge's queue. The flow does not
  // keep the queue alive: the tasks waiting in it hold their flows, so a flow owning the queue
  // would keep both alive for good once the bridge is gone.
  TCPFlow(netstack::clwip_tcp_conn* conn, std::weak_ptr<asio::io_context> queue);
  ~TCPFlow() override;

  // Host order, converted from the record once.
  std::uint32_t sourceAddress() const { return sourceAddress_; }
  std::uint16_t sourcePort() const { return sourcePort_; }
  std::uint32_t destinationAddress() const { return destinationAddress_; }
  std::uint16_t destinationPort() const { return destinationPort_; }

  // AppSideFlow
  void setCallbacks(Callbacks callbacks) override;
  void send(std::string bytes, SendCompletion completion) override;
  void ackInbound(std::int64_t count) override;
  // Shuts only our sending side: the application's remaining data still arrives.
  void closeWrite() override;
  // Resets the connection and releases the flow.
  void abort() override;
  // Confirms whatever was delivered but not acknowledged (nobody will), closes the connection
  // with a FIN when it is still open, and releases the flow.
  void finish() override;

  // Releases the flow on the queue, as finish() does.
  void forceRelease();

  // LwIPStack::Flow (on the queue, from the stack's callbacks)
  void stackInbound(std::string bytes) override;
  void stackInboundEOF() override;
  void stackWritable() override;
  void stackClosed() override;

 private:
  template <typename F>
  void onQueue(F&& work);
  void releaseLocked();

  const std::uint32_t sourceAddress_;
  const std::uint16_t sourcePort_;
  const std::uint32_t destinationAddress_;
  const std::uint16_t destinationPort_;
  std::weak_ptr<asio::io_context> queue_;
  netstack::clwip_tcp_conn* conn_;
  Callbacks callbacks_;
  bool released_ = false;
  bool eofDelivered_ = false;
  // Delivered to the consumer and not yet acknowledged by it.
  std::int64_t unacknowledged_ = 0;
};

}  // namespace wirelark
