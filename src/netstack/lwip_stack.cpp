/*
 * Runs a TCP/IP stack behind a one-thread asio queue: the constructor starts a thread that keeps
 * running the io_context, and start, stop and receive only post work there, so every call into the
 * clwip glue and every use of running_ and liveFlows_ happens on that thread. Packets from the
 * tunnel enter through receive and clwip_input. The glue calls the static callbacks back, which
 * hand outbound bytes to emit_ and connection events to the Flow stored in each connection's host
 * pointer. liveFlows_ keeps a shared_ptr to each accepted flow until its onReleased erases it, so
 * that raw host pointer stays valid meanwhile.
 */
#include "netstack/lwip_stack.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <exception>
#include <future>

namespace wirelark::netstack {

// Delegates with default Options: a 50 ms tick and the thread name "proxy.lwip".
LwIPStack::LwIPStack(Emit emit) : LwIPStack(std::move(emit), Options{}) {}

LwIPStack::LwIPStack(Emit emit, Options options)
    : emit_(std::move(emit)),
      options_(std::move(options)),
      queue_(std::make_shared<asio::io_context>(1)),
      work_(queue_->get_executor()),
      timer_(*queue_) {
  glue_.options = options_.stack;
  // Linux thread names hold 16 bytes including the terminator, so the first 15 characters are
  // kept; "proxy.lwip" is 10 and passes unchanged.
  thread_ = std::thread([queue = queue_, name = options_.threadName.substr(0, 15), this] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    // run() returns when a handler throws, and the loop calls it again, so one failing task is
    // logged and the queue goes on; only stop() makes stopped() true and ends the thread.
    while (!queue->stopped()) {
      try {
        queue->run();
      } catch (const std::exception& error) {
        log_.error(std::string("handler threw: ") + error.what());
      } catch (...) {
        log_.error("handler threw");
      }
    }
  });
}

LwIPStack::~LwIPStack() {
  // Tears the glue down on the queue's own thread and waits for it, before the queue is stopped
  // below.
  runSync([this] { stopLocked(); });
  // Without the work guard, and with the queue stopped, run() returns and stopped() is true, so
  // the thread's loop ends and join returns.
  work_.reset();
  queue_->stop();
  if (thread_.joinable()) thread_.join();
  // Flows that outlive the bridge only post to a queue that never runs again.
}

void LwIPStack::start() {
  // Posted rather than run inline, so the caller's thread never touches the glue.
  asio::post(*queue_, [this] { startLocked(); });
}

void LwIPStack::stop() {
  asio::post(*queue_, [this] { stopLocked(); });
}

