#pragma once

#include <cstdint>

#include "netstack/err.h"
#include "netstack/ip4_addr.h"
#include "netstack/pbuf.h"

namespace wirelark::netstack {

struct tcp_pcb;

enum tcp_state : std::uint8_t {
  CLOSED = 0,
  LISTEN = 1,
  SYN_SENT = 2,
  SYN_RCVD = 3,
  ESTABLISHED = 4,
  FIN_WAIT_1 = 5,
  FIN_WAIT_2 = 6,
  CLOSE_WAIT = 7,
  CLOSING = 8,
  LAST_ACK = 9,
  TIME_WAIT = 10,
};

// The application's callbacks. Each gets the block's callback argument first and runs inside the
// stack call that caused it; the stack's state must not be torn by an exception, hence noexcept.
// A new connection finished its handshake (or, with a null block and ERR_MEM, none could be had).
using tcp_accept_fn = err_t (*)(void* arg, tcp_pcb* newpcb, err_t err) noexcept;
// In-order data (at most 65535 bytes), or null for the peer's FIN. Anything but ERR_OK and
// ERR_ABRT refuses the data, which the stack offers again later.
using tcp_recv_fn = err_t (*)(void* arg, tcp_pcb* pcb, pbuf* chain, err_t err) noexcept;
// The peer acknowledged this many bytes.
using tcp_sent_fn = err_t (*)(void* arg, tcp_pcb* pcb, std::uint16_t length) noexcept;
using tcp_poll_fn = err_t (*)(void* arg, tcp_pcb* pcb) noexcept;
// The block is already gone: ERR_RST, ERR_ABRT or ERR_CLSD.
using tcp_err_fn = void (*)(void* arg, err_t err) noexcept;
using tcp_connected_fn = err_t (*)(void* arg, tcp_pcb* pcb, err_t err) noexcept;

// TCP header flags.
inline constexpr std::uint8_t TCP_FIN = 0x01;
inline constexpr std::uint8_t TCP_SYN = 0x02;
inline constexpr std::uint8_t TCP_RST = 0x04;
inline constexpr std::uint8_t TCP_PSH = 0x08;
inline constexpr std::uint8_t TCP_ACK = 0x10;
inline constexpr std::uint8_t TCP_URG = 0x20;
inline constexpr std::uint8_t TCP_FLAGS = 0x3F;

// Control block flags.
using tcpflags_t = std::uint16_t;
inline constexpr tcpflags_t TF_ACK_DELAY = 0x0001;
inline constexpr tcpflags_t TF_ACK_NOW = 0x0002;
inline constexpr tcpflags_t TF_INFR = 0x0004;
inline constexpr tcpflags_t TF_CLOSEPEND = 0x0008;
inline constexpr tcpflags_t TF_RXCLOSED = 0x0010;
inline constexpr tcpflags_t TF_FIN = 0x0020;
inline constexpr tcpflags_t TF_NODELAY = 0x0040;
inline constexpr tcpflags_t TF_NAGLEMEMERR = 0x0080;
inline constexpr tcpflags_t TF_WND_SCALE = 0x0100;
inline constexpr tcpflags_t TF_RTO = 0x0800;
inline constexpr tcpflags_t TF_SACK = 0x1000;

// Socket options kept in a block.
inline constexpr std::uint8_t SOF_REUSEADDR = 0x04;
inline constexpr std::uint8_t SOF_KEEPALIVE = 0x08;
inline constexpr std::uint8_t SOF_INHERITED = SOF_REUSEADDR | SOF_KEEPALIVE;

// tcp_write flags.
inline constexpr std::uint8_t TCP_WRITE_FLAG_COPY = 0x01;
inline constexpr std::uint8_t TCP_WRITE_FLAG_MORE = 0x02;

// Segment option flags: which options the segment's header carries.
inline constexpr std::uint8_t TF_SEG_OPTS_MSS = 0x01;
inline constexpr std::uint8_t TF_SEG_OPTS_WND_SCALE = 0x08;
inline constexpr std::uint8_t TF_SEG_OPTS_SACK_PERM = 0x10;

// One queued segment: its buffer chain starts with the TCP header (after it was sent, the IP
// header in front of that).
struct tcp_seg {
  tcp_seg* next;
  pbuf* p;
  std::uint16_t len;            // data bytes, without SYN/FIN and options
  std::uint16_t oversize_left;  // spare bytes at the end of the last buffer
  std::uint8_t flags;           // TF_SEG_OPTS_*
  std::uint8_t* tcphdr;         // the TCP header inside `p`
};

struct tcp_sack_range {
  std::uint32_t left;
  std::uint32_t right;  // left == right: unused
};

// Members shared by connection and listen blocks.
struct tcp_pcb_base {
  ip4_addr_t local_ip;
  ip4_addr_t remote_ip;
  std::uint8_t netif_idx;
  std::uint8_t so_options;
  std::uint8_t tos;
  std::uint8_t ttl;
  void* callback_arg;
  tcp_state state;
  std::uint8_t prio;
  std::uint16_t local_port;
};

struct tcp_pcb_listen : tcp_pcb_base {
  tcp_pcb_listen* next;
  tcp_accept_fn accept;
};

struct tcp_pcb : tcp_pcb_base {
  tcp_pcb* next;
  std::uint16_t remote_port;
  tcpflags_t flags;

