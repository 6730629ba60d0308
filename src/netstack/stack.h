#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "netstack/err.h"
#include "netstack/ip4_addr.h"
#include "netstack/mem_pools.h"
#include "netstack/netif.h"
#include "netstack/pbuf.h"
#include "netstack/tcp_pcb.h"
#include "netstack/udp_pcb.h"

namespace wirelark::netstack {

using sys_timeout_handler = void (*)(void* arg) noexcept;

// One pending timeout (an element of the timeout pool).
struct sys_timeo {
  sys_timeo* next;
  std::uint32_t time;  // due, in sys_now milliseconds
  sys_timeout_handler h;
  void* arg;
};

inline constexpr std::uint32_t SYS_TIMEOUTS_SLEEPTIME_INFINITE = 0xFFFFFFFFu;

// A user-space TCP/IP stack for one IPv4 interface. It terminates TCP connections for any
// destination address and port and keeps all of its state in this object: construct one per
// run (construction is the stack's initialisation), destroy it to drop everything.
//
// Sans-IO and single-threaded: the caller feeds packets, drives the timers (sys_check_timeouts,
// every 50 ms is plenty) and receives packets through the interface's output function. Every
// call, and every callback out of it, happens on the thread that first used the stack;
// callbacks run inside the call that caused them.
//
//   netif_add(&interface, &address, &netmask, &gateway, context, init, &Stack::ip4_input);
//   pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);       // one received packet
//   pbuf_take(p, bytes, length);
//   (stack.*interface.input)(p, &interface);                  // the stack owns p from here
//   tcp_pcb* pcb = tcp_new_ip_type(0);                        // the catch-all listener
//   tcp_bind(pcb, nullptr, 9);
//   tcp_pcb_listen* listener = tcp_listen_with_backlog(pcb, 0);
//   tcp_accept(listener, onAccept);                           // any address, any port
class Stack {
 public:
  struct Options {
    // Milliseconds of a monotonic clock, truncated to 32 bits (all comparisons are modular).
    // Unset: CLOCK_MONOTONIC.
    std::function<std::uint32_t()> clock;
    // Misuse messages of the API ("tcp_write: invalid pcb"), without a trailing newline.
    // Unset: standard error.
    std::function<void(std::string_view)> diag;

    // The fixed pools everything is allocated from; nothing grows past them, so a peer can
    // exhaust only these and never the process's memory.
    // UDP control blocks (the tunnel opens none).
    std::size_t udpPcbs = 16;
    // Connection control blocks in every state but LISTEN. A SYN flood or thousands of idle
    // connections stop here: beyond it the oldest TIME_WAIT (then LAST_ACK, CLOSING) block is
    // reused and further SYNs get no answer.
    std::size_t tcpPcbs = 128;
    std::size_t tcpListeners = 4;
    // Segment records shared by every connection's send, retransmission and out-of-order
    // queues: out-of-order floods from many connections together cannot hold more.
    std::size_t tcpSegments = 256;
    // Pending timeouts (the TCP timer is the only one).
    std::size_t timeouts = 8;
    // Buffer records that point at outside data.
    std::size_t pbufRefs = 16;
    // 1600-byte buffers holding received packets, in-order data not yet taken and out-of-order
    // data. A peer that parks out-of-order data here loses it to the reclaim once the pool is dry.
    std::size_t pbufPool = 128;
  };

  Stack() : Stack(Options{}) {}
  explicit Stack(Options options);
  // Frees every queued buffer; no callback runs. Buffers the application still holds must have
  // been freed before.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Platform
  std::uint32_t sys_now() const;
  void diag(std::string_view message) const;

  // Network interface (exactly one)
  netif* netif_add(netif* interface, const ip4_addr_t* address, const ip4_addr_t* netmask,
                   const ip4_addr_t* gateway, void* state, netif_init_fn init,
                   netif_input_fn input);
  void netif_remove(netif* interface);
  void netif_set_default(netif* interface);
  void netif_set_up(netif* interface);
  void netif_set_down(netif* interface);
  void netif_set_link_up(netif* interface);
  void netif_set_link_down(netif* interface);
  netif* netif_get_by_index(std::uint8_t index) const;
  netif* netif_default() const { return netif_default_; }

