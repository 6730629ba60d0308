#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "netstack/netif.h"
#include "netstack/stack.h"

// The glue between the stack and the tunnel: one interface (10.55.0.1/24, MTU 1500) whose output
// goes to a callback, one listener that accepts every connection for any address and port, and a
// record per accepted connection through which the rest of the engine drives it.
//
// Not thread-safe, like the stack: every function here, and every callback out of it, runs on the
// one thread that owns the glue (the stack bridge's queue).
namespace wirelark::netstack {

struct clwip_glue;

// One connection accepted by the stack. Addresses are in network order, ports in host order.
struct clwip_tcp_conn {
  tcp_pcb* _stack = nullptr;  // null once the stack dropped the connection or we let go of it
  void* host = nullptr;       // whoever serves the connection (not owned)
  std::uint32_t src_ip = 0;   // the application's address
  std::uint32_t dst_ip = 0;   // the address the application connected to
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  // Set when we closed, aborted or released the connection: its error is then not reported.
  bool _closing = false;
  // Our sending side is shut (a FIN is queued or sent); the application may still send.
  bool _write_shut = false;
  // The application's FIN has been delivered.
  bool _eof = false;
  clwip_glue* _glue = nullptr;
};

// Where the glue reports. `ctx` comes back as the first argument of every callback.
struct clwip_callbacks {
  void* ctx = nullptr;
  // One IPv4 packet leaving the stack.
  void (*output)(void* ctx, const std::uint8_t* bytes, std::size_t length) noexcept = nullptr;
  // A new connection; the record stays valid until clwip_tcp_release.
  void (*accept)(void* ctx, clwip_tcp_conn* conn) noexcept = nullptr;
  // In-order data; null bytes and length 0: the application closed its sending side.
  void (*recv)(void* ctx, clwip_tcp_conn* conn, const std::uint8_t* bytes,
               std::size_t length) noexcept = nullptr;
  // The application acknowledged this many bytes.
  void (*sent)(void* ctx, clwip_tcp_conn* conn, std::size_t length) noexcept = nullptr;
  // The stack dropped the connection (reset, retransmission time-out, out of memory).
  void (*err)(void* ctx, clwip_tcp_conn* conn) noexcept = nullptr;
};

// The glue's state: the stack of the current run, its interface and listener, the callbacks and
// the connection records. One per stack bridge; a stack exists only between init and deinit.
struct clwip_glue {
  Stack::Options options;
  clwip_callbacks cb;
  std::unique_ptr<Stack> stack;
  netif interface {};
  tcp_pcb_listen* listener = nullptr;
  bool ready = false;
  // Every record from its accept to its release; the glue owns them.
  std::unordered_map<clwip_tcp_conn*, std::unique_ptr<clwip_tcp_conn>> records;
  // Connections whose last write the stack refused for want of shared segments or buffers. They
  // may have nothing in flight, so no acknowledgement of their own would ever say "writable":
  // they are told when another connection's data is acknowledged (which frees segments), or at
  // their next poll.
  std::unordered_set<clwip_tcp_conn*> waitingForMemory;
};

inline constexpr std::uint32_t CLWIP_NETIF_ADDRESS = 0x0A370001;  // 10.55.0.1
inline constexpr std::uint32_t CLWIP_NETIF_NETMASK = 0xFFFFFF00;  // /24
inline constexpr std::uint16_t CLWIP_NETIF_MTU = 1500;
// The largest packet the interface's output copies out; the MTU keeps every packet below it.
inline constexpr std::size_t CLWIP_OUTPUT_MAX = 1600;

// Starts a fresh stack with the interface and the catch-all listener; nothing when ready already.
void clwip_init(clwip_glue& glue, const clwip_callbacks& callbacks);
// Aborts every open connection (each gets a reset, its buffers are freed, no error callback
// runs), then drops the stack with all its state, so a later init starts clean. Records stay
// until their release.
void clwip_deinit(clwip_glue& glue);
// One IPv4 packet into the stack; dropped when not ready, empty, too long or no buffer is free.
void clwip_input(clwip_glue& glue, const std::uint8_t* bytes, std::size_t length);
// Runs due timers; the time to the next one in milliseconds (0xFFFFFFFF when not ready).
std::uint32_t clwip_check_timeouts(clwip_glue& glue);

// Free send space, at most 65535; 0 without a connection.
unsigned clwip_tcp_sndbuf(const clwip_tcp_conn* conn);
// Copies and sends min(length, send space, 65535) bytes; the count taken (0 when none).
std::size_t clwip_tcp_write(clwip_tcp_conn* conn, const void* bytes, std::size_t length);
// Reopens the receive window by `count` delivered bytes.
void clwip_tcp_recved(clwip_tcp_conn* conn, std::size_t count);
// Shuts our sending side only: a FIN follows the queued data; data from the application still
// arrives and callbacks stay attached.
void clwip_tcp_shutdown_write(clwip_tcp_conn* conn);
// Detaches and closes the whole connection (a reset when delivered data is unconfirmed).
void clwip_tcp_close(clwip_tcp_conn* conn);
// Detaches and resets the connection.
void clwip_tcp_abort(clwip_tcp_conn* conn);
// Closes the connection when still attached (abort when that fails) and frees the record.
void clwip_tcp_release(clwip_tcp_conn* conn);

}  // namespace wirelark::netstack
