#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "netstack/stack.h"
#include "packet_builder.h"

namespace wirelark::netstack::testing {

// A stack set up as the tunnel uses it: one interface 10.55.0.1/24 (MTU 1500) whose output goes
// to `outbox`, one listener on the any-address that accepts every connection, a clock the test
// advances, and a small application on every accepted connection that records what it gets.
class PacketHarness {
 public:
  // What the application does with received data.
  enum class Mode {
    Confirm,  // take it and reopen the window at once
    Hold,     // take it, reopen the window only on recved()
    Refuse,   // refuse it (the stack keeps it and offers it again)
    Abort,    // abort the connection from inside the receive callback
  };

  struct Connection {
    PacketHarness* harness = nullptr;
    tcp_pcb* pcb = nullptr;  // null once the stack dropped it or the application let go
    ip4_addr_t localIp;
    std::uint16_t localPort = 0;
    ip4_addr_t remoteIp;
    std::uint16_t remotePort = 0;
    Bytes received;
    bool fin = false;
    std::optional<err_t> error;
    std::uint64_t acked = 0;
    std::uint32_t written = 0;  // stream offset of the next byte the application writes
    std::uint32_t unconfirmed = 0;
    Mode mode = Mode::Confirm;
    bool echo = false;  // write back whatever arrives (Confirm once written)
    Bytes pendingEcho;
  };

  explicit PacketHarness(Stack::Options options = {});
  ~PacketHarness();
  PacketHarness(const PacketHarness&) = delete;
  PacketHarness& operator=(const PacketHarness&) = delete;

  Stack& stack() { return *stack_; }
  netif& interface() { return netif_; }
  tcp_pcb_listen* listener() { return listener_; }
  std::uint32_t now() const { return clock_; }

  // One IPv4 packet, copied into pool buffers as the tunnel does.
  void input(const Bytes& packet);
  // Advances the clock in steps (50 ms, as the tunnel drives the stack), running due timers
  // after each.
  void tick(std::uint32_t milliseconds, std::uint32_t stepMilliseconds = 50);
  std::optional<Bytes> nextOutput();
  void dropOutput() { outbox_.clear(); }
  std::size_t pendingOutput() const { return outbox_.size(); }

  // The application's side.
  Connection* connection(std::uint16_t remotePort);
  const std::vector<std::unique_ptr<Connection>>& connections() const { return connections_; }
  int acceptMemErrors() const { return acceptMemErrors_; }
  err_t write(Connection& c, std::uint32_t length);
  void recved(Connection& c, std::uint32_t length);
  // As the bridge does: callbacks detached first, then close (abort when close fails).
  void close(Connection& c);
  void abort(Connection& c);
  void setDefaultMode(Mode mode) { defaultMode_ = mode; }
  void setEcho(bool echo) { defaultEcho_ = echo; }
  void flushEcho(Connection& c);

  // The control block with these ports, in the active or time-wait list.
  tcp_pcb* findPcb(std::uint16_t remotePort, std::uint16_t localPort) const;

 private:
  static err_t netifInit(netif* n) noexcept;
  static err_t netifOutput(netif* n, pbuf* p, const ip4_addr_t* nextHop) noexcept;
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) noexcept;
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) noexcept;
  static err_t onSent(void* arg, tcp_pcb* pcb, std::uint16_t length) noexcept;
  static void onErr(void* arg, err_t err) noexcept;
  static err_t onPoll(void* arg, tcp_pcb* pcb) noexcept;
  void detach(Connection& c);

  std::uint32_t clock_ = 1000;
  std::unique_ptr<Stack> stack_;
  netif netif_{};
  tcp_pcb_listen* listener_ = nullptr;
  std::deque<Bytes> outbox_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int acceptMemErrors_ = 0;
  Mode defaultMode_ = Mode::Confirm;
  bool defaultEcho_ = false;
};

}  // namespace wirelark::netstack::testing
