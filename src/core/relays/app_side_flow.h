#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace asio {
class io_context;
}

namespace wirelark {

// The client side of one TCP flow as every relay sees it, whatever produced it: a connection
// accepted by the loopback listener (SocketFlow) or a TCP connection of the packet tunnel.
//
// Contract:
// - Nothing is delivered before FlowRouter::open has returned; the relay's start() installs the
//   callbacks synchronously, before the creator lets the flow run.
// - Callbacks run on the flow's own executor; a relay that lives elsewhere hops to its own.
// - Delivered bytes count as unacknowledged until ackInbound covers them, and the flow takes in
//   no more client bytes meanwhile: acknowledging is how a relay carries the origin's pace back
//   to the client.
// - onClosed runs at most once, and never after abort() or finish(); both forget the callbacks
//   without calling them, and every later operation does nothing (send completes with 0).
// - Every operation may be called from any thread.
class AppSideFlow {
 public:
  struct Callbacks {
    // One chunk of client bytes, in order.
    std::function<void(std::string bytes)> onInbound;
    // The client finished sending; at most once.
    std::function<void()> onInboundEOF;
    // The flow can take more after a send that took fewer bytes than offered.
    std::function<void()> onWritable;
    // The flow failed or the client went away on its own.
    std::function<void()> onClosed;
  };
  // Called once with the number of leading bytes taken: all of them on success, possibly fewer
  // for flows with a bounded send buffer, 0 when the write failed or the flow is closed.
  using SendCompletion = std::function<void(std::int64_t taken)>;

  virtual ~AppSideFlow() = default;

  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual void send(std::string bytes, SendCompletion completion) = 0;
  // Counts below 1 are ignored.
  virtual void ackInbound(std::int64_t count) = 0;
  // Nothing more will be sent toward the client.
  virtual void closeWrite() = 0;
  // Tears the flow down at once.
  virtual void abort() = 0;
  // The relay's last call on a flow it is done with.
  virtual void finish() = 0;

  // The event loop the flow's callbacks run on, when it has one: the relay that serves the flow
  // lives on the same loop, so nothing of one flow needs a lock or a thread hop.
  virtual asio::io_context* loop() const { return nullptr; }

  // Whether every send is taken whole or not at all. A relay then hands its bytes over instead
  // of keeping a copy for a remainder that never comes.
  virtual bool takesWholeSends() const { return false; }

  // The kernel socket a relay on the flow's loop may splice bytes into directly, or -1: only
  // while nothing handed to send() is still on its way (spliced bytes must come after those)
  // and the flow is open for writing.
  virtual int spliceTarget() { return -1; }
  // Runs `ready` on the flow's loop once the splice target can take more bytes; with false when
  // the flow closed meanwhile.
  virtual void whenSpliceWritable(std::function<void(bool ready)> ready) { ready(false); }
};

}  // namespace wirelark
