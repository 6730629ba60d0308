/*
 * Manages the life of TCP control blocks: allocating them from fixed pools (evicting old or
 * low-priority blocks when full), moving them between the bound, active, TIME_WAIT and listen
 * lists, binding, listening, connecting, closing and aborting, tracking the receive window,
 * redelivering data the application refused, and running the periodic timers. A block made by
 * tcp_new joins the bound list on tcp_bind, is replaced by a separate listen block on tcp_listen,
 * or moves to the active list once tcp_connect queues its SYN. Teardown unlinks it, purges its
 * queues and returns it to its pool. tcp_ticks_ counts slow timer runs and dates inactivity.
 * tcp_timer_ctr_ marks blocks already visited in a timer pass, and tcp_active_pcbs_changed_ lets a
 * timer loop detect that a callback changed the active list, so it rescans from the head.
 */
#include <cstring>
#include <memory>

#include "netstack/stack.h"
#include "netstack/stack_assert.h"
#include "netstack/stack_config.h"
#include "netstack/tcp_priv.h"

namespace wirelark::netstack {

using namespace tcpdetail;

// ---- allocation and lists

// A new control block; when the pool is empty, room is made in this order: queue pending FINs,
// drop the oldest TIME_WAIT, then LAST_ACK, then CLOSING block, then a block of lower priority.
tcp_pcb* Stack::tcp_alloc(std::uint8_t prio) {
  // The pool is tried directly first; each fallback below frees at most one block, then retries.
  auto* pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
  if (pcb == nullptr) {
    // tcp_close_shutdown_fin only queues FINs and frees nothing itself; the TIME_WAIT eviction
    // that follows is what can return a block to the pool.
    tcp_handle_closepend();
    tcp_kill_timewait();
    pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
  }
  if (pcb == nullptr) {
    tcp_kill_state(LAST_ACK);
    pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
  }
  if (pcb == nullptr) {
    tcp_kill_state(CLOSING);
    pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
  }
  if (pcb == nullptr) {
    // Only blocks of strictly lower priority than the new one are candidates, so a high-priority
    // request can push out background connections but not its equals.
    tcp_kill_prio(prio);
    pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
  }
  if (pcb == nullptr) return nullptr;
  // Begins the object's lifetime in raw pool memory before the fields below are set.
  std::construct_at(pcb);
  pcb->prio = prio;
  pcb->snd_buf = config::TCP_SND_BUF;
  pcb->rcv_wnd = pcb->rcv_ann_wnd = config::TCP_WND;
  pcb->ttl = config::TCP_TTL;
  pcb->mss = config::INITIAL_MSS;
  // The RTO is held in slow-timer ticks: 3000 ms / 500 ms = 6 ticks.
  pcb->rto = static_cast<std::int16_t>(config::LWIP_TCP_RTO_TIME / config::TCP_SLOW_INTERVAL);
  pcb->sv = static_cast<std::int16_t>(config::LWIP_TCP_RTO_TIME / config::TCP_SLOW_INTERVAL);
  // An rtime of -1 means the retransmission timer is stopped; tcp_slowtmr only advances it from 0
  // upward.
  pcb->rtime = -1;
  pcb->cwnd = 1;
  // tmr records the slow tick of the last activity; every inactivity and timeout check subtracts
  // it from tcp_ticks_.
  pcb->tmr = tcp_ticks_;
  // Stamping the current pass counter makes a timer pass that is already running skip this new
  // block.
  pcb->last_timer = tcp_timer_ctr_;
  pcb->ssthresh = config::TCP_SND_BUF;
  pcb->recv = nullptr;
  pcb->keep_idle = config::TCP_KEEPIDLE_DEFAULT;
  return pcb;
}

tcp_pcb* Stack::tcp_new() { return tcp_alloc(config::TCP_PRIO_NORMAL); }

// The address-type argument is ignored; every block is IPv4.
tcp_pcb* Stack::tcp_new_ip_type(std::uint8_t) {
  checkThread();
  return tcp_new();
}

void Stack::tcp_free(tcp_pcb* pcb) {
  // Listen blocks come from a different pool and must go through tcp_free_listen instead.
  NETSTACK_ASSERT("tcp_free: LISTEN", pcb->state != LISTEN);
  memp_free(MEMP_TCP_PCB, pcb);
}

void Stack::tcp_free_listen(tcp_pcb_listen* pcb) { memp_free(MEMP_TCP_PCB_LISTEN, pcb); }

// Pushes onto the head of the list, then makes sure the TCP timer is scheduled so the block gets
// timer service.
void Stack::tcp_reg(tcp_pcb** list, tcp_pcb* pcb) {
  pcb->next = *list;
  *list = pcb;
  tcp_timer_needed();
}

// Unlinks the block if it is on the list and does nothing otherwise; clearing next keeps a stale
// link from being followed later.
void Stack::tcp_rmv(tcp_pcb** list, tcp_pcb* pcb) {
  if (*list == pcb) {
    *list = pcb->next;
  } else {
    for (tcp_pcb* t = *list; t != nullptr; t = t->next) {
      if (t->next == pcb) {
        t->next = pcb->next;
        break;
      }
    }
  }
  pcb->next = nullptr;
}

void Stack::tcp_reg_active(tcp_pcb* pcb) {
  tcp_reg(&tcp_active_pcbs_, pcb);
  // Timer loops clear this flag before running a callback and rescan if it comes back set.
  tcp_active_pcbs_changed_ = true;
}

void Stack::tcp_rmv_active(tcp_pcb* pcb) {
  tcp_rmv(&tcp_active_pcbs_, pcb);
  tcp_active_pcbs_changed_ = true;
}

void Stack::tcp_pcb_remove_active(tcp_pcb* pcb) {
  tcp_pcb_remove(&tcp_active_pcbs_, pcb);
  tcp_active_pcbs_changed_ = true;
}

// Frees what a block still queues; its retransmission timer stops.
void Stack::tcp_pcb_purge(tcp_pcb* pcb) {
  // Blocks in these states hold nothing that needs freeing here, so they return unchanged.
  if (pcb->state == CLOSED || pcb->state == TIME_WAIT || pcb->state == LISTEN) return;
  if (pcb->refused_data != nullptr) {
    pbuf_free(pcb->refused_data);
    pcb->refused_data = nullptr;
  }
  if (pcb->ooseq != nullptr) tcp_free_ooseq(pcb);
  pcb->rtime = -1;
  tcp_segs_free(pcb->unsent);
  tcp_segs_free(pcb->unacked);
  pcb->unacked = pcb->unsent = nullptr;
  pcb->unsent_oversize = 0;
}

// Order matters: unlink first, then free the queues, then send any delayed ACK, then mark the
// block CLOSED.
void Stack::tcp_pcb_remove(tcp_pcb** list, tcp_pcb* pcb) {
  tcp_rmv(list, pcb);
  tcp_pcb_purge(pcb);
  // A delayed ACK still goes out, so the peer is not left waiting for it.
  if (pcb->state != TIME_WAIT && pcb->state != LISTEN && (pcb->flags & TF_ACK_DELAY)) {
    pcb->flags |= TF_ACK_NOW;
    tcp_output(pcb);
  }
  if (pcb->state != LISTEN) {
    NETSTACK_ASSERT("unsent segments leaking", pcb->unsent == nullptr);
    NETSTACK_ASSERT("unacked segments leaking", pcb->unacked == nullptr);
    NETSTACK_ASSERT("ooseq segments leaking", pcb->ooseq == nullptr);
  }
  pcb->state = CLOSED;
  // With its port cleared the block no longer occupies that port, and tcp_bind accepts it again.
  pcb->local_port = 0;
}

void Stack::tcp_segs_free(tcp_seg* seg) {
  while (seg != nullptr) {
    tcp_seg* next = seg->next;
    tcp_seg_free(seg);
    seg = next;
  }
}

// Accepts null, so callers can pass a possibly empty segment.
void Stack::tcp_seg_free(tcp_seg* seg) {
  if (seg == nullptr) return;
  if (seg->p != nullptr) pbuf_free(seg->p);
  memp_free(MEMP_TCP_SEG, seg);
}

// A second record for the same buffer chain (out-of-order copies share the received buffers).
tcp_seg* Stack::tcp_seg_copy(const tcp_seg* seg) {
  auto* copy = static_cast<tcp_seg*>(memp_malloc(MEMP_TCP_SEG));
  if (copy == nullptr) return nullptr;
  *copy = *seg;
  // Both records now hold a reference to the same buffer chain, and each releases its own
  // reference in tcp_seg_free.
  pbuf_ref(copy->p);
  return copy;
}

void Stack::tcp_free_ooseq(tcp_pcb* pcb) {
  if (pcb->ooseq != nullptr) {
    tcp_segs_free(pcb->ooseq);
    pcb->ooseq = nullptr;
    // The SACK ranges describe the out-of-order queue, so they go with it.
    std::memset(pcb->rcv_sacks, 0, sizeof pcb->rcv_sacks);
  }
}

// ---- making room

void Stack::tcp_handle_closepend() {
  tcp_pcb* pcb = tcp_active_pcbs_;
  while (pcb != nullptr) {
    // next is saved before the call in case the FIN changes this block's link.
    tcp_pcb* next = pcb->next;
    if (pcb->flags & TF_CLOSEPEND) {
      pcb->flags &= static_cast<tcpflags_t>(~TF_CLOSEPEND);
      tcp_close_shutdown_fin(pcb);
    }
    pcb = next;
  }
}

void Stack::tcp_kill_timewait() {
  tcp_pcb* inactive = nullptr;
  std::uint32_t inactivity = 0;
  for (tcp_pcb* pcb = tcp_tw_pcbs_; pcb != nullptr; pcb = pcb->next) {
    // Unsigned subtraction survives tick wraparound, and >= lets later ties win. Example: at tick
    // 100, blocks stamped 40 and 70 have been idle 60 and 30 ticks, so the one stamped 40 is
    // aborted.
    if (tcp_ticks_ - pcb->tmr >= inactivity) {
      inactivity = tcp_ticks_ - pcb->tmr;
      inactive = pcb;
    }
  }
  // Aborting a TIME_WAIT block only unlinks and frees it: no reset goes out and no error callback
  // runs.
  if (inactive != nullptr) tcp_abort(inactive);
}

void Stack::tcp_kill_state(tcp_state state) {
  tcp_pcb* inactive = nullptr;
  std::uint32_t inactivity = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs_; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state == state && tcp_ticks_ - pcb->tmr >= inactivity) {
      inactivity = tcp_ticks_ - pcb->tmr;
      inactive = pcb;
    }
  }
  // These blocks are dropped without a reset, but their error callback still learns ERR_ABRT.
  if (inactive != nullptr) tcp_abandon(inactive, false);
}