void LwIPStack::receive(std::string packet) {
  // The packet is moved into the task; running_ is read when the task runs, so packets posted
  // before a stop are dropped.
  asio::post(*queue_, [this, packet = std::move(packet)] {
    if (!running_) return;
    clwip_input(glue_, reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  });
}

void LwIPStack::runSync(const std::function<void()>& work) {
  // On the queue's own thread, posting and then waiting would block forever on a task only this
  // thread can run, so the work runs inline.
  if (onQueue()) {
    work();
    return;
  }
  std::promise<void> done;
  // The reference captures rely on this frame blocking on the future until the task has run.
  asio::post(*queue_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

std::size_t LwIPStack::liveFlowCount() {
  std::size_t count = 0;
  runSync([&] { count = liveFlows_.size(); });
  return count;
}

bool LwIPStack::running() {
  bool result = false;
  runSync([&] { result = running_; });
  return result;
}

void LwIPStack::startLocked() {
  if (running_) return;
  clwip_callbacks callbacks;
  // ctx is how the static callbacks find this bridge again.
  callbacks.ctx = this;
  callbacks.output = onOutput;
  callbacks.accept = onAcceptConn;
  callbacks.recv = onRecv;
  callbacks.sent = onSent;
  callbacks.err = onErr;
  clwip_init(glue_, callbacks);
  running_ = true;
  // Armed after running_ is set, because the timer's handler returns as soon as running_ is false.
  armTimer();
  log_.info("lwIP stack started");
}

// Each expiry re-arms from its handler, so ticks are spaced the tick plus the handler's time
// apart; a cancelled wait (error set) or a stopped stack ends the chain.
void LwIPStack::armTimer() {
  timer_.expires_after(options_.tick);
  timer_.async_wait([this](const std::error_code& error) {
    if (error || !running_) return;
    clwip_check_timeouts(glue_);
    armTimer();
  });
}

void LwIPStack::stopLocked() {
  if (!running_) return;
  timer_.cancel();
  // Every connection is reset and the stack dropped first; the flows learn it afterwards, each
  // in a task of its own, and then free their records.
  auto flows = std::move(liveFlows_);
  // A moved-from map is valid but unspecified, so it is cleared to be surely empty.
  liveFlows_.clear();
  clwip_deinit(glue_);
  for (auto& [key, flow] : flows) {
    // Each task holds its own shared_ptr, keeping the flow alive until stackClosed has run even
    // though liveFlows_ no longer does; if the flow then runs onReleased, the erase finds no key
    // and does nothing.
    asio::post(*queue_, [live = flow] { live->stackClosed(); });
  }
  running_ = false;
  log_.info("lwIP stack stopped");
}

LwIPStack::Flow* LwIPStack::flowOf(clwip_tcp_conn* conn) {
  // conn->host is set to the flow's raw pointer at accept; a null conn gives null, and each
  // callback then does nothing.
  return conn == nullptr ? nullptr : static_cast<Flow*>(conn->host);
}

void LwIPStack::onOutput(void* ctx, const std::uint8_t* bytes, std::size_t length) noexcept {
  auto* self = static_cast<LwIPStack*>(ctx);
  if (self == nullptr || bytes == nullptr || !self->emit_) return;
  try {
    // Copied into a string so emit_ may keep the bytes past this callback.
    self->emit_(std::string(reinterpret_cast<const char*>(bytes), length));
  } catch (...) {
    // A packet that cannot be handed on is lost like any other; TCP sends it again.
  }
}

void LwIPStack::onAcceptConn(void* ctx, clwip_tcp_conn* conn) noexcept {
  auto* self = static_cast<LwIPStack*>(ctx);
  if (self == nullptr || conn == nullptr) return;
  // The callbacks are noexcept, so an exception leaving one would call std::terminate; it is
  // logged instead.
  try {
    std::shared_ptr<Flow> flow = self->makeFlow_ ? self->makeFlow_(conn) : nullptr;
    // With no factory, or a null flow, the connection is aborted and the glue's record released.
    if (!flow) {
      clwip_tcp_abort(conn);
      clwip_tcp_release(conn);
      return;
    }
    // host is set before the flow is stored or handed on, so callbacks that follow can find it.
    conn->host = flow.get();
    Flow* key = flow.get();
    self->liveFlows_.emplace(key, flow);
    // Erasing drops the bridge's reference to the flow.
    flow->onReleased = [self, key] { self->liveFlows_.erase(key); };
    if (self->onAccept_) self->onAccept_(std::move(flow));
  } catch (const std::exception& error) {
    self->log_.error(std::string("accepting a connection failed: ") + error.what());
  } catch (...) {
    self->log_.error("accepting a connection failed");
  }
}

void LwIPStack::onRecv(void* ctx, clwip_tcp_conn* conn, const std::uint8_t* bytes,
                       std::size_t length) noexcept {
  Flow* flow = flowOf(conn);
  if (ctx == nullptr || flow == nullptr) return;
  try {
    // Null or empty data is treated as the end of the peer's stream.
    if (bytes != nullptr && length > 0) {
      flow->stackInbound(std::string(reinterpret_cast<const char*>(bytes), length));
    } else {
      flow->stackInboundEOF();
    }
  } catch (...) {
    // The consumer's own failure; the connection goes on (or its consumer aborts it).
  }
}

void LwIPStack::onSent(void* ctx, clwip_tcp_conn* conn, std::size_t) noexcept {
  Flow* flow = flowOf(conn);
  if (ctx == nullptr || flow == nullptr) return;
  try {
    // The acknowledged length is not passed on; the flow only learns it may write again.
    flow->stackWritable();
  } catch (...) {
  }
}

void LwIPStack::onErr(void* ctx, clwip_tcp_conn* conn) noexcept {
  Flow* flow = flowOf(conn);
  if (ctx == nullptr || flow == nullptr) return;
  try {
    flow->stackClosed();
  } catch (...) {
  }
}

}  // namespace wirelark::netstack
