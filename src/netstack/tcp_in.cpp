/*
 * Receives IPv4 TCP segments and drives each connection's state machine. tcp_input checks the
 * header and checksum, stores header fields and option pointers in the shared in_ state, then
 * looks for a matching control block among active, TIME-WAIT and listening ones, in that order. It
 * passes the segment to tcp_process, tcp_timewait_input or tcp_listen_input. tcp_process handles
 * resets, SYNs and state changes, and calls tcp_receive for acknowledgements, windows, congestion
 * and in-order or out-of-order data. Results come back through in_.recv_flags, in_.recv_acked and
 * in_.recv_data, which tcp_input reports to the application callbacks. tcp_parseopt reads option
 * bytes through tcp_get_next_optbyte, so tcp_input must fill in_ before any of these run.
 */
#include <cstring>

#include "netstack/inet_chksum.h"
#include "netstack/stack.h"
#include "netstack/stack_assert.h"
#include "netstack/stack_config.h"
#include "netstack/tcp_priv.h"

namespace wirelark::netstack {

using namespace tcpdetail;

namespace {
// Option kind values as they appear in the first byte of each TCP option.
constexpr std::uint8_t LWIP_TCP_OPT_EOL = 0;
constexpr std::uint8_t LWIP_TCP_OPT_NOP = 1;
constexpr std::uint8_t LWIP_TCP_OPT_MSS = 2;
constexpr std::uint8_t LWIP_TCP_OPT_WS = 3;
constexpr std::uint8_t LWIP_TCP_OPT_SACK_PERM = 4;

// The initial congestion window of RFC 5681 for this MSS.
std::uint32_t initialCwnd(std::uint16_t mss) {
  // Four segments, but at least two and capped at 4380 bytes; e.g. mss 1460 gives min(5840,
  // max(2920, 4380)) = 4380, while mss 536 gives min(2144, 4380) = 2144.
  return std::min<std::uint32_t>(4u * mss, std::max<std::uint32_t>(2u * mss, 4380u));
}
}  // namespace

// Consumes p on every path: it is freed on an early drop, freed right after a TIME-WAIT or
// listener handler returns, or kept in in_.inseg and released at done unless tcp_receive moved it
// to in_.recv_data.
void Stack::tcp_input(pbuf* p, netif* inp) {
  // Used as return drop(), so each early exit frees the buffer.
  auto drop = [&] { pbuf_free(p); };
  // The fixed header must lie in the first buffer, since hdr below reads it straight from
  // p->payload.
  if (p->len < config::TCP_HLEN) return drop();
  const ip4_addr_t source = ip_data_.current_iphdr_src;
  const ip4_addr_t destination = ip_data_.current_iphdr_dest;
  // Segments to a broadcast or multicast address are dropped without sending a reset.
  if (ip4_addr_isbroadcast(destination, ip_data_.current_netif) ||
      ip4_addr_ismulticast(destination)) {
    return drop();
  }
  // The pseudo-header checksum over the whole chain comes out zero for an intact segment.
  if (ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &source, &destination) != 0) return drop();

  auto* hdr = static_cast<std::uint8_t*>(p->payload);
  // The data offset sits in the upper four bits of its byte and counts 32-bit words; a value of 8
  // there means a 32-byte header.
  const std::uint16_t hdrlen = static_cast<std::uint16_t>((hdr[wire::tcp::HDRLEN] >> 4) * 4);
  // An offset shorter than the fixed header, or longer than the whole segment, marks the segment
  // as malformed.
  if (hdrlen < config::TCP_HLEN || hdrlen > p->tot_len) return drop();

  // These fields let tcp_get_next_optbyte find option bytes later, even when the options span two
  // buffers; hdr stays valid because p is not freed until processing ends.
  in_.tcphdr = hdr;
  in_.tcphdr_optlen = static_cast<std::uint16_t>(hdrlen - config::TCP_HLEN);
  in_.tcphdr_opt2 = nullptr;
  // Common case: the whole header is in the first buffer, so removing it leaves the payload
  // pointer at the first data byte.
  if (p->len >= hdrlen) {
    in_.tcphdr_opt1len = in_.tcphdr_optlen;
    pbuf_remove_header(p, hdrlen);
  } else {
    // The options run on into the second buffer.
    in_.tcphdr_opt1len = static_cast<std::uint16_t>(p->len - config::TCP_HLEN);
    // Option bytes still to be read from p->next: the total option length minus the part that fits
    // in p.
    const std::uint16_t opt2len =
        static_cast<std::uint16_t>(in_.tcphdr_optlen - in_.tcphdr_opt1len);
    // Empties p so that it stays in the chain as a zero-length head with its payload pointer past
    // the header.
    pbuf_remove_header(p, p->len);
    // The second buffer must hold the rest of the options, or the segment is dropped.
    if (p->next == nullptr || opt2len > p->next->len) return drop();
    in_.tcphdr_opt2 = static_cast<std::uint8_t*>(p->next->payload);
    pbuf_remove_header(p->next, opt2len);
    // Removing the header from p->next shrinks only that buffer's counts, so the head's tot_len is
    // reduced by hand to keep the chain consistent, as the asserts below check.
    p->tot_len = static_cast<std::uint16_t>(p->tot_len - opt2len);
    NETSTACK_ASSERT("p->len == 0", p->len == 0);
    NETSTACK_ASSERT("p->tot_len == p->next->tot_len", p->tot_len == p->next->tot_len);
  }

  // Fields are read through the saved hdr pointer, which still points at the header after the
  // payload pointers moved.
  in_.src = wire::load16(hdr + wire::tcp::SRC);
  in_.dest = wire::load16(hdr + wire::tcp::DEST);
  in_.seqno = wire::load32(hdr + wire::tcp::SEQNO);
  in_.ackno = wire::load32(hdr + wire::tcp::ACKNO);
  in_.wnd = wire::load16(hdr + wire::tcp::WND);
  in_.flags = hdr[wire::tcp::FLAGS] & TCP_FLAGS;
  // SYN and FIN each occupy one sequence number, so tcplen is the payload length plus one when
  // either is set.
  const std::uint32_t tcplen = p->tot_len + ((in_.flags & (TCP_FIN | TCP_SYN)) ? 1u : 0u);
  // A 65535-byte payload plus a SYN or FIN would not fit the 16-bit field.
  if (tcplen > 0xFFFF) return drop();
  in_.tcplen = static_cast<std::uint16_t>(tcplen);

  const std::uint8_t arrivalIndex = netif_get_index(inp);
  // A four-tuple match, with the segment's source compared against the control block's remote side
  // and its destination against the local side.
  auto matches = [&](const tcp_pcb* pcb) {
    return pcb->remote_port == in_.src && pcb->local_port == in_.dest && pcb->remote_ip == source &&
           pcb->local_ip == destination;
  };