void Stack::tcp_kill_prio(std::uint8_t prio) {
  // Example: a new block of priority 64 gives mprio 63. Any block of priority 63 or lower
  // qualifies, and a lower one found later lowers mprio, so the lowest priority wins and the
  // longest idle breaks ties. Blocks that all keep the default priority 64 are never chosen.
  std::uint8_t mprio = prio < config::TCP_PRIO_MAX ? prio : config::TCP_PRIO_MAX;
  if (mprio == 0) return;
  --mprio;  // only blocks of a lower priority than the new one
  std::uint32_t inactivity = 0;
  tcp_pcb* inactive = nullptr;
  for (tcp_pcb* pcb = tcp_active_pcbs_; pcb != nullptr; pcb = pcb->next) {
    if (pcb->prio < mprio || (pcb->prio == mprio && tcp_ticks_ - pcb->tmr >= inactivity)) {
      inactivity = tcp_ticks_ - pcb->tmr;
      inactive = pcb;
      mprio = pcb->prio;
    }
  }
  if (inactive != nullptr) tcp_abort(inactive);
}

// ---- set-up

std::uint16_t Stack::tcp_new_port() {
  // Ports run from 0xC000 to 0xFFFE. Reaching 0xFFFF or being below the range (such as a starting
  // value of 0) restarts at 0xC000.
  std::uint32_t tries = 0;
  for (;;) {
    ++tcp_port_;
    if (tcp_port_ == config::LOCAL_PORT_RANGE_END || tcp_port_ < config::LOCAL_PORT_RANGE_START) {
      tcp_port_ = config::LOCAL_PORT_RANGE_START;
    }
    bool used = false;
    for (tcp_pcb_listen* l = tcp_listen_pcbs_; l != nullptr && !used; l = l->next) {
      used = l->local_port == tcp_port_;
    }
    // A port counts as used if any bound, active or TIME_WAIT block holds it, whatever the
    // address.
    for (tcp_pcb* list : {tcp_bound_pcbs_, tcp_active_pcbs_, tcp_tw_pcbs_}) {
      for (tcp_pcb* pcb = list; pcb != nullptr && !used; pcb = pcb->next) {
        used = pcb->local_port == tcp_port_;
      }
    }
    if (!used) return tcp_port_;
    // After 16384 consecutive candidates are found in use, 0 reports that no port is free.
    if (++tries > config::LOCAL_PORT_RANGE_END - config::LOCAL_PORT_RANGE_START) return 0;
  }
}