  // IPv4: takes ownership of the chain in every case; always ERR_OK.
  err_t ip4_input(pbuf* chain, netif* arrival);
  // Sends a chain through the interface: with a destination, a 20-byte header is put in front
  // (null or any source: the interface's address); without one, the chain is a complete packet.
  err_t ip4_output_if(pbuf* chain, const ip4_addr_t* source, const ip4_addr_t* destination,
                      std::uint8_t ttl, std::uint8_t tos, std::uint8_t protocol, netif* interface);
  netif* ip4_route(const ip4_addr_t* destination) const;
  bool ip4_addr_isbroadcast(ip4_addr_t address, const netif* interface) const;

  // Packet buffers
  pbuf* pbuf_alloc(pbuf_layer layer, std::uint16_t length, pbuf_type type);
  std::uint8_t pbuf_free(pbuf* chain);
  void pbuf_realloc(pbuf* chain, std::uint16_t newLength);
  std::uint8_t pbuf_add_header(pbuf* p, std::size_t increment);
  std::uint8_t pbuf_add_header_force(pbuf* p, std::size_t increment);
  std::uint8_t pbuf_remove_header(pbuf* p, std::size_t decrement);
  std::uint8_t pbuf_header(pbuf* p, std::int16_t increment);
  std::uint8_t pbuf_header_force(pbuf* p, std::int16_t increment);
  pbuf* pbuf_free_header(pbuf* chain, std::uint16_t size);
  std::uint16_t pbuf_clen(const pbuf* chain) const;
  void pbuf_ref(pbuf* p);
  void pbuf_cat(pbuf* head, pbuf* tail);
  void pbuf_chain(pbuf* head, pbuf* tail);
  pbuf* pbuf_dechain(pbuf* p);
  err_t pbuf_copy(pbuf* to, const pbuf* from);
  err_t pbuf_copy_partial_pbuf(pbuf* to, const pbuf* from, std::uint16_t length,
                               std::uint16_t offset);
  std::uint16_t pbuf_copy_partial(const pbuf* chain, void* destination, std::uint16_t length,
                                  std::uint16_t offset) const;
  void* pbuf_get_contiguous(const pbuf* chain, void* buffer, std::size_t bufferSize,
                            std::uint16_t length, std::uint16_t offset) const;
  err_t pbuf_take(pbuf* chain, const void* data, std::uint16_t length);
  err_t pbuf_take_at(pbuf* chain, const void* data, std::uint16_t length, std::uint16_t offset);
  pbuf* pbuf_skip(pbuf* chain, std::uint16_t offset, std::uint16_t* remainingOffset) const;
  pbuf* pbuf_coalesce(pbuf* chain, pbuf_layer layer);
  pbuf* pbuf_clone(pbuf_layer layer, pbuf_type type, pbuf* chain);
  std::uint8_t pbuf_get_at(const pbuf* chain, std::uint16_t offset) const;
  int pbuf_try_get_at(const pbuf* chain, std::uint16_t offset) const;
  void pbuf_put_at(pbuf* chain, std::uint16_t offset, std::uint8_t data);
  std::uint16_t pbuf_memcmp(const pbuf* chain, std::uint16_t offset, const void* s2,
                            std::uint16_t n) const;
  std::uint16_t pbuf_memfind(const pbuf* chain, const void* mem, std::uint16_t memLength,
                             std::uint16_t startOffset) const;
  std::uint16_t pbuf_strstr(const pbuf* chain, const char* substring) const;
  // Cuts the chain where its running length would pass 65535; the rest goes to `rest`.
  void pbuf_split_64k(pbuf* chain, pbuf** rest);

  // Memory
  void* memp_malloc(unsigned type);
  void memp_free(unsigned type, void* element);
  void* mem_malloc(std::size_t size);
  void* mem_calloc(std::size_t count, std::size_t size);
  void mem_free(void* block);
  void* mem_trim(void* block, std::size_t newSize);
  const MemPools& pools() const { return pools_; }

