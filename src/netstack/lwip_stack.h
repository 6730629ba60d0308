#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "netstack/clwip.h"
#include "shared/base/log.h"

namespace wirelark::netstack {

// The bridge between the stack and the rest of the tunnel engine. It owns the serial queue on
// which every call into the stack happens (one io_context run by one thread of its own), drives
// the stack's timers, turns the glue's callbacks into calls on the flow that serves each
// connection and keeps every flow alive until it is released.
//
// The flows themselves are made by the engine's factory (the TCP flow lives above this module).
class LwIPStack {
 public:
  // The per-connection side the bridge drives; everything here runs on the queue.
  class Flow {
   public:
    virtual ~Flow() = default;
    // One received segment, in order.
    virtual void stackInbound(std::string bytes) = 0;
    // The application closed its sending side.
    virtual void stackInboundEOF() = 0;
    // The application acknowledged sent data.
    virtual void stackWritable() = 0;
    // The connection is gone (reset, time-out, the bridge stopping): tell the consumer, then
    // release.
    virtual void stackClosed() = 0;

    // Set by the bridge; the flow runs it once, when it is released.
    std::function<void()> onReleased;
  };
  // Makes the flow for a newly accepted connection (on the queue); null refuses it (reset).
  using FlowFactory = std::function<std::shared_ptr<Flow>(clwip_tcp_conn* conn)>;
  using Emit = std::function<void(std::string packet)>;

  struct Options {
    // The stack's pools: what a peer can make the stack hold (see Stack::Options).
    Stack::Options stack;
    // The timer tick that drives retransmission, delayed acknowledgements and time-outs.
    std::chrono::milliseconds tick{50};
    // Thread names are at most 15 bytes: the tail of the queue's label.
    std::string threadName = "proxy.lwip";
  };

  // `emit` gets every packet leaving the stack, on the queue.
  explicit LwIPStack(Emit emit);
  LwIPStack(Emit emit, Options options);
  // Stops the stack and ends the queue's thread; must not run on the queue.
  ~LwIPStack();
  LwIPStack(const LwIPStack&) = delete;
  LwIPStack& operator=(const LwIPStack&) = delete;

  // Both set before start(); they run on the queue for every accepted connection: the factory
  // makes the flow, then onAccept gets it.
  void setFlowFactory(FlowFactory factory) { makeFlow_ = std::move(factory); }
  void setOnAccept(std::function<void(std::shared_ptr<Flow>)> onAccept) {
    onAccept_ = std::move(onAccept);
  }

  // Both asynchronous on the queue; a second start or stop does nothing.
  void start();
  // Every live flow is told it is closed and released, after every connection was reset and the
  // stack dropped; a later start begins with a fresh stack.
  void stop();
  // One IPv4 packet from the tunnel; dropped unless running. From any thread.
  void receive(std::string packet);

  // The serial queue; flows post their work here. Only the bridge owns it: flows hold it weakly,
  // so the queue and the tasks left in it (each holding its flow) go with the bridge, and what a
  // flow outliving the bridge posts is dropped.
  const std::shared_ptr<asio::io_context>& queue() const { return queue_; }
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `work` on the queue and waits for it (status reads, tests). Not from the queue.
  void runSync(const std::function<void()>& work);
  // Flows not released yet (read on the queue).
  std::size_t liveFlowCount();
  bool running();

 private:
  static void onOutput(void* ctx, const std::uint8_t* bytes, std::size_t length) noexcept;
  static void onAcceptConn(void* ctx, clwip_tcp_conn* conn) noexcept;
  static void onRecv(void* ctx, clwip_tcp_conn* conn, const std::uint8_t* bytes,
                     std::size_t length) noexcept;
  static void onSent(void* ctx, clwip_tcp_conn* conn, std::size_t length) noexcept;
  static void onErr(void* ctx, clwip_tcp_conn* conn) noexcept;
  static Flow* flowOf(clwip_tcp_conn* conn);

  void startLocked();
  void stopLocked();
  void armTimer();

  Emit emit_;
  Options options_;
  Log log_{Log::engineSubsystem, "LwIPStack"};
  std::shared_ptr<asio::io_context> queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  clwip_glue glue_;
  FlowFactory makeFlow_;
  std::function<void(std::shared_ptr<Flow>)> onAccept_;
  bool running_ = false;
  std::unordered_map<Flow*, std::shared_ptr<Flow>> liveFlows_;
  std::thread thread_;
};

}  // namespace wirelark::netstack