err_t Stack::tcp_bind(tcp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port) {
  checkThread();
  if (pcb == nullptr) {
    diag("tcp_bind: invalid pcb");
    return ERR_VAL;
  }
  if (pcb->state != CLOSED) {
    diag("tcp_bind: can only bind in state CLOSED");
    return ERR_VAL;
  }
  // A second bind would put the block into the bound list twice.
  if (pcb->local_port != 0) {
    diag("tcp_bind: pcb already bound");
    return ERR_VAL;
  }
  // A null address means the wildcard.
  const ip4_addr_t wanted = address ? *address : IP4_ADDR_ANY;
  if (port == 0) {
    port = tcp_new_port();
    // Port 0 asks for an automatic port; if none is free the bind fails.
    if (port == 0) return ERR_BUF;
  } else {
    auto clashes = [&](const tcp_pcb_base* other) {
      return other->local_port == port && (ip4_addr_isany(&other->local_ip) ||
                                           ip4_addr_isany(&wanted) || other->local_ip == wanted);
    };
    for (tcp_pcb_listen* l = tcp_listen_pcbs_; l != nullptr; l = l->next) {
      if (clashes(l)) return ERR_USE;
    }
    for (tcp_pcb* list : {tcp_bound_pcbs_, tcp_active_pcbs_, tcp_tw_pcbs_}) {
      for (tcp_pcb* other = list; other != nullptr; other = other->next) {
        if (clashes(other)) return ERR_USE;
      }
    }
  }
  // A wildcard leaves local_ip as it was, so tcp_connect can later fill it in from the route.
  if (!ip4_addr_isany(&wanted)) pcb->local_ip = wanted;
  pcb->local_port = port;
  tcp_reg(&tcp_bound_pcbs_, pcb);
  return ERR_OK;
}

void Stack::tcp_bind_netif(tcp_pcb* pcb, const netif* interface) {
  if (pcb == nullptr) return;
  // A set index makes tcp_route ignore the routing table for this block.
  pcb->netif_idx = interface ? netif_get_index(interface) : NETIF_NO_INDEX;
}

tcp_pcb_listen* Stack::tcp_listen_with_backlog(tcp_pcb* pcb, std::uint8_t backlog) {
  // The backlog is not used.
  return tcp_listen_with_backlog_and_err(pcb, backlog, nullptr);
}

// The listen block replaces the closed block passed in. Until an accept callback is set, every
// new connection is aborted.
tcp_pcb_listen* Stack::tcp_listen_with_backlog_and_err(tcp_pcb* pcb, std::uint8_t, err_t* err) {
  checkThread();
  auto fail = [&](err_t code) -> tcp_pcb_listen* {
    if (err) *err = code;
    return nullptr;
  };
  if (pcb == nullptr) {
    diag("tcp_listen_with_backlog_and_err: invalid pcb");
    return fail(ERR_ARG);
  }
  if (pcb->state != CLOSED) {
    diag("tcp_listen_with_backlog_and_err: pcb already connected");
    return fail(ERR_CLSD);
  }
  // Only addressing, options and the callback argument carry over; the other callbacks on the old
  // block are dropped.
  auto* lpcb = static_cast<tcp_pcb_listen*>(memp_malloc(MEMP_TCP_PCB_LISTEN));
  if (lpcb == nullptr) return fail(ERR_MEM);
  std::construct_at(lpcb);
  lpcb->callback_arg = pcb->callback_arg;
  lpcb->local_port = pcb->local_port;
  lpcb->state = LISTEN;
  lpcb->prio = pcb->prio;
  lpcb->so_options = pcb->so_options;
  lpcb->netif_idx = pcb->netif_idx;
  lpcb->ttl = pcb->ttl;
  lpcb->tos = pcb->tos;
  lpcb->local_ip = pcb->local_ip;
  if (pcb->local_port != 0) tcp_rmv(&tcp_bound_pcbs_, pcb);
  // The caller's block is freed here, so only the returned listen block may be used from now on.
  tcp_free(pcb);
  lpcb->accept = nullptr;
  lpcb->next = tcp_listen_pcbs_;
  tcp_listen_pcbs_ = lpcb;
  if (err) *err = ERR_OK;
  return lpcb;
}

