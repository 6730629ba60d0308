/*
 * Connects an accepted client socket to a relay's callbacks and carries bytes both ways. Inbound:
 * resume() hands over the pre-read bytes, then readMore() waits for readability and onReadable()
 * reads into the loop's shared scratch buffer and delivers a copy. The next read waits until
 * ackInbound() has covered every delivered byte. Outbound: send() queues whole chunks that
 * writeNext() writes one at a time, answering each completion with its size, or 0 on failure. All
 * state is touched only on the socket's executor, and each public call hops there through a weak
 * pointer.
 */
#include "core/relays/socket_flow.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>

#include "core/relays/loop_scratch.h"

namespace wirelark {

SocketFlow::SocketFlow(asio::ip::tcp::socket socket, std::string preread)
    : SocketFlow(std::move(socket), std::move(preread), Options{}) {}

SocketFlow::SocketFlow(asio::ip::tcp::socket socket, std::string preread, Options options)
    : socket_(std::move(socket)),
      loop_(&static_cast<asio::io_context&>(socket_.get_executor().context())),
      options_(options),
      preread_(std::move(preread)) {
  // Non-blocking, so a read after a readiness wait returns would_block instead of stalling the
  // loop. Failures to set either option are ignored.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

SocketFlow::~SocketFlow() {
  std::error_code ignored;
  socket_.close(ignored);
}

template <typename F>
void SocketFlow::onLoop(F&& work) {
  // dispatch runs the work inline when already on the executor and queues it otherwise; the weak
  // pointer skips it once the flow is released.
  asio::dispatch(socket_.get_executor(),
                 [weak = weak_from_this(), work = std::forward<F>(work)]() mutable {
                   if (auto self = weak.lock()) work(*self);
                 });
}

asio::io_context* SocketFlow::loop() const { return loop_; }

void SocketFlow::setCallbacks(Callbacks callbacks) {
  // Installed by the relay's start() on this flow's loop, before resume().
  callbacks_ = std::move(callbacks);
}

void SocketFlow::resume() {
  onLoop([](SocketFlow& self) {
    if (self.closed_) return;
    if (!self.preread_.empty()) {
      // The string is cleared explicitly because a moved-from string's contents are unspecified,
      // and a second resume() must not deliver it again.
      std::string bytes = std::move(self.preread_);
      self.preread_.clear();
      self.deliver(std::move(bytes));
      // The inbound callback may have closed the flow.
      if (self.closed_) return;
    }
    self.readMore();
  });
}

void SocketFlow::deliver(std::string bytes) {
  // For example, delivering 100 bytes and acknowledging 60 leaves 40, so no read starts;
  // acknowledging 40 more brings it to 0 and readMore() proceeds.
  unacked_ += static_cast<std::int64_t>(bytes.size());
  if (callbacks_.onInbound) callbacks_.onInbound(std::move(bytes));
}

// reading_ keeps a second readiness wait from being armed while one is pending.
bool SocketFlow::mayRead() const { return !closed_ && !reading_ && !receivedEOF_ && unacked_ == 0; }

void SocketFlow::readMore() {
  if (!mayRead()) return;
  reading_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [weak = weak_from_this()](const std::error_code& error) {
                       if (auto self = weak.lock()) self->onReadable(error);
                     });
}

void SocketFlow::onReadable(const std::error_code& waitError) {
  // Cleared first so the readMore() calls below can arm the next wait.
  reading_ = false;
  if (closed_) return;
  if (waitError) {
    close(true);
    return;
  }
  std::error_code error;
  auto& scratch = asio::use_service<LoopScratch>(*loop_);
  std::size_t got = socket_.read_some(
      asio::buffer(scratch.data(), std::min(options_.readLimit, LoopScratch::capacity)), error);
  // Readiness can be spurious; the flow simply waits again.
  if (error == asio::error::would_block || error == asio::error::try_again) {
    readMore();
    return;
  }
  // Bytes read together with end-of-file reach the consumer before onInboundEOF.
  if (got > 0) {
    deliver(std::string(scratch.data(), got));
    if (closed_) return;
  }
  if (error == asio::error::eof) {
    // No further reads are armed, but the flow stays open for sending.
    receivedEOF_ = true;
    if (callbacks_.onInboundEOF) callbacks_.onInboundEOF();
    return;
  }
  if (error) {
    close(true);
    return;
  }
  readMore();
}

void SocketFlow::ackInbound(std::int64_t count) {
  if (count < 1) return;
  onLoop([count](SocketFlow& self) {
    // Clamped at 0 so acknowledging more than was delivered cannot go negative.
    self.unacked_ = std::max<std::int64_t>(0, self.unacked_ - count);
    self.readMore();
  });
}

void SocketFlow::send(std::string bytes, SendCompletion completion) {
  auto work = [bytes = std::move(bytes), completion](SocketFlow& self) mutable {
    if (self.closed_) {
      // Posted rather than called, so the completion never runs inside the caller's send().
      asio::post(self.socket_.get_executor(), [completion] {
        if (completion) completion(0);
      });
      return;
    }
    self.sends_.push_back({std::move(bytes), std::move(completion)});
    self.writeNext();
  };
  // A flow already released still owes the completion its answer.
  auto executor = socket_.get_executor();
  asio::dispatch(executor,
                 [weak = weak_from_this(), work = std::move(work), completion, executor]() mutable {
                   if (auto self = weak.lock()) {
                     work(*self);
                   } else if (completion) {
                     asio::post(executor, [completion] { completion(0); });
                   }
                 });
}

void SocketFlow::writeNext() {
  // Only one write is in flight; the chunk stays at the front of sends_ so its buffer outlives
  // async_write.
  if (writing_ || closed_) return;
  if (sends_.empty()) {
    // The half-close waits until every queued send has gone out.
    if (closeWriteRequested_) {
      std::error_code ignored;
      socket_.shutdown(asio::socket_base::shutdown_send, ignored);
      closeWriteRequested_ = false;
    }
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(sends_.front().bytes),
                    [weak = weak_from_this()](const std::error_code& error, std::size_t) {
                      auto self = weak.lock();
                      if (!self) return;
                      self->writing_ = false;
                      if (self->sends_.empty()) return;  // closed meanwhile; answered there
                      PendingSend done = std::move(self->sends_.front());
                      self->sends_.pop_front();
                      if (done.completion) {
                        // A send either reports its full size or 0, never a partial count.
                        done.completion(error ? 0 : static_cast<std::int64_t>(done.bytes.size()));
                      }
                      self->writeNext();
                    });
}

int SocketFlow::spliceTarget() {
  assert(loop_->get_executor().running_in_this_thread());
  // Returns -1 whenever writing straight to the descriptor would overtake queued bytes or a
  // pending half-close.
  if (closed_ || writing_ || !sends_.empty() || closeWriteRequested_) return -1;
  return socket_.native_handle();
}

void SocketFlow::whenSpliceWritable(std::function<void(bool ready)> ready) {
  assert(loop_->get_executor().running_in_this_thread());
  if (closed_) {
    asio::post(socket_.get_executor(), [ready = std::move(ready)] { ready(false); });
    return;
  }
  socket_.async_wait(
      asio::socket_base::wait_write,
      [weak = weak_from_this(), ready = std::move(ready)](const std::error_code& error) {
        auto self = weak.lock();
        // Reports false if the flow was released or closed meanwhile, or if the wait failed, for
        // instance when it was cancelled by close.
        ready(self && !self->closed_ && !error);
      });
}

void SocketFlow::closeWrite() {
  onLoop([](SocketFlow& self) {
    if (self.closed_) return;
    self.closeWriteRequested_ = true;
    self.writeNext();
  });
}

void SocketFlow::abort() {
  onLoop([](SocketFlow& self) { self.close(false); });
}

void SocketFlow::finish() {
  onLoop([](SocketFlow& self) { self.close(false); });
}

void SocketFlow::close(bool notify) {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  // The write in flight still points into its bytes until its handler runs.
  if (writing_ && !sends_.empty()) inFlight_ = std::move(sends_.front().bytes);
  // Sends still queued are answered with 0, after this call returns.
  for (auto& pending : sends_) {
    if (pending.completion) {
      asio::post(socket_.get_executor(),
                 [completion = std::move(pending.completion)] { completion(0); });
    }
  }
  sends_.clear();
  // The callbacks are moved out so no later delivery or EOF reaches the relay, and onClosed runs
  // from this local copy.
  Callbacks callbacks = std::move(callbacks_);
  callbacks_ = {};
  // Only the read-error paths pass notify as true; abort() and finish() close without calling
  // back.
  if (notify && callbacks.onClosed) callbacks.onClosed();
}

}  // namespace wirelark