  tcp_pcb* pcb = nullptr;
  tcp_pcb* prev = nullptr;
  for (tcp_pcb* candidate = tcp_active_pcbs_; candidate != nullptr;
       prev = candidate, candidate = candidate->next) {
    // The active list holds only connections past LISTEN and before TIME-WAIT; TIME-WAIT and
    // listening control blocks live on their own lists.
    NETSTACK_ASSERT("tcp_input: active pcb->state != CLOSED", candidate->state != CLOSED);
    NETSTACK_ASSERT("tcp_input: active pcb->state != TIME-WAIT", candidate->state != TIME_WAIT);
    NETSTACK_ASSERT("tcp_input: active pcb->state != LISTEN", candidate->state != LISTEN);
    // A control block bound to an interface matches only segments that arrived on that interface;
    // NETIF_NO_INDEX accepts any interface.
    if (candidate->netif_idx != NETIF_NO_INDEX && candidate->netif_idx != arrivalIndex) continue;
    if (matches(candidate)) {
      NETSTACK_ASSERT("tcp_input: pcb->next != pcb (before cache)", candidate->next != candidate);
      // The busiest connection stays at the front of the list.
      if (prev != nullptr) {
        // Move-to-front: the block is unlinked after prev and pushed on the head, so the next
        // segment of the same flow matches on the first compare.
        prev->next = candidate->next;
        candidate->next = tcp_active_pcbs_;
        tcp_active_pcbs_ = candidate;
      }
      pcb = candidate;
      break;
    }
  }

  if (pcb == nullptr) {
    // Searched only when no active connection matches; a matching TIME-WAIT entry consumes the
    // segment completely.
    for (tcp_pcb* tw = tcp_tw_pcbs_; tw != nullptr; tw = tw->next) {
      if (tw->netif_idx != NETIF_NO_INDEX && tw->netif_idx != arrivalIndex) continue;
      if (matches(tw)) {
        tcp_timewait_input(tw);
        pbuf_free(p);
        return;
      }
    }
    // A listener on the any-address takes every destination address and port; one bound to an
    // address needs both to match. The first match in the list wins.
    tcp_pcb_listen* lprev = nullptr;
    for (tcp_pcb_listen* lpcb = tcp_listen_pcbs_; lpcb != nullptr;
         lprev = lpcb, lpcb = lpcb->next) {
      if (lpcb->netif_idx != NETIF_NO_INDEX && lpcb->netif_idx != arrivalIndex) continue;
      const bool hit = ip4_addr_isany(&lpcb->local_ip) ||
                       (lpcb->local_port == in_.dest && lpcb->local_ip == destination);
      if (!hit) continue;
      // Move-to-front, as in the active list.
      if (lprev != nullptr) {
        lprev->next = lpcb->next;
        lpcb->next = tcp_listen_pcbs_;
        tcp_listen_pcbs_ = lpcb;
      }
      // tcp_listen_input reads everything it needs from in_, so p can be freed as soon as it
      // returns.
      tcp_listen_input(lpcb);
      pbuf_free(p);
      return;
    }
    // With no control block, anything but a reset is answered with a reset whose sequence number
    // is the peer's ACK and whose ACK covers the whole segment; e.g. seqno 1000 with 10 bytes and
    // a FIN gives ack 1011.
    if ((in_.flags & TCP_RST) == 0) {
      tcp_rst(nullptr, in_.ackno, in_.seqno + in_.tcplen, &destination, &source, in_.dest, in_.src,
              inp);
    }
    pbuf_free(p);
    return;
  }

  // in_.inseg describes the whole payload; tcp_receive may trim it, or take ownership of p by
  // clearing inseg.p.
  in_.inseg = tcp_seg{};
  in_.inseg.len = p->tot_len;
  in_.inseg.p = p;
  in_.inseg.tcphdr = hdr;
  // Per-segment results that tcp_process and tcp_receive fill in start out empty.
  in_.recv_data = nullptr;
  in_.recv_flags = 0;
  in_.recv_acked = 0;
  if (in_.flags & TCP_PSH) p->flags |= PBUF_FLAG_PUSH;

  // Data the application refused earlier is offered again first, since new data may not be queued
  // behind it (recv_data is asserted empty when it is delivered).
  if (pcb->refused_data != nullptr) {
    const bool aborted = tcp_process_refused_data(pcb) == ERR_ABRT;
    // If refused data is still held, a segment that takes sequence space is dropped unprocessed; a
    // pure ACK still goes on to tcp_process.
    if (aborted || (pcb->refused_data != nullptr && in_.tcplen > 0)) {
      // A zero-window probe while the application still refuses data: answer it with the
      // current window, drop the data.
      if (!aborted && pcb->rcv_ann_wnd == 0) tcp_send_empty_ack(pcb);
      goto done;
    }
  }

  tcp_input_pcb_ = pcb;
  // ERR_ABRT means the connection was aborted during processing, so nothing below touches pcb.
  if (tcp_process(pcb) != ERR_ABRT) {
    // An accepted reset: report ERR_RST, then unlink and free the control block.
    if (in_.recv_flags & TF_RESET) {
      if (pcb->errf) pcb->errf(pcb->callback_arg, ERR_RST);
      tcp_pcb_remove(&tcp_active_pcbs_, pcb);
      tcp_free(pcb);
      goto done;
    }
    // recv_acked is 32-bit but the sent callback takes 16 bits, so large acknowledgements are
    // reported in chunks of at most 65535; e.g. 70000 bytes give 65535, then 4465.
    while (in_.recv_acked > 0) {
      const auto acked16 =
          static_cast<std::uint16_t>(std::min<std::uint32_t>(in_.recv_acked, 0xFFFF));
      in_.recv_acked -= acked16;
      if (pcb->sent != nullptr && pcb->sent(pcb->callback_arg, pcb, acked16) == ERR_ABRT) {
        goto done;
      }
    }
    // When TF_CLOSED is set, as LAST_ACK does once our FIN is acknowledged, the connection is
    // freed before any data is delivered.
    if (tcp_input_delayed_close(pcb)) goto done;
    if (in_.recv_data != nullptr) {
      NETSTACK_ASSERT("pcb->refused_data == NULL", pcb->refused_data == nullptr);
      if (pcb->flags & TF_RXCLOSED) {
        // Data after the application closed: it will never be read, so reset.
        pbuf_free(in_.recv_data);
        in_.recv_data = nullptr;
        tcp_abort(pcb);
        goto done;
      }
      // recv_data is cleared before the callbacks, so the cleanup at done never touches a buffer
      // that now belongs to the application.
      pbuf* data = in_.recv_data;
      in_.recv_data = nullptr;
      while (data != nullptr) {
        pbuf* rest = nullptr;
        // Splits off whatever lies beyond 64 KiB into rest, so each callback gets a chain whose
        // length fits 16 bits.
        pbuf_split_64k(data, &rest);
        const err_t err = pcb->recv != nullptr ? pcb->recv(pcb->callback_arg, pcb, data, ERR_OK)
                                               : tcp_recv_null(pcb, data, ERR_OK);
        // The callback aborted the connection: the undelivered tail is freed and pcb is not
        // touched again.
        if (err == ERR_ABRT) {
          if (rest) pbuf_free(rest);
          goto done;
        }
        // Any other error means the data was refused; the undelivered part is kept whole in
        // refused_data and offered again on the next segment.
        if (err != ERR_OK) {
          if (rest) pbuf_cat(data, rest);
          pcb->refused_data = data;
          break;
        }
        if (in_.recv_flags & TF_CLOSED) {
          // The application closed with a reset from inside the callback: nothing more to give.
          if (rest) pbuf_free(rest);
          break;
        }
        data = rest;
      }
    }
    // A FIN is reported to the application as a null buffer, unless the connection closed in the
    // meantime.
    if ((in_.recv_flags & TF_GOT_FIN) && !(in_.recv_flags & TF_CLOSED)) {
      if (pcb->refused_data != nullptr) {
        pcb->refused_data->flags |= PBUF_FLAG_TCP_FIN;  // reported after the data
      } else {
        // The FIN took one sequence number from the window; it is given back unless the window is
        // already at its maximum.
        if (pcb->rcv_wnd != tcpWndMax()) ++pcb->rcv_wnd;
        const err_t err = pcb->recv != nullptr ? pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK)
                                               : tcp_recv_null(pcb, nullptr, ERR_OK);
        if (err == ERR_ABRT) goto done;
      }
    }
    tcp_input_pcb_ = nullptr;
    if (tcp_input_delayed_close(pcb)) goto done;
    // Sends any ACK flagged during processing and any data the updated windows now allow.
    tcp_output(pcb);
  }