void Stack::tcp_arg(tcp_pcb* pcb, void* arg) {
  if (pcb) pcb->callback_arg = arg;
}
void Stack::tcp_arg(tcp_pcb_listen* pcb, void* arg) {
  if (pcb) pcb->callback_arg = arg;
}
void Stack::tcp_accept(tcp_pcb_listen* pcb, tcp_accept_fn accept) {
  // Ignored unless the block is listening.
  if (pcb != nullptr && pcb->state == LISTEN) pcb->accept = accept;
}
void Stack::tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
  if (pcb) pcb->recv = recv;
}
void Stack::tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
  if (pcb) pcb->sent = sent;
}
void Stack::tcp_err(tcp_pcb* pcb, tcp_err_fn err) {
  if (pcb) pcb->errf = err;
}
void Stack::tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, std::uint8_t interval) {
  if (pcb == nullptr) return;
  pcb->poll = poll;
  pcb->pollinterval = interval;
}

void Stack::tcp_setprio(tcp_pcb* pcb, std::uint8_t prio) {
  if (pcb) pcb->prio = prio;
}

// A nonzero local selects the local endpoint, zero the remote one; null outputs are skipped.
err_t Stack::tcp_tcp_get_tcp_addrinfo(const tcp_pcb* pcb, int local, ip4_addr_t* address,
                                      std::uint16_t* port) const {
  if (pcb == nullptr) return ERR_VAL;
  if (local) {
    if (address) *address = pcb->local_ip;
    if (port) *port = pcb->local_port;
  } else {
    if (address) *address = pcb->remote_ip;
    if (port) *port = pcb->remote_port;
  }
  return ERR_OK;
}

std::uint32_t Stack::tcp_next_iss() {
  // Each call advances the sequence base by the current tick count; for example, a base of 1000 at
  // tick 4 yields 1004.
  iss_ += tcp_ticks_;
  return iss_;
}

netif* Stack::tcp_route(const tcp_pcb* pcb, const ip4_addr_t* destination) const {
  // A block pinned to an interface always uses it.
  if (pcb != nullptr && pcb->netif_idx != NETIF_NO_INDEX) {
    return netif_get_by_index(pcb->netif_idx);
  }
  return ip4_route(destination);
}

// The send MSS never exceeds what the interface's MTU carries.
std::uint16_t Stack::tcp_eff_send_mss(std::uint16_t sendmss, const ip4_addr_t* destination) const {
  const netif* out = ip4_route(destination);
  // An MTU of 0, or one too small for the headers, leaves the MSS alone. Example: an MTU of 1500
  // gives a limit of 1460, so 536 stays; an MTU of 500 gives 460.
  if (out != nullptr && out->mtu != 0 && out->mtu > config::IP_HLEN + config::TCP_HLEN) {
    const auto limit = static_cast<std::uint16_t>(out->mtu - config::IP_HLEN - config::TCP_HLEN);
    if (limit < sendmss) sendmss = limit;
  }
  return sendmss;
}

err_t Stack::tcp_connect(tcp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port,
                         tcp_connected_fn connected) {
  checkThread();
  if (pcb == nullptr || address == nullptr) {
    diag("tcp_connect: invalid pcb");
    return ERR_VAL;
  }
  if (pcb->state != CLOSED) {
    diag("tcp_connect: can only connect from state CLOSED");
    return ERR_ISCONN;
  }
  pcb->remote_ip = *address;
  pcb->remote_port = port;
  // A missing route fails before any port is taken, and the block stays CLOSED.
  netif* out = tcp_route(pcb, &pcb->remote_ip);
  if (out == nullptr) return ERR_RTE;
  if (ip4_addr_isany(&pcb->local_ip)) pcb->local_ip = out->ip_addr;
  // A nonzero old port means the block sits on the bound list and must leave it once it becomes
  // active.
  const std::uint16_t oldLocalPort = pcb->local_port;
  if (pcb->local_port == 0) {
    pcb->local_port = tcp_new_port();
    if (pcb->local_port == 0) return ERR_BUF;
  }
  const std::uint32_t iss = tcp_next_iss();
  // No peer sequence number is known before the handshake.
  pcb->rcv_nxt = 0;
  pcb->snd_nxt = iss;
  // Everything before iss counts as acknowledged, and the SYN itself takes sequence number iss.
  pcb->lastack = iss - 1;
  pcb->snd_wl2 = iss - 1;
  pcb->snd_lbb = iss - 1;
  pcb->rcv_wnd = pcb->rcv_ann_wnd = config::TCP_WND;
  pcb->rcv_ann_right_edge = pcb->rcv_nxt;
  pcb->snd_wnd = config::TCP_WND;
  pcb->mss = tcp_eff_send_mss(config::INITIAL_MSS, &pcb->remote_ip);
  pcb->cwnd = 1;
  pcb->connected = connected;
  // Only once the SYN is queued does the block become SYN_SENT and move onto the active list; if
  // queuing fails it stays CLOSED and off that list.
  const err_t ret = tcp_enqueue_flags(pcb, TCP_SYN);
  if (ret == ERR_OK) {
    pcb->state = SYN_SENT;
    if (oldLocalPort != 0) tcp_rmv(&tcp_bound_pcbs_, pcb);
    tcp_reg_active(pcb);
    tcp_output(pcb);
  }
  return ret;
}