  // Timeouts
  void sys_timeout(std::uint32_t milliseconds, sys_timeout_handler handler, void* arg);
  void sys_untimeout(sys_timeout_handler handler, void* arg);
  void sys_check_timeouts();
  std::uint32_t sys_timeouts_sleeptime() const;
  void sys_restart_timeouts();
  const sys_timeo* sys_timeouts_list() const { return next_timeout_; }

  // TCP: connection set-up and teardown
  tcp_pcb* tcp_new();
  tcp_pcb* tcp_new_ip_type(std::uint8_t type);
  err_t tcp_bind(tcp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port);
  void tcp_bind_netif(tcp_pcb* pcb, const netif* interface);
  tcp_pcb_listen* tcp_listen_with_backlog(tcp_pcb* pcb, std::uint8_t backlog);
  tcp_pcb_listen* tcp_listen_with_backlog_and_err(tcp_pcb* pcb, std::uint8_t backlog, err_t* err);
  tcp_pcb_listen* tcp_listen(tcp_pcb* pcb) { return tcp_listen_with_backlog(pcb, 0xFF); }
  err_t tcp_connect(tcp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port,
                    tcp_connected_fn connected);
  err_t tcp_close(tcp_pcb* pcb);
  err_t tcp_close(tcp_pcb_listen* pcb);
  err_t tcp_shutdown(tcp_pcb* pcb, int shutRx, int shutTx);
  void tcp_abort(tcp_pcb* pcb);
  void tcp_setprio(tcp_pcb* pcb, std::uint8_t prio);
  err_t tcp_tcp_get_tcp_addrinfo(const tcp_pcb* pcb, int local, ip4_addr_t* address,
                                 std::uint16_t* port) const;

