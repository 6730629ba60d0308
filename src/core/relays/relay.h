// Room relays/: moving a flow's bytes. The relay contract, the plain TCP relay, the client side
// of a flow (socket flow, splice, outbox), the event loops and the local HTTP responder.
#pragma once

namespace wirelark {

// Anything the flow router runs for one flow and keeps in its relay table until the relay reports
// itself done through the completion it was built with (exactly once).
class Relay {
 public:
  virtual ~Relay() = default;
  // Called once, by the router, after the relay is in the table and outside the router's lock.
  // Installs the flow's callbacks and starts the work.
  virtual void start() = 0;
  // Callable from any thread, any number of times: only schedules the relay's end on its own
  // executor. Ending releases the flow and the origin side and calls the completion once.
  virtual void cancel() = 0;
};

}  // namespace wirelark