// ---- teardown

void Stack::tcp_listen_closed(tcp_pcb_listen* lpcb) {
  // Connections accepted from this listener drop their pointer to it, since it is about to be
  // freed.
  for (tcp_pcb* list : {tcp_bound_pcbs_, tcp_active_pcbs_, tcp_tw_pcbs_}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->listener == lpcb) pcb->listener = nullptr;
    }
  }
}

// Only SYN_RCVD, ESTABLISHED and CLOSE_WAIT send a FIN; every other state returns ERR_OK and
// changes nothing.
err_t Stack::tcp_close_shutdown_fin(tcp_pcb* pcb) {
  err_t err = ERR_OK;
  switch (pcb->state) {
    case SYN_RCVD:
    case ESTABLISHED:
      err = tcp_send_fin(pcb);
      if (err == ERR_OK) pcb->state = FIN_WAIT_1;
      break;
    case CLOSE_WAIT:
      err = tcp_send_fin(pcb);
      if (err == ERR_OK) pcb->state = LAST_ACK;
      break;
    default:
      return ERR_OK;
  }
  if (err == ERR_OK) {
    tcp_output(pcb);
  } else if (err == ERR_MEM) {
    // The fast timer queues the FIN once memory is back.
    pcb->flags |= TF_CLOSEPEND;
    // The caller sees success; the close finishes later through the fast timer or tcp_alloc's
    // first fallback.
    return ERR_OK;
  }
  return err;
}

err_t Stack::tcp_close_shutdown(tcp_pcb* pcb, bool rstOnUnackedData) {
  // A window below its maximum means data was handed over that tcp_recved never confirmed.
  // Example: 1000 bytes delivered without tcp_recved leave rcv_wnd at the maximum minus 1000, so
  // the close sends a reset.
  if (rstOnUnackedData && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
      (pcb->refused_data != nullptr || pcb->rcv_wnd != tcpWndMax())) {
    // The application did not take everything it was given: a reset tells the peer so.
    NETSTACK_ASSERT("pcb->flags & TF_RXCLOSED", pcb->flags & TF_RXCLOSED);
    tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
            pcb->remote_port);
    tcp_pcb_purge(pcb);
    tcp_rmv_active(pcb);
    pcb->flags &= static_cast<tcpflags_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    if (tcp_input_pcb_ == pcb) {
      // Freed at the end of this block's own segment processing.
      in_.recv_flags |= TF_CLOSED;
    } else {
      tcp_free(pcb);
    }
    return ERR_OK;
  }
  switch (pcb->state) {
    // A CLOSED block may still sit on the bound list; a SYN_SENT block has nothing to finish with
    // a FIN, so both are freed at once.
    case CLOSED:
      if (pcb->local_port != 0) tcp_rmv(&tcp_bound_pcbs_, pcb);
      tcp_free(pcb);
      return ERR_OK;
    case SYN_SENT:
      tcp_pcb_remove_active(pcb);
      tcp_free(pcb);
      return ERR_OK;
    default:
      return tcp_close_shutdown_fin(pcb);
  }
}

err_t Stack::tcp_close(tcp_pcb* pcb) {
  checkThread();
  if (pcb == nullptr) {
    diag("tcp_close: invalid pcb");
    return ERR_ARG;
  }
  // Marks receiving as over; the reset path in tcp_close_shutdown checks for this flag.
  pcb->flags |= TF_RXCLOSED;
  return tcp_close_shutdown(pcb, true);
}

err_t Stack::tcp_close(tcp_pcb_listen* lpcb) {
  checkThread();
  if (lpcb == nullptr) {
    diag("tcp_close: invalid pcb");
    return ERR_ARG;
  }
  tcp_listen_closed(lpcb);
  tcp_pcb_listen** link = &tcp_listen_pcbs_;
  while (*link != nullptr && *link != lpcb) link = &(*link)->next;
  if (*link == lpcb) *link = lpcb->next;
  tcp_free_listen(lpcb);
  return ERR_OK;
}

err_t Stack::tcp_shutdown(tcp_pcb* pcb, int shutRx, int shutTx) {
  checkThread();
  if (pcb == nullptr) {
    diag("tcp_shutdown: invalid pcb");
    return ERR_ARG;
  }
  // Shutting both directions is a full close; shutting only receive drops the refused data and
  // keeps the connection.
  if (shutRx) {
    pcb->flags |= TF_RXCLOSED;
    if (shutTx) return tcp_close_shutdown(pcb, true);
    if (pcb->refused_data != nullptr) {
      pbuf_free(pcb->refused_data);
      pcb->refused_data = nullptr;
    }
  }
  if (shutTx) {
    switch (pcb->state) {
      case SYN_RCVD:
      case ESTABLISHED:
      case CLOSE_WAIT:
        // Both flags set returned above, so shutRx is zero here and the close sends a FIN, not a
        // reset.
        return tcp_close_shutdown(pcb, shutRx != 0);
      default:
        return ERR_CONN;
    }
  }
  return ERR_OK;
}

