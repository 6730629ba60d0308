#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/relays/app_side_flow.h"
#include "core/tap/throttle.h"

namespace wirelark {

// What a relay has on its way to the client: chunks in order, sent one at a time, each kept until
// the flow says how much of it it took. `bytes()` is the relay's window towards the client: the
// relay reads its origin only while it stays under the relay's bound.
//
// With a download pacer every chunk passes the pacer as it is queued, not as the one before it
// leaves: the one-way delay is added to each chunk once instead of adding up along a body. A chunk
// waiting in the pacer still counts in `bytes()`, so a throttled flow holds a bounded window too.
//
// Loop-confined, owned by its relay; the relay does the sending (its completion holds the relay
// weakly) and decides when the client's side is done.
class AppOutbox {
 public:
  // Runs when a paced chunk has been released into the queue (inside `push` when it is due at
  // once, else later from the loop): the relay sends it.
  using Released = std::function<void()>;

  AppOutbox() = default;
  AppOutbox(const AppOutbox&) = delete;
  AppOutbox& operator=(const AppOutbox&) = delete;

  // Paces every later chunk (none: chunks are queued at once).
  void setPacer(std::unique_ptr<Throttle> pacer, Released released);

  // Queues `bytes` behind everything queued before. With `joinSmall`, a small piece is appended to
  // the last queued chunk (up to `joinLimit` bytes) unless that chunk is already being sent: the
  // head, a short body and the end of one message then go out as one send.
  void push(std::string bytes, bool joinSmall = false);

  // Bytes queued, waiting in the pacer, or sent and not yet taken.
  std::size_t bytes() const { return bytes_; }
  // Nothing queued here (paced chunks may still arrive: see `pacing()`).
  bool empty() const { return queue_.empty(); }
  // Paced chunks still waiting for their release.
  bool pacing() const { return pacer_ && pacer_->waitingChunks() > 0; }
  bool sending() const { return sending_; }

  // Hands the front chunk to `flow` (the whole queue joined first with `joinQueued`) and marks it
  // in flight; `done` gets the flow's answer and must call `sent` on the loop.
  void sendFront(AppSideFlow& flow, bool joinQueued,
                 std::function<void(std::size_t size, std::int64_t sent)> done);
  // The flow took `sent` of the `size` bytes of the chunk in flight. When it took some, the relay
  // sends on (`sendNext`); when it failed for good, the relay ends (`fail`); when it took nothing
  // for now, the flow's close or writable decides.
  template <typename SendNext, typename Fail>
  void sent(const AppSideFlow& flow, std::size_t size, std::int64_t sent, SendNext&& sendNext,
            Fail&& fail) {
    switch (taken(flow, size, sent)) {
      case Taken::some:
        sendNext();
        return;
      case Taken::none:
        return;
      case Taken::failed:
        fail();
        return;
    }
  }

  // Drops everything, paced chunks too: they belong to the relay that is going away.
  void clear();

  static constexpr std::size_t joinLimit = 16384;

 private:
  enum class Taken {
    // Some or all of it: the next chunk may go.
    some,
    // Nothing for now: the flow says when it is writable again.
    none,
    // A flow that takes sends whole answered with nothing: it failed for good.
    failed,
  };
  Taken taken(const AppSideFlow& flow, std::size_t size, std::int64_t sent);

  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  bool sending_ = false;
  std::unique_ptr<Throttle> pacer_;
  Released released_;
};

}  // namespace wirelark