// Every path that keeps the segment ends here; if inseg.p is still set, tcp_receive did not pass
// the buffer on, so it is freed.
done:
  tcp_input_pcb_ = nullptr;
  in_.recv_data = nullptr;
  if (in_.inseg.p != nullptr) {
    pbuf_free(in_.inseg.p);
    in_.inseg.p = nullptr;
  }
}

// Returns true when the connection was closed and freed, after which the caller must not use pcb.
bool Stack::tcp_input_delayed_close(tcp_pcb* pcb) {
  if ((in_.recv_flags & TF_CLOSED) == 0) return false;
  // An application that shut only its sending side learns that the connection closed.
  if (!(pcb->flags & TF_RXCLOSED) && pcb->errf) pcb->errf(pcb->callback_arg, ERR_CLSD);
  tcp_pcb_remove(&tcp_active_pcbs_, pcb);
  tcp_free(pcb);
  return true;
}

// A segment for a listener. A SYN opens a connection whose local address and port are the ones
// the peer asked for.
void Stack::tcp_listen_input(tcp_pcb_listen* lpcb) {
  const ip4_addr_t source = ip_data_.current_iphdr_src;
  const ip4_addr_t destination = ip_data_.current_iphdr_dest;
  // A reset sent to a listener is ignored.
  if (in_.flags & TCP_RST) return;
  // An ACK cannot belong to any connection of this listener, so it gets a reset built from the
  // segment's own numbers.
  if (in_.flags & TCP_ACK) {
    tcp_rst(nullptr, in_.ackno, in_.seqno + in_.tcplen, &destination, &source, in_.dest, in_.src,
            ip_data_.current_input_netif);
    return;
  }
  // A segment without SYN, ACK or RST is dropped silently.
  if ((in_.flags & TCP_SYN) == 0) return;

  tcp_pcb* npcb = tcp_alloc(lpcb->prio);
  if (npcb == nullptr) {
    // No answer: the peer's own SYN retransmission is the only retry.
    if (lpcb->accept != nullptr) lpcb->accept(lpcb->callback_arg, nullptr, ERR_MEM);
    return;
  }
  npcb->local_ip = destination;
  npcb->remote_ip = source;
  npcb->local_port = ip4_addr_isany(&lpcb->local_ip) ? in_.dest : lpcb->local_port;
  npcb->remote_port = in_.src;
  npcb->state = SYN_RCVD;
  // The peer's SYN consumes one sequence number, so the next expected byte is its initial sequence
  // number plus one.
  npcb->rcv_nxt = in_.seqno + 1;
  npcb->rcv_ann_right_edge = npcb->rcv_nxt;
  // Every send-side marker starts at our initial sequence number, so SYN_RCVD can check the peer's
  // ACK against lastack + 1 through snd_nxt.
  const std::uint32_t iss = tcp_next_iss();
  npcb->snd_wl2 = iss;
  npcb->snd_nxt = iss;
  npcb->lastack = iss;
  npcb->snd_lbb = iss;
  // One below the peer's initial sequence number, so tcp_receive's window-update test, which needs
  // snd_wl1 before seqno, accepts the window of the next segment.
  npcb->snd_wl1 = in_.seqno - 1;
  npcb->callback_arg = lpcb->callback_arg;
  npcb->listener = lpcb;
  // Only the options in SOF_INHERITED pass from the listener to the new connection.
  npcb->so_options = lpcb->so_options & SOF_INHERITED;
  npcb->netif_idx = lpcb->netif_idx;
  // Registered before the SYN|ACK is queued; if queuing fails, tcp_abandon releases it.
  tcp_reg_active(npcb);

  // in_.flags still shows SYN here, so window scaling and SACK can be agreed from the peer's
  // options.
  tcp_parseopt(npcb);
  // The window field of a SYN is never scaled, so it is taken as it stands.
  npcb->snd_wnd = in_.wnd;
  npcb->snd_wnd_max = npcb->snd_wnd;
  // Clamps the MSS, which tcp_parseopt may have set from the peer, to what the route to the peer
  // allows.
  npcb->mss = tcp_eff_send_mss(npcb->mss, &npcb->remote_ip);

  if (tcp_enqueue_flags(npcb, TCP_SYN | TCP_ACK) != ERR_OK) {
    tcp_abandon(npcb, false);
    return;
  }
  tcp_output(npcb);
}