// Drops the block at once. Active blocks send a reset when `reset` says so; the error callback
// then learns ERR_ABRT.
void Stack::tcp_abandon(tcp_pcb* pcb, bool reset) {
  NETSTACK_ASSERT("don't call tcp_abort/tcp_abandon for listen-pcbs", pcb->state != LISTEN);
  // A TIME_WAIT block is freed quietly, without a reset or an error callback.
  if (pcb->state == TIME_WAIT) {
    tcp_pcb_remove(&tcp_tw_pcbs_, pcb);
    tcp_free(pcb);
    return;
  }
  // These are read now because the block is freed before the reset values are used and before the
  // callback runs.
  const std::uint32_t seqno = pcb->snd_nxt;
  const std::uint32_t ackno = pcb->rcv_nxt;
  tcp_err_fn errf = pcb->errf;
  void* errfArg = pcb->callback_arg;
  bool sendRst = false;
  std::uint16_t localPort = 0;
  if (pcb->state == CLOSED) {
    if (pcb->local_port != 0) tcp_rmv(&tcp_bound_pcbs_, pcb);
  } else {
    sendRst = reset;
    // The port is saved first because tcp_pcb_remove clears local_port.
    localPort = pcb->local_port;
    tcp_pcb_remove_active(pcb);
  }
  // For a CLOSED block these queues were not purged, since tcp_pcb_purge skips that state, so they
  // are freed here.
  tcp_segs_free(pcb->unacked);
  tcp_segs_free(pcb->unsent);
  tcp_segs_free(pcb->ooseq);
  pcb->unacked = pcb->unsent = pcb->ooseq = nullptr;
  if (sendRst) {
    tcp_rst(pcb, seqno, ackno, &pcb->local_ip, &pcb->remote_ip, localPort, pcb->remote_port);
  }
  tcp_free(pcb);
  // The block is already freed; the callback receives only its argument.
  if (errf) errf(errfArg, ERR_ABRT);
}

void Stack::tcp_abort(tcp_pcb* pcb) {
  checkThread();
  if (pcb == nullptr) return;
  tcp_abandon(pcb, true);
}

// ---- receive window

std::uint32_t Stack::tcp_update_rcv_ann_wnd(tcp_pcb* pcb) {
  // The announced right edge only moves once it can grow by at least min(TCP_WND/2, mss). Example:
  // mss 536, announced edge 10000, rcv_nxt 5000 and rcv_wnd 5600 give an edge of 10600 ≥ 10536, so
  // the whole 5600 is announced and 600 is returned. With rcv_wnd 5400 the edge 10400 falls short,
  // so the announced window is 10000 - 5000 = 5000 and 0 is returned.
  const std::uint32_t newRightEdge = pcb->rcv_nxt + pcb->rcv_wnd;
  const std::uint32_t step = std::min<std::uint32_t>(config::TCP_WND / 2, pcb->mss);
  if (seqGeq(newRightEdge, pcb->rcv_ann_right_edge + step)) {
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    return newRightEdge - pcb->rcv_ann_right_edge;
  }
  if (seqGt(pcb->rcv_nxt, pcb->rcv_ann_right_edge)) {
    pcb->rcv_ann_wnd = 0;
  } else {
    pcb->rcv_ann_wnd = pcb->rcv_ann_right_edge - pcb->rcv_nxt;
  }
  return 0;
}

void Stack::tcp_recved(tcp_pcb* pcb, std::uint16_t length) {
  checkThread();
  if (pcb == nullptr) {
    diag("tcp_recved: invalid pcb");
    return;
  }
  const std::uint32_t wanted = pcb->rcv_wnd + length;
  // The addition saturates at tcpWndMax, and the wanted < rcv_wnd test catches 32-bit wraparound.
  pcb->rcv_wnd = (wanted > tcpWndMax() || wanted < pcb->rcv_wnd) ? tcpWndMax() : wanted;
  const std::uint32_t inflation = tcp_update_rcv_ann_wnd(pcb);
  // Only growth of 5840 bytes or more forces an immediate window update; smaller growth sends
  // nothing now.
  if (inflation >= config::TCP_WND_UPDATE_THRESHOLD) {
    pcb->flags |= TF_ACK_NOW;
    tcp_output(pcb);
  }
}

// ---- delivery to the application

// The receive behaviour of a block without a receive callback: take and confirm data, close on
// the peer's FIN.
err_t Stack::tcp_recv_null(tcp_pcb* pcb, pbuf* p, err_t err) {
  if (p != nullptr) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  } else if (err == ERR_OK) {
    return tcp_close(pcb);
  }
  return ERR_OK;
}

err_t Stack::tcp_process_refused_data(tcp_pcb* pcb) {
  while (pcb->refused_data != nullptr) {
    // The flags are read before the callback, which takes the buffer and may free it.
    const std::uint8_t refusedFlags = pcb->refused_data->flags;
    pbuf* refused = pcb->refused_data;
    pbuf* rest = nullptr;
    // The head of the chain is split off for this delivery, and the remainder waits in
    // refused_data.
    pbuf_split_64k(refused, &rest);
    pcb->refused_data = rest;
    err_t err;
    if (pcb->recv != nullptr) {
      err = pcb->recv(pcb->callback_arg, pcb, refused, ERR_OK);
    } else {
      err = tcp_recv_null(pcb, refused, ERR_OK);
    }
    if (err == ERR_OK) {
      if ((refusedFlags & PBUF_FLAG_TCP_FIN) && rest == nullptr) {
        // The FIN waited behind the refused data: report the end of stream now.
        if (pcb->rcv_wnd != tcpWndMax()) ++pcb->rcv_wnd;
        err_t closed = pcb->recv != nullptr ? pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK)
                                            : tcp_recv_null(pcb, nullptr, ERR_OK);
        if (closed == ERR_ABRT) return ERR_ABRT;
      }
    } else if (err == ERR_ABRT) {
      return ERR_ABRT;
    } else {
      // A refusal rejoins the chain and keeps all of it for the next fast-timer run.
      if (rest != nullptr) pbuf_cat(refused, rest);
      pcb->refused_data = refused;
      return ERR_INPROGRESS;
    }
  }
  return ERR_OK;
}