  // TCP: callbacks
  void tcp_arg(tcp_pcb* pcb, void* arg);
  void tcp_arg(tcp_pcb_listen* pcb, void* arg);
  void tcp_accept(tcp_pcb_listen* pcb, tcp_accept_fn accept);
  void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv);
  void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent);
  void tcp_err(tcp_pcb* pcb, tcp_err_fn err);
  void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, std::uint8_t interval);

  // TCP: data
  err_t tcp_write(tcp_pcb* pcb, const void* data, std::uint16_t length, std::uint8_t apiflags);
  err_t tcp_output(tcp_pcb* pcb);
  void tcp_recved(tcp_pcb* pcb, std::uint16_t length);

  // UDP
  udp_pcb* udp_new();
  void udp_remove(udp_pcb* pcb);
  err_t udp_bind(udp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port);
  err_t udp_connect(udp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port);
  void udp_disconnect(udp_pcb* pcb);
  void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* arg);
  err_t udp_sendto(udp_pcb* pcb, pbuf* chain, const ip4_addr_t* destination, std::uint16_t port);
  err_t udp_send(udp_pcb* pcb, pbuf* chain);

  // State for tests and diagnostics.
  tcp_pcb* tcp_active_pcbs() const { return tcp_active_pcbs_; }
  tcp_pcb* tcp_tw_pcbs() const { return tcp_tw_pcbs_; }
  tcp_pcb* tcp_bound_pcbs() const { return tcp_bound_pcbs_; }
  tcp_pcb_listen* tcp_listen_pcbs() const { return tcp_listen_pcbs_; }
  std::uint32_t tcp_ticks() const { return tcp_ticks_; }
  bool reclaimPending() const { return pbuf_free_ooseq_pending_; }

 private:
  // The packet being processed by IPv4 input.
  struct IpData {
    netif* current_netif = nullptr;
    netif* current_input_netif = nullptr;
    const std::uint8_t* current_ip4_header = nullptr;
    std::uint16_t current_ip_header_tot_len = 0;
    ip4_addr_t current_iphdr_src;
    ip4_addr_t current_iphdr_dest;
  };
  // The segment being processed by TCP input.
  struct TcpInput {
    tcp_seg inseg{};
    std::uint8_t* tcphdr = nullptr;
    std::uint16_t tcphdr_optlen = 0;
    std::uint16_t tcphdr_opt1len = 0;
    std::uint8_t* tcphdr_opt2 = nullptr;
    std::uint16_t tcp_optidx = 0;
    std::uint32_t seqno = 0;
    std::uint32_t ackno = 0;
    std::uint16_t src = 0;
    std::uint16_t dest = 0;
    std::uint16_t wnd = 0;
    std::uint32_t recv_acked = 0;
    std::uint16_t tcplen = 0;
    std::uint8_t flags = 0;
    std::uint8_t recv_flags = 0;
    pbuf* recv_data = nullptr;
  };

  void checkThread();
  void initialise();
  void teardown();

  // pbuf
  std::uint8_t pbufAddHeaderImpl(pbuf* p, std::size_t increment, bool force);
  void poisonPoolTail(pbuf* p);

  // timeouts
  static void tcpTimerHandler(void* arg) noexcept;
  void tcp_timer_needed();
  void pbuf_free_ooseq();

  // IPv4, ICMP, UDP
  void icmp_input(pbuf* p, netif* inp);
  void icmp_dest_unreach(pbuf* p, std::uint8_t code);
  void udp_input(pbuf* p, netif* inp);
  std::uint16_t udp_new_port();
  void netifAddressRemoved(ip4_addr_t oldAddress);

  // TCP control
  tcp_pcb* tcp_alloc(std::uint8_t prio);
  void tcp_free(tcp_pcb* pcb);
  void tcp_free_listen(tcp_pcb_listen* pcb);
  void tcp_abandon(tcp_pcb* pcb, bool reset);
  err_t tcp_close_shutdown(tcp_pcb* pcb, bool rstOnUnackedData);
  err_t tcp_close_shutdown_fin(tcp_pcb* pcb);
  void tcp_listen_closed(tcp_pcb_listen* lpcb);
  void tcp_pcb_purge(tcp_pcb* pcb);
  void tcp_pcb_remove(tcp_pcb** list, tcp_pcb* pcb);
  void tcp_reg(tcp_pcb** list, tcp_pcb* pcb);
  void tcp_rmv(tcp_pcb** list, tcp_pcb* pcb);
  void tcp_reg_active(tcp_pcb* pcb);
  void tcp_rmv_active(tcp_pcb* pcb);
  void tcp_pcb_remove_active(tcp_pcb* pcb);
  void tcp_handle_closepend();
  void tcp_kill_timewait();
  void tcp_kill_state(tcp_state state);
  void tcp_kill_prio(std::uint8_t prio);
  std::uint16_t tcp_new_port();
  std::uint32_t tcp_next_iss();
  std::uint16_t tcp_eff_send_mss(std::uint16_t sendmss, const ip4_addr_t* destination) const;
  std::uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb);
  void tcp_free_ooseq(tcp_pcb* pcb);
  void tcp_segs_free(tcp_seg* seg);
  void tcp_seg_free(tcp_seg* seg);
  tcp_seg* tcp_seg_copy(const tcp_seg* seg);
  err_t tcp_recv_null(tcp_pcb* pcb, pbuf* p, err_t err);
  err_t tcp_process_refused_data(tcp_pcb* pcb);
  netif* tcp_route(const tcp_pcb* pcb, const ip4_addr_t* destination) const;

  // TCP timers
  void tcp_tmr();
  void tcp_fasttmr();
  void tcp_slowtmr();

  // TCP input
  void tcp_input(pbuf* p, netif* inp);
  void tcp_listen_input(tcp_pcb_listen* pcb);
  void tcp_timewait_input(tcp_pcb* pcb);
  err_t tcp_process(tcp_pcb* pcb);
  void tcp_receive(tcp_pcb* pcb);
  void tcp_parseopt(tcp_pcb* pcb);
  std::uint8_t tcp_get_next_optbyte();
  bool tcp_input_delayed_close(tcp_pcb* pcb);
  tcp_seg* tcp_free_acked_segments(tcp_pcb* pcb, tcp_seg* list);
  void tcp_oos_insert_segment(tcp_seg* cseg, tcp_seg* next);
  void tcp_receive_ooseq(tcp_pcb* pcb);
  void tcp_add_sack(tcp_pcb* pcb, std::uint32_t left, std::uint32_t right);
  void tcp_remove_sacks_lt(tcp_pcb* pcb, std::uint32_t seq);

  // TCP output
  err_t tcp_write_checks(tcp_pcb* pcb, std::uint16_t length);
  pbuf* tcp_pbuf_prealloc(pbuf_layer layer, std::uint16_t length, std::uint16_t maxLength,
                          std::uint16_t* oversize, const tcp_pcb* pcb, std::uint8_t apiflags,
                          bool firstSeg);
  tcp_seg* tcp_create_segment(const tcp_pcb* pcb, pbuf* p, std::uint8_t hdrflags,
                              std::uint32_t seqno, std::uint8_t optflags);
  err_t tcp_enqueue_flags(tcp_pcb* pcb, std::uint8_t flags);
  err_t tcp_send_fin(tcp_pcb* pcb);
  err_t tcp_output_segment(tcp_seg* seg, tcp_pcb* pcb, netif* interface);
  err_t tcp_send_empty_ack(tcp_pcb* pcb);
  pbuf* tcp_output_alloc_header(tcp_pcb* pcb, std::uint16_t optlen, std::uint16_t datalen,
                                std::uint32_t seqno);
  pbuf* tcp_output_alloc_header_common(std::uint32_t ackno, std::uint16_t optlen,
                                       std::uint16_t datalen, std::uint32_t seqno,
                                       std::uint16_t srcPort, std::uint16_t destPort,
                                       std::uint8_t flags, std::uint16_t wnd);
  err_t tcp_output_control_segment(const tcp_pcb* pcb, pbuf* p, const ip4_addr_t* source,
                                   const ip4_addr_t* destination, netif* interface);
  void tcp_rst(const tcp_pcb* pcb, std::uint32_t seqno, std::uint32_t ackno,
               const ip4_addr_t* localIp, const ip4_addr_t* remoteIp, std::uint16_t localPort,
               std::uint16_t remotePort, netif* interface = nullptr);
  err_t tcp_rexmit(tcp_pcb* pcb);
  void tcp_rexmit_fast(tcp_pcb* pcb);
  err_t tcp_rexmit_rto_prepare(tcp_pcb* pcb);
  void tcp_rexmit_rto_commit(tcp_pcb* pcb);
  void tcp_rexmit_rto(tcp_pcb* pcb);
  err_t tcp_keepalive(tcp_pcb* pcb);
  err_t tcp_zero_window_probe(tcp_pcb* pcb);
  err_t tcp_split_unsent_seg(tcp_pcb* pcb, std::uint16_t split);

  Options options_;
  MemPools pools_;
  std::thread::id owner_{};

  // timeouts
  sys_timeo* next_timeout_ = nullptr;
  bool pbuf_free_ooseq_pending_ = false;

  // interface and IPv4
  netif* netif_default_ = nullptr;
  netif* netif_list_ = nullptr;
  std::uint16_t ip_id_ = 0;
  IpData ip_data_;

  // TCP
  tcp_pcb_listen* tcp_listen_pcbs_ = nullptr;
  tcp_pcb* tcp_bound_pcbs_ = nullptr;
  tcp_pcb* tcp_active_pcbs_ = nullptr;
  tcp_pcb* tcp_tw_pcbs_ = nullptr;
  // Set when a callback changed the active list, so a timer walk starts over.
  bool tcp_active_pcbs_changed_ = false;
  std::uint32_t tcp_ticks_ = 0;
  std::uint8_t tcp_timer_ = 0;
  std::uint8_t tcp_timer_ctr_ = 0;
  bool tcp_timer_active_ = false;
  std::uint32_t iss_ = 0;
  std::uint16_t tcp_port_ = 0;
  tcp_pcb* tcp_input_pcb_ = nullptr;
  TcpInput in_;

  // UDP
  udp_pcb* udp_pcbs_ = nullptr;
  std::uint16_t udp_port_ = 0;
};

}  // namespace wirelark::netstack