  // timers
  std::uint8_t polltmr;
  std::uint8_t pollinterval;
  std::uint8_t last_timer;
  std::uint32_t tmr;  // inactivity stamp, slow ticks

  // receiving
  std::uint32_t rcv_nxt;
  std::uint32_t rcv_wnd;
  std::uint32_t rcv_ann_wnd;
  std::uint32_t rcv_ann_right_edge;
  tcp_sack_range rcv_sacks[4];

  // retransmission
  std::int16_t rtime;  // -1: stopped
  std::uint16_t mss;
  std::uint32_t rttest;  // start of the round-trip measurement, slow ticks; 0: none
  std::uint32_t rtseq;
  std::int16_t sa;
  std::int16_t sv;
  std::int16_t rto;
  std::uint8_t nrtx;
  std::uint8_t dupacks;
  std::uint32_t lastack;

  // congestion control
  std::uint32_t cwnd;
  std::uint32_t ssthresh;
  std::uint32_t rto_end;

  // sending
  std::uint32_t snd_nxt;
  std::uint32_t snd_wl1;
  std::uint32_t snd_wl2;
  std::uint32_t snd_lbb;
  std::uint32_t snd_wnd;
  std::uint32_t snd_wnd_max;
  std::uint32_t snd_buf;
  std::uint16_t snd_queuelen;
  std::uint16_t unsent_oversize;
  std::uint32_t bytes_acked;

  tcp_seg* unsent;
  tcp_seg* unacked;
  tcp_seg* ooseq;
  pbuf* refused_data;

  tcp_pcb_listen* listener;

  tcp_sent_fn sent;
  tcp_recv_fn recv;  // null: confirm and free data, close on FIN
  tcp_connected_fn connected;
  tcp_poll_fn poll;
  tcp_err_fn errf;

  std::uint32_t keep_idle;
  std::uint8_t persist_cnt;
  std::uint8_t persist_backoff;
  std::uint8_t persist_probe;
  std::uint8_t keep_cnt_sent;
  std::uint8_t snd_scale;
  std::uint8_t rcv_scale;
};

inline std::uint32_t tcp_sndbuf(const tcp_pcb* pcb) { return pcb->snd_buf; }
inline std::uint16_t tcp_sndqueuelen(const tcp_pcb* pcb) { return pcb->snd_queuelen; }
inline void tcp_nagle_disable(tcp_pcb* pcb) { pcb->flags |= TF_NODELAY; }
inline void tcp_nagle_enable(tcp_pcb* pcb) { pcb->flags &= static_cast<tcpflags_t>(~TF_NODELAY); }

// "ESTABLISHED" and so on, as the state-name table spells them.
const char* tcp_debug_state_str(tcp_state state);

}  // namespace wirelark::netstack