// ---- timers

void Stack::tcp_tmr() {
  tcp_fasttmr();
  // tcp_timer_ is odd on every second call, so the slow timer runs on calls 1, 3, 5 and so on,
  // every 500 ms at the 250 ms interval.
  if (++tcp_timer_ & 1) tcp_slowtmr();
}

void Stack::tcp_fasttmr() {
  // A new counter value marks this pass; a restarted scan skips blocks already stamped with it.
  ++tcp_timer_ctr_;
restart:
  tcp_pcb* pcb = tcp_active_pcbs_;
  while (pcb != nullptr) {
    if (pcb->last_timer == tcp_timer_ctr_) {
      pcb = pcb->next;
      continue;
    }
    pcb->last_timer = tcp_timer_ctr_;
    if (pcb->flags & TF_ACK_DELAY) {
      // Sent now; a failed send leaves the flags set and the next run tries again.
      pcb->flags |= TF_ACK_NOW;
      tcp_output(pcb);
    }
    if (pcb->flags & TF_CLOSEPEND) {
      pcb->flags &= static_cast<tcpflags_t>(~TF_CLOSEPEND);
      tcp_close_shutdown_fin(pcb);
    }
    tcp_pcb* next = pcb->next;
    if (pcb->refused_data != nullptr) {
      // If delivering refused data changed the active list, next may be stale, so the scan
      // restarts from the head.
      tcp_active_pcbs_changed_ = false;
      tcp_process_refused_data(pcb);
      if (tcp_active_pcbs_changed_) goto restart;
    }
    pcb = next;
  }
}