void Stack::tcp_timewait_input(tcp_pcb* pcb) {
  // A reset is ignored in TIME-WAIT.
  if (in_.flags & TCP_RST) return;
  if (in_.flags & TCP_SYN) {
    // A SYN inside the window is answered with a reset; one outside it falls through and, since it
    // takes sequence space, only gets an ACK.
    if (seqBetween(in_.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
      const ip4_addr_t source = ip_data_.current_iphdr_src;
      const ip4_addr_t destination = ip_data_.current_iphdr_dest;
      tcp_rst(pcb, in_.ackno, in_.seqno + in_.tcplen, &destination, &source, in_.dest, in_.src);
      return;
    }
  } else if (in_.flags & TCP_FIN) {
    pcb->tmr = tcp_ticks_;  // the peer did not get our ACK: wait the full period again
  }
  // Any segment with data, SYN or FIN is answered with an immediate ACK.
  if (in_.tcplen > 0) {
    pcb->flags |= TF_ACK_NOW;
    tcp_output(pcb);
  }
}

// Returns ERR_RST for an accepted reset (with TF_RESET left in recv_flags for the caller),
// ERR_ABRT when the connection was aborted here or by a callback, and ERR_OK otherwise.
err_t Stack::tcp_process(tcp_pcb* pcb) {
  const ip4_addr_t source = ip_data_.current_iphdr_src;
  const ip4_addr_t destination = ip_data_.current_iphdr_dest;

  if (in_.flags & TCP_RST) {
    // Only a reset at exactly the next expected sequence number ends the connection; one
    // elsewhere in the window gets a challenge ACK, so a blind attacker cannot reset it.
    bool acceptable = false;
    // In SYN_SENT the reset's sequence number is not yet meaningful; it counts only if it
    // acknowledges exactly what we sent.
    if (pcb->state == SYN_SENT) {
      acceptable = in_.ackno == pcb->snd_nxt;
    } else if (in_.seqno == pcb->rcv_nxt) {
      acceptable = true;
    } else if (seqBetween(in_.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
      pcb->flags |= TF_ACK_NOW;
    }
    if (!acceptable) return ERR_OK;
    NETSTACK_ASSERT("tcp_input: pcb->state != CLOSED", pcb->state != CLOSED);
    in_.recv_flags |= TF_RESET;
    // No delayed ACK is kept for a connection about to be freed.
    pcb->flags &= static_cast<tcpflags_t>(~TF_ACK_DELAY);
    return ERR_RST;
  }

  // A SYN on a synchronized connection is answered with an ACK and otherwise ignored.
  if ((in_.flags & TCP_SYN) && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
    pcb->flags |= TF_ACK_NOW;
    return ERR_OK;
  }

  // Records the time of last activity, except after the application closed its receive side;
  // keepalive and persist counters restart as well.
  if ((pcb->flags & TF_RXCLOSED) == 0) pcb->tmr = tcp_ticks_;
  pcb->keep_cnt_sent = 0;
  pcb->persist_probe = 0;
  // Options are parsed on every segment, but window scaling and SACK take effect only on SYNs.
  tcp_parseopt(pcb);

  switch (pcb->state) {
    case SYN_SENT:
      // Our SYN is acknowledged exactly: lastack still holds our initial sequence number, so the
      // peer's ackno must be that number plus one.
      if ((in_.flags & TCP_ACK) && (in_.flags & TCP_SYN) && in_.ackno == pcb->lastack + 1) {
        pcb->rcv_nxt = in_.seqno + 1;
        pcb->rcv_ann_right_edge = pcb->rcv_nxt;
        pcb->lastack = in_.ackno;
        pcb->snd_wnd = in_.wnd;
        pcb->snd_wnd_max = pcb->snd_wnd;
        // As in tcp_listen_input, one below the peer's initial sequence number, so the next
        // segment's window is accepted.
        pcb->snd_wl1 = in_.seqno - 1;
        pcb->state = ESTABLISHED;
        pcb->mss = tcp_eff_send_mss(pcb->mss, &pcb->remote_ip);
        pcb->cwnd = initialCwnd(pcb->mss);
        NETSTACK_ASSERT("pcb->snd_queuelen > 0", pcb->snd_queuelen > 0);
        // Removes the SYN segment from the send queue: it is the head of unacked or, if it was
        // never sent, the head of unsent.
        --pcb->snd_queuelen;
        tcp_seg* rseg = pcb->unacked;
        if (rseg == nullptr) {
          rseg = pcb->unsent;
          NETSTACK_ASSERT("no segment to free", rseg != nullptr);
          pcb->unsent = rseg->next;
        } else {
          pcb->unacked = rseg->next;
        }
        tcp_seg_free(rseg);
        // rtime -1 stops the retransmission timer when nothing is in flight; 0 restarts it for
        // data still waiting for an ACK.
        if (pcb->unacked == nullptr) {
          pcb->rtime = -1;
        } else {
          pcb->rtime = 0;
          pcb->nrtx = 0;
        }
        if (pcb->connected != nullptr &&
            pcb->connected(pcb->callback_arg, pcb, ERR_OK) == ERR_ABRT) {
          return ERR_ABRT;
        }
        // The peer's SYN|ACK is acknowledged at once.
        pcb->flags |= TF_ACK_NOW;
      } else if (in_.flags & TCP_ACK) {
        tcp_rst(pcb, in_.ackno, in_.seqno + in_.tcplen, &destination, &source, in_.dest, in_.src);
        if (pcb->nrtx < config::TCP_SYNMAXRTX) {
          pcb->rtime = 0;
          tcp_rexmit_rto(pcb);
        }
      }
      break;
    case SYN_RCVD:
      if (in_.flags & TCP_ACK) {
        // An acceptable ACK covers our SYN and no more than we have sent.
        if (seqBetween(in_.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
          pcb->state = ESTABLISHED;
          // ERR_VAL stands for a connection whose listener is gone.
          err_t err = ERR_VAL;
          if (pcb->listener != nullptr) {
            err = pcb->listener->accept != nullptr
                      ? pcb->listener->accept(pcb->callback_arg, pcb, ERR_OK)
                      : ERR_ARG;
          }
          if (err != ERR_OK) {
            // Refused (or the listener is gone): the connection ends with a reset.
            if (err != ERR_ABRT) tcp_abort(pcb);
            return ERR_ABRT;
          }
          // The handshake ACK may carry data or a FIN, so it goes through normal receive
          // processing.
          tcp_receive(pcb);
          // The ACK of our SYN is not data the application sent.
          if (in_.recv_acked != 0) --in_.recv_acked;
          // The congestion window starts from its initial value once the handshake completes.
          pcb->cwnd = initialCwnd(pcb->mss);
          if (in_.recv_flags & TF_GOT_FIN) {
            pcb->flags |= TF_ACK_NOW;
            pcb->state = CLOSE_WAIT;
          }
        } else {
          // An ACK outside lastack + 1 through snd_nxt gets a reset, and the connection stays in
          // SYN_RCVD.
          tcp_rst(pcb, in_.ackno, in_.seqno + in_.tcplen, &destination, &source, in_.dest, in_.src);
        }
      } else if ((in_.flags & TCP_SYN) && in_.seqno == pcb->rcv_nxt - 1) {
        tcp_rexmit(pcb);  // a repeated SYN: our SYN|ACK got lost
      }
      break;
    case CLOSE_WAIT:
    case ESTABLISHED:
      tcp_receive(pcb);
      if (in_.recv_flags & TF_GOT_FIN) {
        pcb->flags |= TF_ACK_NOW;
        pcb->state = CLOSE_WAIT;
      }
      break;
    case FIN_WAIT_1:
      tcp_receive(pcb);
      if (in_.recv_flags & TF_GOT_FIN) {
        // Our FIN is acknowledged as well (ackno reaches snd_nxt and nothing is unsent), so both
        // directions are finished and CLOSING is skipped.
        if ((in_.flags & TCP_ACK) && in_.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
          pcb->flags |= TF_ACK_NOW;
          // Queues are purged and the control block moves from the active list to the TIME-WAIT
          // list, where tcp_input's second lookup finds it.
          tcp_pcb_purge(pcb);
          tcp_rmv_active(pcb);
          pcb->state = TIME_WAIT;
          tcp_reg(&tcp_tw_pcbs_, pcb);
        } else {
          pcb->flags |= TF_ACK_NOW;
          pcb->state = CLOSING;
        }
      } else if ((in_.flags & TCP_ACK) && in_.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
        pcb->state = FIN_WAIT_2;
      }
      break;
    case FIN_WAIT_2:
      tcp_receive(pcb);
      if (in_.recv_flags & TF_GOT_FIN) {
        pcb->flags |= TF_ACK_NOW;
        tcp_pcb_purge(pcb);
        tcp_rmv_active(pcb);
        pcb->state = TIME_WAIT;
        tcp_reg(&tcp_tw_pcbs_, pcb);
      }
      break;
    case CLOSING:
      tcp_receive(pcb);
      if ((in_.flags & TCP_ACK) && in_.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
        tcp_pcb_purge(pcb);
        tcp_rmv_active(pcb);
        pcb->state = TIME_WAIT;
        tcp_reg(&tcp_tw_pcbs_, pcb);
      }
      break;
    case LAST_ACK:
      tcp_receive(pcb);
      if ((in_.flags & TCP_ACK) && in_.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
        // The caller frees the connection through tcp_input_delayed_close.
        in_.recv_flags |= TF_CLOSED;
      }
      break;
    default:
      break;
  }
  return ERR_OK;
}

// Frees segments from the head while each one's last sequence number is acknowledged; e.g. a
// segment at 1000 with 100 bytes goes once ackno reaches 1100. Stops at the first segment not
// fully covered and returns the new head; freed payload bytes add to recv_acked and freed buffers
// leave snd_queuelen.
tcp_seg* Stack::tcp_free_acked_segments(tcp_pcb* pcb, tcp_seg* list) {
  while (list != nullptr && seqLeq(segSeqno(list) + tcpTcplen(list), in_.ackno)) {
    tcp_seg* done = list;
    list = list->next;
    const std::uint16_t clen = pbuf_clen(done->p);
    NETSTACK_ASSERT("pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
    pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen - clen);
    in_.recv_acked += done->len;
    tcp_seg_free(done);
  }
  return list;
}

void Stack::tcp_receive(tcp_pcb* pcb) {
  NETSTACK_ASSERT("tcp_receive: wrong state", pcb->state >= ESTABLISHED);

  if (in_.flags & TCP_ACK) {
    // The right edge before any update, used below to tell a pure duplicate ACK from a window
    // change.
    const std::uint32_t rightWndEdge = pcb->snd_wnd + pcb->snd_wl2;
    // The advertised window shifted by snd_scale; e.g. 1000 with a scale of 3 gives 8000.
    const std::uint32_t scaledWnd = std::uint32_t{in_.wnd} << pcb->snd_scale;

    // The window is taken only from a newer segment (a later seqno, the same seqno with a later
    // ackno, or the same ackno with a larger window), so a reordered old segment cannot shrink it.
    if (seqLt(pcb->snd_wl1, in_.seqno) ||
        (pcb->snd_wl1 == in_.seqno && seqLt(pcb->snd_wl2, in_.ackno)) ||
        (pcb->snd_wl2 == in_.ackno && scaledWnd > pcb->snd_wnd)) {
      pcb->snd_wnd = scaledWnd;
      if (pcb->snd_wnd_max < pcb->snd_wnd) pcb->snd_wnd_max = pcb->snd_wnd;
      pcb->snd_wl1 = in_.seqno;
      pcb->snd_wl2 = in_.ackno;
    }

    if (seqLeq(in_.ackno, pcb->lastack)) {
      // A duplicate: no data, same window edge, nothing newly acknowledged, and data in flight.
      // Anything else that acknowledges nothing new leaves the count alone, so window updates
      // between duplicates do not hide a loss.
      if (in_.tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == rightWndEdge && pcb->rtime >= 0 &&
          pcb->lastack == in_.ackno) {
        // The count saturates at 255.
        if (pcb->dupacks < 0xFF) ++pcb->dupacks;
        if (pcb->dupacks > 3) {
          // From the fourth duplicate on, each one inflates cwnd by one MSS unless that would
          // wrap.
          if (pcb->cwnd + pcb->mss > pcb->cwnd) pcb->cwnd += pcb->mss;
        }
        if (pcb->dupacks >= 3) tcp_rexmit_fast(pcb);
      }
    } else if (seqBetween(in_.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
      // Leaving fast recovery: cwnd deflates to ssthresh.
      if (pcb->flags & TF_INFR) {
        pcb->flags &= static_cast<tcpflags_t>(~TF_INFR);
        pcb->cwnd = pcb->ssthresh;
        pcb->bytes_acked = 0;
      }
      pcb->nrtx = 0;
      // sa holds eight times the smoothed RTT, so sa >> 3 plus sv gives the timeout; e.g. sa 80
      // and sv 4 give 14.
      pcb->rto = static_cast<std::int16_t>((pcb->sa >> 3) + pcb->sv);
      pcb->dupacks = 0;
      // Unsigned subtraction handles sequence wrap; e.g. lastack 0xFFFFFFF0 and ackno 0x10 give
      // 32.
      const std::uint32_t acked = in_.ackno - pcb->lastack;
      pcb->lastack = in_.ackno;
      if (pcb->state >= ESTABLISHED) {
        if (pcb->cwnd < pcb->ssthresh) {
          // Slow start, counting bytes (at most two segments per ACK, one after a time-out).
          const std::uint32_t limit = ((pcb->flags & TF_RTO) ? 1u : 2u) * pcb->mss;
          const std::uint32_t increase = std::min(acked, limit);
          // On overflow cwnd saturates at its maximum instead of wrapping.
          if (pcb->cwnd + increase > pcb->cwnd) {
            pcb->cwnd += increase;
          } else {
            pcb->cwnd = 0xFFFFFFFFu;
          }
        } else {
          // Congestion avoidance: acknowledged bytes accumulate (saturating), and each full cwnd
          // of them adds one MSS; e.g. with cwnd 10000 and mss 1000, cwnd becomes 11000 after
          // 10000 bytes.
          pcb->bytes_acked = (pcb->bytes_acked + acked < pcb->bytes_acked)
                                 ? 0xFFFFFFFFu
                                 : pcb->bytes_acked + acked;
          if (pcb->bytes_acked >= pcb->cwnd) {
            pcb->bytes_acked -= pcb->cwnd;
            if (pcb->cwnd + pcb->mss > pcb->cwnd) pcb->cwnd += pcb->mss;
          }
        }
      }
      // Both queues are trimmed, since the ACK may cover segments on either.
      pcb->unacked = tcp_free_acked_segments(pcb, pcb->unacked);
      pcb->unsent = tcp_free_acked_segments(pcb, pcb->unsent);
      // snd_buf regains the payload bytes just freed.
      pcb->snd_buf += in_.recv_acked;
      pcb->rtime = pcb->unacked == nullptr ? -1 : 0;
      pcb->polltmr = 0;
      if (pcb->unsent == nullptr) {
        pcb->unsent_oversize = 0;
        // A zero-window probe can carry the last unsent byte; once that is acknowledged there
        // is nothing left to probe with.
        pcb->persist_backoff = 0;
      }
      // After a timeout, TF_RTO stays set until the first remaining segment starts at or after
      // rto_end.
      if (pcb->flags & TF_RTO) {
        const tcp_seg* first = pcb->unacked != nullptr ? pcb->unacked : pcb->unsent;
        if (first == nullptr || seqLeq(pcb->rto_end, segSeqno(first))) {
          pcb->flags &= static_cast<tcpflags_t>(~TF_RTO);
        }
      }
    } else {
      // Acknowledges data never sent.
      tcp_send_empty_ack(pcb);
    }

    // A timed segment is acknowledged: the RTT sample m in ticks updates the estimators, sa by m
    // minus sa/8 and sv by the error's magnitude minus sv/4.
    if (pcb->rttest != 0 && seqLt(pcb->rtseq, in_.ackno)) {
      auto m = static_cast<std::int16_t>(tcp_ticks_ - pcb->rttest);
      m = static_cast<std::int16_t>(m - (pcb->sa >> 3));
      pcb->sa = static_cast<std::int16_t>(pcb->sa + m);
      if (m < 0) m = static_cast<std::int16_t>(-m);
      m = static_cast<std::int16_t>(m - (pcb->sv >> 2));
      pcb->sv = static_cast<std::int16_t>(pcb->sv + m);
      pcb->rto = static_cast<std::int16_t>((pcb->sa >> 3) + pcb->sv);
      pcb->rttest = 0;
    }
  }

  // Data is accepted only before CLOSE_WAIT; once the peer's FIN is in, further sequence space is
  // ignored.
  if (in_.tcplen > 0 && pcb->state < CLOSE_WAIT) {
    // Trim the front of a segment that starts before the next expected byte.
    if (seqBetween(pcb->rcv_nxt, in_.seqno + 1, in_.seqno + in_.tcplen - 1)) {
      // e.g. seqno 1000 and rcv_nxt 1010 remove 10 leading bytes.
      std::uint32_t off = pcb->rcv_nxt - in_.seqno;
      pbuf* p = in_.inseg.p;
      NETSTACK_ASSERT("inseg.p != NULL", p != nullptr);
      if (off > p->tot_len) off = p->tot_len;  // a SYN's sequence number has no byte
      // The cut reaches past the first buffer: leading buffers are emptied in place, each with
      // tot_len set to the remaining length, then the buffer holding the cut point is trimmed.
      if (p->len < off) {
        const auto newTotLen = static_cast<std::uint16_t>(p->tot_len - off);
        while (p->len < off) {
          off -= p->len;
          p->tot_len = newTotLen;
          p->len = 0;
          p = p->next;
        }
        pbuf_remove_header(p, off);
      } else {
        pbuf_remove_header(p, off);
      }
      in_.inseg.len = static_cast<std::uint16_t>(in_.inseg.len - (pcb->rcv_nxt - in_.seqno));
      in_.seqno = pcb->rcv_nxt;
      setSegSeqno(&in_.inseg, in_.seqno);
    } else if (seqLt(in_.seqno, pcb->rcv_nxt)) {
      pcb->flags |= TF_ACK_NOW;  // an old duplicate
    }

    // The segment starts inside the receive window.
    if (seqBetween(in_.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
      if (pcb->rcv_nxt == in_.seqno) {
        std::uint32_t tcplen = tcpTcplen(&in_.inseg);
        if (tcplen > pcb->rcv_wnd) {
          // Longer than the window: cut, and a FIN in the cut part goes with it.
          if (segFlags(&in_.inseg) & TCP_FIN)
            setSegFlags(&in_.inseg, segFlags(&in_.inseg) & ~TCP_FIN);
          in_.inseg.len = static_cast<std::uint16_t>(pcb->rcv_wnd);
          // The SYN counts one in tcplen, so the payload is one byte shorter than the window.
          if (segFlags(&in_.inseg) & TCP_SYN) --in_.inseg.len;
          pbuf_realloc(in_.inseg.p, in_.inseg.len);
          tcplen = tcpTcplen(&in_.inseg);
          NETSTACK_ASSERT("tcp_receive: segment not trimmed correctly to rcv_wnd",
                          in_.seqno + tcplen == pcb->rcv_nxt + pcb->rcv_wnd);
        }
        if (pcb->ooseq != nullptr) {
          if (segFlags(&in_.inseg) & TCP_FIN) {
            // Everything out of order must now have arrived in order.
            tcp_segs_free(pcb->ooseq);
            pcb->ooseq = nullptr;
          } else {
            tcp_seg* next = pcb->ooseq;
            // Queued segments wholly covered by this one are freed; a FIN among them moves onto
            // this segment unless it carries a SYN.
            while (next != nullptr && seqGeq(in_.seqno + tcplen, segSeqno(next) + next->len)) {
              if ((segFlags(next) & TCP_FIN) && (segFlags(&in_.inseg) & TCP_SYN) == 0) {
                addSegFlags(&in_.inseg, TCP_FIN);
                tcplen = tcpTcplen(&in_.inseg);
              }
              tcp_seg* covered = next;
              next = next->next;
              tcp_seg_free(covered);
            }
            // The next queued segment overlaps this one's tail, so this one is cut to end where
            // that one starts, keeping the queue free of overlap.
            if (next != nullptr && seqGt(in_.seqno + tcplen, segSeqno(next))) {
              in_.inseg.len = static_cast<std::uint16_t>(segSeqno(next) - in_.seqno);
              if (segFlags(&in_.inseg) & TCP_SYN) --in_.inseg.len;
              pbuf_realloc(in_.inseg.p, in_.inseg.len);
              tcplen = tcpTcplen(&in_.inseg);
              NETSTACK_ASSERT("tcp_receive: segment not trimmed correctly to ooseq queue",
                              in_.seqno + tcplen == segSeqno(next));
            }
            pcb->ooseq = next;
          }
        }

        pcb->rcv_nxt = in_.seqno + tcplen;
        NETSTACK_ASSERT("tcp_receive: tcplen > rcv_wnd", pcb->rcv_wnd >= tcplen);
        // rcv_wnd shrinks by the sequence space consumed; tcp_update_rcv_ann_wnd decides what is
        // advertised.
        pcb->rcv_wnd -= tcplen;
        tcp_update_rcv_ann_wnd(pcb);

        // A segment with only SYN or FIN has no payload to deliver; its buffer is freed at
        // tcp_input's done.
        if (in_.inseg.p->tot_len > 0) {
          in_.recv_data = in_.inseg.p;
          in_.inseg.p = nullptr;  // delivered, not freed
        }
        if (segFlags(&in_.inseg) & TCP_FIN) in_.recv_flags |= TF_GOT_FIN;

        // Queued segments that now follow in order are appended to recv_data, each consuming
        // window; a FIN among them moves ESTABLISHED to CLOSE_WAIT.
        while (pcb->ooseq != nullptr && segSeqno(pcb->ooseq) == pcb->rcv_nxt) {
          tcp_seg* cseg = pcb->ooseq;
          const std::uint32_t clen = tcpTcplen(cseg);
          in_.seqno = segSeqno(cseg);
          pcb->rcv_nxt += clen;
          NETSTACK_ASSERT("tcp_receive: ooseq tcplen > rcv_wnd", pcb->rcv_wnd >= clen);
          pcb->rcv_wnd -= clen;
          tcp_update_rcv_ann_wnd(pcb);
          if (cseg->p->tot_len > 0) {
            if (in_.recv_data != nullptr) {
              pbuf_cat(in_.recv_data, cseg->p);
            } else {
              in_.recv_data = cseg->p;
            }
            // The buffer now belongs to recv_data, so tcp_seg_free must not release it.
            cseg->p = nullptr;
          }
          if (segFlags(cseg) & TCP_FIN) {
            in_.recv_flags |= TF_GOT_FIN;
            if (pcb->state == ESTABLISHED) pcb->state = CLOSE_WAIT;
          }
          pcb->ooseq = cseg->next;
          tcp_seg_free(cseg);
        }

        // With SACK, ranges below rcv_nxt are dropped while data is still queued; with nothing
        // queued, every range is cleared.
        if (pcb->flags & TF_SACK) {
          if (pcb->ooseq != nullptr) {
            tcp_remove_sacks_lt(pcb, pcb->rcv_nxt);
          } else if (sackValid(pcb, 0)) {
            std::memset(pcb->rcv_sacks, 0, sizeof pcb->rcv_sacks);
          }
        }

        // Every second in-order segment is acknowledged at once, the others within 250 ms.
        if (pcb->flags & TF_ACK_DELAY) {
          pcb->flags = static_cast<tcpflags_t>((pcb->flags & ~TF_ACK_DELAY) | TF_ACK_NOW);
        } else {
          pcb->flags |= TF_ACK_DELAY;
        }
        // Ranges travel only on empty ACKs.
        if (sackValid(pcb, 0)) tcp_send_empty_ack(pcb);
      } else {
        // Out of order but inside the window: the segment is queued.
        tcp_receive_ooseq(pcb);
        tcp_send_empty_ack(pcb);  // a duplicate ACK tells the peer about the hole
      }
    } else {
      tcp_send_empty_ack(pcb);  // outside the window
    }
  } else {
    // No data (or data ignored in this state): answer a segment outside the window.
    if (!seqBetween(in_.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
      pcb->flags |= TF_ACK_NOW;
    }
  }
}

// Keeps a copy of an out-of-order segment at its sorted place; queued segments never overlap.
void Stack::tcp_receive_ooseq(tcp_pcb* pcb) {
  const std::uint32_t seqno = in_.seqno;
  // Whatever is queued must fit the window once it comes in order, so a segment reaching past
  // the window's right edge is cut there first (a FIN goes with the cut).
  const std::uint32_t rightEdge = pcb->rcv_nxt + pcb->rcv_wnd;
  // e.g. rcv_nxt 1000, rcv_wnd 500, and seqno 1400 with 200 bytes: the segment is cut to 100
  // bytes.
  if (seqGt(seqno + tcpTcplen(&in_.inseg), rightEdge)) {
    if (segFlags(&in_.inseg) & TCP_FIN) setSegFlags(&in_.inseg, segFlags(&in_.inseg) & ~TCP_FIN);
    in_.inseg.len = static_cast<std::uint16_t>(rightEdge - seqno);
    pbuf_realloc(in_.inseg.p, in_.inseg.len);
  }
  if (pcb->ooseq == nullptr) {
    pcb->ooseq = tcp_seg_copy(&in_.inseg);
  } else {
    tcp_seg* prev = nullptr;
    for (tcp_seg* next = pcb->ooseq; next != nullptr; next = next->next) {
      // Scans the sorted queue for the new segment's place, stopping at the first case that
      // applies.
      if (seqno == segSeqno(next)) {
        // Same start: the longer one stays.
        if (in_.inseg.len > next->len) {
          tcp_seg* cseg = tcp_seg_copy(&in_.inseg);
          if (cseg != nullptr) {
            (prev != nullptr ? prev->next : pcb->ooseq) = cseg;
            tcp_oos_insert_segment(cseg, next);
          }
        }
        break;
      }
      // The segment lies before the first entry, so it becomes the head and covers or trims what
      // follows.
      if (prev == nullptr) {
        if (seqLt(seqno, segSeqno(next))) {
          tcp_seg* cseg = tcp_seg_copy(&in_.inseg);
          if (cseg != nullptr) {
            pcb->ooseq = cseg;
            tcp_oos_insert_segment(cseg, next);
          }
          break;
        }
      } else if (seqBetween(seqno, segSeqno(prev) + 1, segSeqno(next) - 1)) {
        tcp_seg* cseg = tcp_seg_copy(&in_.inseg);
        if (cseg != nullptr) {
          if (seqGt(segSeqno(prev) + prev->len, seqno)) {
            prev->len = static_cast<std::uint16_t>(seqno - segSeqno(prev));
            pbuf_realloc(prev->p, prev->len);
          }
          prev->next = cseg;
          tcp_oos_insert_segment(cseg, next);
        }
        break;
      }
      // The segment lies after the last entry: it is appended, and the last entry's tail is cut
      // back if the two overlap.
      if (next->next == nullptr && seqGt(seqno, segSeqno(next))) {
        if (segFlags(next) & TCP_FIN) break;  // nothing comes after a FIN
        next->next = tcp_seg_copy(&in_.inseg);
        if (next->next != nullptr) {
          if (seqGt(segSeqno(next) + next->len, seqno)) {
            next->len = static_cast<std::uint16_t>(seqno - segSeqno(next));
            pbuf_realloc(next->p, next->len);
          }
        }
        break;
      }
      prev = next;
    }
  }

  if (pcb->flags & TF_SACK) {
    // The contiguous run of queued data that holds the new segment becomes the first range.
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool inRun = false;
    for (tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
      const std::uint32_t start = segSeqno(seg);
      const std::uint32_t end = start + seg->len;
      // A gap, or the first segment, starts a new run; if the run just finished holds seqno, the
      // search stops there.
      if (!inRun || start != right) {
        if (inRun && seqBetween(seqno, left, right - 1)) break;
        left = start;
        inRun = true;
      }
      right = end;
    }
    if (inRun && seqBetween(seqno, left, right - 1)) tcp_add_sack(pcb, left, right);
  }
}

// Links cseg before next after freeing the queued segments it fully covers and trimming it to end
// where the first remaining one starts; e.g. cseg 100..300 over 150..200 and 250..400 frees the
// first and cuts cseg to 100..250.
void Stack::tcp_oos_insert_segment(tcp_seg* cseg, tcp_seg* next) {
  if (segFlags(cseg) & TCP_FIN) {
    // Everything after a FIN is void.
    tcp_segs_free(next);
    next = nullptr;
  } else {
    while (next != nullptr && seqGeq(segSeqno(cseg) + cseg->len, segSeqno(next) + next->len)) {
      if (segFlags(next) & TCP_FIN) addSegFlags(cseg, TCP_FIN);
      tcp_seg* old = next;
      next = next->next;
      tcp_seg_free(old);
    }
    if (next != nullptr && seqGt(segSeqno(cseg) + cseg->len, segSeqno(next))) {
      cseg->len = static_cast<std::uint16_t>(segSeqno(next) - segSeqno(cseg));
      pbuf_realloc(cseg->p, cseg->len);
    }
  }
  cseg->next = next;
}

// Keeps the valid ranges that do not overlap the new one in their order, shifts them down one slot
// (the last one falls off when all slots are full), and puts the new range first.
void Stack::tcp_add_sack(tcp_pcb* pcb, std::uint32_t left, std::uint32_t right) {
  // Empty or reversed ranges are ignored.
  if ((pcb->flags & TF_SACK) == 0 || !seqLt(left, right)) return;
  std::uint8_t kept = 0;
  // The first invalid slot marks the end of the used ranges.
  for (std::uint8_t i = 0; i < config::TCP_MAX_SACK_NUM && sackValid(pcb, i); ++i) {
    if (seqLeq(pcb->rcv_sacks[i].right, left) || seqLeq(right, pcb->rcv_sacks[i].left)) {
      if (kept != i) pcb->rcv_sacks[kept] = pcb->rcv_sacks[i];
      ++kept;
    }
  }
  for (std::uint8_t i = config::TCP_MAX_SACK_NUM - 1; i > 0; --i) {
    if (i - 1 >= kept) {
      pcb->rcv_sacks[i] = tcp_sack_range{0, 0};
    } else {
      pcb->rcv_sacks[i] = pcb->rcv_sacks[i - 1];
    }
  }
  pcb->rcv_sacks[0] = tcp_sack_range{left, right};
}

// Drops ranges that end at or before seq and clips the left edge of any range straddling it; e.g.
// with seq 500, 400..600 becomes 500..600 and 300..450 goes.
void Stack::tcp_remove_sacks_lt(tcp_pcb* pcb, std::uint32_t seq) {
  std::uint8_t kept = 0;
  for (std::uint8_t i = 0; i < config::TCP_MAX_SACK_NUM && sackValid(pcb, i); ++i) {
    if (seqGt(pcb->rcv_sacks[i].right, seq)) {
      if (kept != i) pcb->rcv_sacks[kept] = pcb->rcv_sacks[i];
      if (seqLt(pcb->rcv_sacks[kept].left, seq)) pcb->rcv_sacks[kept].left = seq;
      ++kept;
    }
  }
  // Slots past the kept ranges are cleared, so sackValid stops at them.
  for (std::uint8_t i = kept; i < config::TCP_MAX_SACK_NUM; ++i) {
    pcb->rcv_sacks[i] = tcp_sack_range{0, 0};
  }
}

// Option bytes past the options' end read as end-of-list, so parsing never leaves the header.
std::uint8_t Stack::tcp_get_next_optbyte() {
  // Each call consumes one index, even past the end of the options.
  const std::uint16_t index = in_.tcp_optidx++;
  if (index >= in_.tcphdr_optlen) return LWIP_TCP_OPT_EOL;
  // Indices below opt1len lie in the first buffer right after the fixed header; the rest come from
  // the second buffer.
  if (in_.tcphdr_opt2 == nullptr || index < in_.tcphdr_opt1len) {
    return in_.tcphdr[config::TCP_HLEN + index];
  }
  return in_.tcphdr_opt2[index - in_.tcphdr_opt1len];
}

void Stack::tcp_parseopt(tcp_pcb* pcb) {
  if (in_.tcphdr_optlen == 0) return;
  // tcp_optidx is shared with tcp_get_next_optbyte, which advances it on every read.
  for (in_.tcp_optidx = 0; in_.tcp_optidx < in_.tcphdr_optlen;) {
    switch (tcp_get_next_optbyte()) {
      case LWIP_TCP_OPT_EOL:
        return;
      case LWIP_TCP_OPT_NOP:
        break;
      case LWIP_TCP_OPT_MSS: {
        // The MSS option must have length 4 and fit inside the options; tcp_optidx is now two past
        // the option's start. A malformed option ends all parsing.
        if (tcp_get_next_optbyte() != 4 || in_.tcp_optidx - 2 + 4 > in_.tcphdr_optlen) return;
        std::uint16_t mss = static_cast<std::uint16_t>(tcp_get_next_optbyte() << 8);
        mss = static_cast<std::uint16_t>(mss | tcp_get_next_optbyte());
        // Zero, or a value above the configured MSS, is replaced by TCP_MSS.
        pcb->mss = (mss > config::TCP_MSS || mss == 0) ? config::TCP_MSS : mss;
        break;
      }
      case LWIP_TCP_OPT_WS: {
        if (tcp_get_next_optbyte() != 3 || in_.tcp_optidx - 2 + 3 > in_.tcphdr_optlen) return;
        const std::uint8_t shift = tcp_get_next_optbyte();
        // Honoured only on a SYN, and only once per connection.
        if ((in_.flags & TCP_SYN) && !(pcb->flags & TF_WND_SCALE)) {
          // Shift counts above 14 are clamped to 14.
          pcb->snd_scale = shift > 14 ? 14 : shift;
          pcb->rcv_scale = config::TCP_RCV_SCALE;
          pcb->flags |= TF_WND_SCALE;
          // With scaling agreed, the receive window and the advertised window start at TCP_WND.
          pcb->rcv_wnd = pcb->rcv_ann_wnd = config::TCP_WND;
        }
        break;
      }
      case LWIP_TCP_OPT_SACK_PERM:
        if (tcp_get_next_optbyte() != 2 || in_.tcp_optidx - 2 + 2 > in_.tcphdr_optlen) return;
        // SACK is enabled only when the permission arrives on a SYN.
        if (in_.flags & TCP_SYN) pcb->flags |= TF_SACK;
        break;
      default: {
        // An unknown option is skipped by its length byte, which counts the kind and length bytes
        // already read.
        const std::uint8_t length = tcp_get_next_optbyte();
        if (length < 2) return;  // would loop for ever
        in_.tcp_optidx = static_cast<std::uint16_t>(in_.tcp_optidx + length - 2);
        break;
      }
    }
  }
}

}  // namespace wirelark::netstack