void Stack::tcp_slowtmr() {
  // tcp_ticks_ counts 500 ms slow ticks; every timeout below is divided by TCP_SLOW_INTERVAL to
  // match.
  ++tcp_ticks_;
  ++tcp_timer_ctr_;
restart:
  tcp_pcb* prev = nullptr;
  tcp_pcb* pcb = tcp_active_pcbs_;
  while (pcb != nullptr) {
    NETSTACK_ASSERT("tcp_slowtmr: active pcb->state != CLOSED", pcb->state != CLOSED);
    NETSTACK_ASSERT("tcp_slowtmr: active pcb->state != LISTEN", pcb->state != LISTEN);
    NETSTACK_ASSERT("tcp_slowtmr: active pcb->state != TIME-WAIT", pcb->state != TIME_WAIT);
    if (pcb->last_timer == tcp_timer_ctr_) {
      prev = pcb;
      pcb = pcb->next;
      continue;
    }
    pcb->last_timer = tcp_timer_ctr_;
    bool remove = false;
    bool reset = false;
    // An unanswered SYN is given up after 6 retransmissions, any other state after 12.
    if (pcb->state == SYN_SENT && pcb->nrtx >= config::TCP_SYNMAXRTX) {
      remove = true;
    } else if (pcb->nrtx >= config::TCP_MAXRTX) {
      remove = true;
    } else if (pcb->persist_backoff > 0) {
      NETSTACK_ASSERT("tcp_slowtimr: persist ticking with in-flight data", pcb->unacked == nullptr);
      NETSTACK_ASSERT("tcp_slowtimr: persist ticking with empty send buffer",
                      pcb->unsent != nullptr);
      if (pcb->persist_probe >= config::TCP_MAXRTX) {
        remove = true;
      } else {
        // The persist interval comes from the backoff table; when the count reaches it, a zero
        // window gets a probe, and otherwise the first unsent segment is cut to fit the window and
        // sent. A failure moves to the next slot, up to the table's end.
        const std::uint8_t interval = tcpPersistBackoff[pcb->persist_backoff - 1];
        if (pcb->persist_cnt < interval) ++pcb->persist_cnt;
        if (pcb->persist_cnt >= interval) {
          bool nextSlot = true;
          if (pcb->snd_wnd == 0) {
            if (tcp_zero_window_probe(pcb) != ERR_OK) nextSlot = false;
          } else {
            const auto split =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(pcb->snd_wnd, 0xFFFF));
            if (tcp_split_unsent_seg(pcb, split) == ERR_OK && tcp_output(pcb) == ERR_OK) {
              nextSlot = false;  // sending stopped the persist timer
            }
          }
          if (nextSlot) {
            pcb->persist_cnt = 0;
            if (pcb->persist_backoff < sizeof tcpPersistBackoff) ++pcb->persist_backoff;
          }
        }
      }
    } else {
      // rtime stops at 0x7FFF, and a stopped timer (-1) does not count.
      if (pcb->rtime >= 0 && pcb->rtime < 0x7FFF) ++pcb->rtime;
      if (pcb->rtime >= pcb->rto) {
        // Also back off when nothing is in flight but something waits: sending failed before.
        if (tcp_rexmit_rto_prepare(pcb) == ERR_OK ||
            (pcb->unacked == nullptr && pcb->unsent != nullptr)) {
          if (pcb->state != SYN_SENT) {
            // The backoff index stops at the table's last entry. Example: sa 48 and sv 4 give a
            // base of 48 >> 3 + 4 = 10 ticks, which the entry shifts left, capped at 0x7FFF.
            const std::uint8_t index =
                pcb->nrtx < sizeof tcpBackoff ? pcb->nrtx : sizeof tcpBackoff - 1;
            const int rto = ((pcb->sa >> 3) + pcb->sv) << tcpBackoff[index];
            pcb->rto = static_cast<std::int16_t>(std::min(rto, 0x7FFF));
          }
          pcb->rtime = 0;
          const std::uint32_t effWnd = std::min(pcb->cwnd, pcb->snd_wnd);
          // The threshold becomes half the effective window, but at least two segments. Example:
          // cwnd 8000, snd_wnd 20000 and mss 1460 give 4000, while cwnd 2000 gives max(1000, 2920)
          // = 2920; cwnd restarts at one segment.
          pcb->ssthresh = std::max<std::uint32_t>(effWnd >> 1, std::uint32_t{pcb->mss} << 1);
          pcb->cwnd = pcb->mss;
          pcb->bytes_acked = 0;
          tcp_rexmit_rto_commit(pcb);
        }
      }
    }
    // Only after the application closed receiving does FIN_WAIT_2 expire, after 20000 / 500 = 40
    // ticks.
    if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) &&
        tcp_ticks_ - pcb->tmr > config::TCP_FIN_WAIT_TIMEOUT / config::TCP_SLOW_INTERVAL) {
      remove = true;
    }
    if ((pcb->so_options & SOF_KEEPALIVE) &&
        (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
      // With default values, the connection is dropped with a reset after (7200000 + 9 × 75000) /
      // 500 = 15750 idle ticks. Before that, a probe is sent each time idleness passes keep_idle
      // plus one more 75 s interval per probe already sent.
      const std::uint32_t idle = tcp_ticks_ - pcb->tmr;
      if (idle > (pcb->keep_idle + config::TCP_KEEPCNT_DEFAULT * config::TCP_KEEPINTVL_DEFAULT) /
                     config::TCP_SLOW_INTERVAL) {
        remove = true;
        reset = true;
      } else if (idle > (pcb->keep_idle + pcb->keep_cnt_sent * config::TCP_KEEPINTVL_DEFAULT) /
                            config::TCP_SLOW_INTERVAL) {
        if (tcp_keepalive(pcb) == ERR_OK) ++pcb->keep_cnt_sent;
      }
    }
    // Out-of-order data that waited this long will come again from the peer.
    if (pcb->ooseq != nullptr &&
        tcp_ticks_ - pcb->tmr >= static_cast<std::uint32_t>(pcb->rto) * config::TCP_OOSEQ_TIMEOUT) {
      tcp_free_ooseq(pcb);
    }
    if (pcb->state == SYN_RCVD &&
        tcp_ticks_ - pcb->tmr > config::TCP_SYN_RCVD_TIMEOUT / config::TCP_SLOW_INTERVAL) {
      remove = true;
    }
    if (pcb->state == LAST_ACK &&
        tcp_ticks_ - pcb->tmr > 2 * config::TCP_MSL / config::TCP_SLOW_INTERVAL) {
      remove = true;
    }

    // The callback and argument are saved, the block is unlinked through prev and freed, and only
    // then does the callback run; a reset goes out only on keepalive expiry.
    if (remove) {
      tcp_err_fn errf = pcb->errf;
      void* errfArg = pcb->callback_arg;
      tcp_pcb_purge(pcb);
      (prev != nullptr ? prev->next : tcp_active_pcbs_) = pcb->next;
      if (reset) {
        tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                pcb->remote_port);
      }
      tcp_pcb* gone = pcb;
      pcb = pcb->next;
      tcp_free(gone);
      tcp_active_pcbs_changed_ = false;
      if (errf) errf(errfArg, ERR_ABRT);
      // If the callback changed the active list, prev may be stale, so the scan restarts; blocks
      // already done are skipped by their pass stamp.
      if (tcp_active_pcbs_changed_) goto restart;
    } else {
      prev = pcb;
      pcb = pcb->next;
      ++prev->polltmr;
      // The poll callback runs every pollinterval slow ticks, and every tick when the interval is
      // 0; ERR_OK, or no callback at all, is followed by tcp_output.
      if (prev->polltmr >= prev->pollinterval) {
        prev->polltmr = 0;
        tcp_active_pcbs_changed_ = false;
        err_t err = prev->poll ? prev->poll(prev->callback_arg, prev) : ERR_OK;
        if (tcp_active_pcbs_changed_) goto restart;
        if (err == ERR_OK) tcp_output(prev);
      }
    }
  }

  prev = nullptr;
  pcb = tcp_tw_pcbs_;
  while (pcb != nullptr) {
    NETSTACK_ASSERT("tcp_slowtmr: TIME-WAIT pcb->state == TIME-WAIT", pcb->state == TIME_WAIT);
    // A TIME_WAIT block is freed after 240 ticks (two MSL), without a reset or a callback.
    if (tcp_ticks_ - pcb->tmr > 2 * config::TCP_MSL / config::TCP_SLOW_INTERVAL) {
      tcp_pcb_purge(pcb);
      (prev != nullptr ? prev->next : tcp_tw_pcbs_) = pcb->next;
      tcp_pcb* gone = pcb;
      pcb = pcb->next;
      tcp_free(gone);
    } else {
      prev = pcb;
      pcb = pcb->next;
    }
  }
}

}  // namespace wirelark::netstack
