/*
 * Builds and sends TCP segments for a connection block. tcp_write and tcp_enqueue_flags turn
 * application bytes, SYN and FIN into segments on pcb->unsent. tcp_output moves the segments that
 * the smaller of the peer and congestion windows and Nagle's rule allow onto pcb->unacked, sending
 * each through tcp_output_segment. Header-only segments (empty ACKs, resets, keepalives, window
 * probes) are built by tcp_output_alloc_header_common, then sent and freed by
 * tcp_output_control_segment without being queued. Retransmission puts unacknowledged segments
 * back on unsent in sequence order so tcp_output sends them again, while snd_lbb, snd_buf,
 * snd_queuelen and unsent_oversize are kept in step with the two lists.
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

// Clamps a value to the 16-bit window field: 70000 becomes 65535, while 1000 stays 1000.
std::uint16_t min16(std::uint32_t v) { return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v); }

// Rounds n up to a multiple of MEM_ALIGNMENT; with an alignment of 4, 10 becomes 12 and 12 stays
// 12.
std::uint16_t alignSize(std::uint32_t n) {
  return static_cast<std::uint16_t>((n + config::MEM_ALIGNMENT - 1) / config::MEM_ALIGNMENT *
                                    config::MEM_ALIGNMENT);
}

// Uses storeNative16, unlike the store16 used for every other header field written in this file.
void setChecksum(pbuf* p, std::uint16_t checksum) {
  wire::storeNative16(static_cast<std::uint8_t*>(p->payload) + wire::tcp::CHKSUM, checksum);
}

}  // namespace

// ---- queuing data

err_t Stack::tcp_write_checks(tcp_pcb* pcb, std::uint16_t length) {
  // Data may be queued before the handshake finishes (SYN_SENT, SYN_RCVD) and after the peer's FIN
  // (CLOSE_WAIT), but in no other state.
  if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT &&
      pcb->state != SYN_RCVD) {
    return ERR_CONN;
  }
  // A zero-length write succeeds without checking buffer space or queue length.
  if (length == 0) return ERR_OK;
  if (length > pcb->snd_buf) {
    // TF_NAGLEMEMERR lets the next tcp_output send past Nagle's rule; tcp_output clears it again.
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  // The queue limit counts buffers, not bytes, and a write is refused once the count reaches the
  // smaller of the two configured limits.
  if (pcb->snd_queuelen >= std::min(config::TCP_SND_QUEUELEN, config::TCP_SNDQUEUELEN_OVERFLOW)) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  // A nonzero buffer count needs a segment on unsent or unacked, and a zero count needs both lists
  // empty.
  if (pcb->snd_queuelen != 0) {
    NETSTACK_ASSERT("tcp_write: pbufs on queue => at least one queue non-empty",
                    pcb->unacked != nullptr || pcb->unsent != nullptr);
  } else {
    NETSTACK_ASSERT("tcp_write: no pbufs on queue => both queues empty",
                    pcb->unacked == nullptr && pcb->unsent == nullptr);
  }
  return ERR_OK;
}

// A buffer for `length` bytes, with spare room for later writes when more data is expected.
pbuf* Stack::tcp_pbuf_prealloc(pbuf_layer layer, std::uint16_t length, std::uint16_t maxLength,
                               std::uint16_t* oversize, const tcp_pcb* pcb, std::uint8_t apiflags,
                               bool firstSeg) {
  std::uint16_t alloc = length;
  if (length < maxLength) {
    // Spare room is added only when more data is expected: the caller set TCP_WRITE_FLAG_MORE, or
    // Nagle is on and this is not the write's first segment or data is already queued.
    if ((apiflags & TCP_WRITE_FLAG_MORE) ||
        (!(pcb->flags & TF_NODELAY) &&
         (!firstSeg || pcb->unsent != nullptr || pcb->unacked != nullptr))) {
      // The size is length plus TCP_OVERSIZE, rounded up but never above maxLength; with
      // TCP_OVERSIZE 128 and alignment 4, a length of 100 and a maxLength of 1460 give 228.
      alloc = std::min<std::uint16_t>(maxLength,
                                      alignSize(std::uint32_t{length} + config::TCP_OVERSIZE));
    }
  }
  // The spare bytes (allocated size minus length) go out through oversize, and len and tot_len
  // shrink to length, so those bytes stay behind the payload for later writes.
  pbuf* p = pbuf_alloc(layer, alloc, PBUF_RAM);
  if (p == nullptr) return nullptr;
  *oversize = static_cast<std::uint16_t>(p->len - length);
  p->len = p->tot_len = length;
  return p;
}

// Takes p, which holds option bytes followed by data, and prepends the TCP header. The ACK number,
// window and checksum stay zero until tcp_output_segment fills them at send time.
tcp_seg* Stack::tcp_create_segment(const tcp_pcb* pcb, pbuf* p, std::uint8_t hdrflags,
                                   std::uint32_t seqno, std::uint8_t optflags) {
  const std::uint16_t optlen = optLength(optflags);
  auto* seg = static_cast<tcp_seg*>(memp_malloc(MEMP_TCP_SEG));
  // If no segment can be had, p is freed here, so callers must not free it again.
  if (seg == nullptr) {
    pbuf_free(p);
    return nullptr;
  }
  seg->flags = optflags;
  seg->next = nullptr;
  seg->p = p;
  NETSTACK_ASSERT("p->tot_len >= optlen", p->tot_len >= optlen);
  // len counts data only, so optlen 4 with a tot_len of 104 gives 100.
  seg->len = static_cast<std::uint16_t>(p->tot_len - optlen);
  seg->oversize_left = 0;
  // On failure the segment goes to tcp_seg_free with p attached.
  if (pbuf_add_header(p, config::TCP_HLEN) != 0) {
    tcp_seg_free(seg);
    return nullptr;
  }
  seg->tcphdr = static_cast<std::uint8_t*>(p->payload);
  wire::store16(seg->tcphdr + wire::tcp::SRC, pcb->local_port);
  wire::store16(seg->tcphdr + wire::tcp::DEST, pcb->remote_port);
  wire::store32(seg->tcphdr + wire::tcp::SEQNO, seqno);
  wire::store32(seg->tcphdr + wire::tcp::ACKNO, 0);
  // The data offset sits in the high nibble, counted in 32-bit words: 5 header words plus the
  // options, so 12 option bytes give 8, stored as 0x80.
  seg->tcphdr[wire::tcp::HDRLEN] = static_cast<std::uint8_t>((5 + optlen / 4) << 4);
  seg->tcphdr[wire::tcp::FLAGS] = hdrflags;
  wire::store16(seg->tcphdr + wire::tcp::WND, 0);
  wire::store16(seg->tcphdr + wire::tcp::CHKSUM, 0);
  wire::store16(seg->tcphdr + wire::tcp::URGP, 0);
  return seg;
}

// Fills space in this order: the spare bytes of the last unsent buffer, then a new buffer chained
// to that segment, then new segments. New segments are built on a private list that joins
// pcb->unsent only after every allocation succeeds. Without TCP_WRITE_FLAG_COPY, the buffers
// reference the caller's bytes, so those bytes must outlive the queued buffers.
err_t Stack::tcp_write(tcp_pcb* pcb, const void* data, std::uint16_t length,
                       std::uint8_t apiflags) {
  checkThread();
  if (pcb == nullptr) {
    diag("tcp_write: invalid pcb");
    return ERR_ARG;
  }
  if (data == nullptr) {
    diag("tcp_write: invalid arg");
    return ERR_ARG;
  }
  const err_t checked = tcp_write_checks(pcb, length);
  if (checked != ERR_OK) return checked;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint16_t queuelen = pcb->snd_queuelen;
  // Segments are no larger than half the largest window the peer offered, so a peer with a
  // small window still gets more than one segment in flight.
  std::uint16_t mssLocal = std::min<std::uint16_t>(pcb->mss, min16(pcb->snd_wnd_max / 2));
  // With snd_wnd_max 2000 and mss 1460, segments hold 1000 bytes; a snd_wnd_max of 0 or 1 would
  // give 0, so the plain MSS is used instead.
  if (mssLocal == 0) mssLocal = pcb->mss;
  // Data segments carry no options, so optlen stays 0 in the size and copy arithmetic below.
  const std::uint16_t optlen = 0;

  tcp_seg* lastUnsent = nullptr;
  tcp_seg* seg = nullptr;
  tcp_seg* queue = nullptr;
  tcp_seg* prevSeg = nullptr;
  pbuf* concat = nullptr;
  std::uint16_t pos = 0;
  std::uint16_t oversize = 0;
  std::uint16_t oversizeUsed = 0;

  // Every failure path comes through here, freeing the concatenation buffer and the private
  // segment list while pcb's lists and counters are still untouched.
  auto memerr = [&]() -> err_t {
    pcb->flags |= TF_NAGLEMEMERR;
    if (concat != nullptr) pbuf_free(concat);
    if (queue != nullptr) tcp_segs_free(queue);
    return ERR_MEM;
  };

  if (pcb->unsent != nullptr) {
    // Walks to the last unsent segment, the only one that new data is appended to.
    for (lastUnsent = pcb->unsent; lastUnsent->next != nullptr; lastUnsent = lastUnsent->next) {
    }
    // The segment's size includes its option bytes, because options and data share the segment
    // size.
    const std::uint32_t used = std::uint32_t{lastUnsent->len} + optLength(lastUnsent->flags);
    // The peer may lower the MSS after data was queued: a segment that is already full takes
    // nothing more.
    std::uint16_t space = static_cast<std::uint16_t>(mssLocal > used ? mssLocal - used : 0);
    // First into the spare bytes of the last unsent buffer.
    oversize = pcb->unsent_oversize;
    // Example: mssLocal 1000, a last segment of 600 bytes with 100 spare bytes, and a 500-byte
    // write. The first 100 bytes fill the spare room (pos 100, space 300), a 300-byte buffer is
    // chained on, and the last 100 bytes start a new segment.
    if (oversize > 0) {
      seg = lastUnsent;
      oversizeUsed = std::min({space, oversize, length});
      pos = static_cast<std::uint16_t>(pos + oversizeUsed);
      oversize = static_cast<std::uint16_t>(oversize - oversizeUsed);
      space = static_cast<std::uint16_t>(space - oversizeUsed);
    }
    // Then a new buffer chained to the last unsent segment, up to the segment size.
    if (pos < length && space > 0 && lastUnsent->len > 0) {
      const std::uint16_t seglen = std::min<std::uint16_t>(space, length - pos);
      seg = lastUnsent;
      if (apiflags & TCP_WRITE_FLAG_COPY) {
        // maxLength is space, so concat's spare room never lets the segment outgrow the segment
        // size; from here on, oversize describes concat, which becomes the last buffer.
        concat = tcp_pbuf_prealloc(PBUF_RAW, seglen, space, &oversize, pcb, apiflags, true);
        if (concat == nullptr) return memerr();
        std::memcpy(concat->payload, bytes + pos, seglen);
      } else {
        concat = pbuf_alloc(PBUF_RAW, seglen, PBUF_ROM);
        if (concat == nullptr) return memerr();
        concat->payload = const_cast<std::uint8_t*>(bytes + pos);
        // Referenced memory has no spare room to offer.
        oversize = 0;
      }
      // queuelen is a local copy and reaches pcb only after everything has succeeded.
      queuelen = static_cast<std::uint16_t>(queuelen + pbuf_clen(concat));
      pos = static_cast<std::uint16_t>(pos + seglen);
    }
  } else {
    // Without unsent segments there is no buffer whose spare bytes could be counted.
    NETSTACK_ASSERT("unsent_oversize mismatch (pcb->unsent is NULL)", pcb->unsent_oversize == 0);
  }

  // New segments for the rest, each in one buffer with room for the headers.
  while (pos < length) {
    const std::uint16_t left = static_cast<std::uint16_t>(length - pos);
    const std::uint16_t maxLen = static_cast<std::uint16_t>(mssLocal - optlen);
    // Each new segment takes up to mssLocal bytes of what is left.
    const std::uint16_t seglen = left > maxLen ? maxLen : left;
    pbuf* p = nullptr;
    if (apiflags & TCP_WRITE_FLAG_COPY) {
      // queue == nullptr marks the write's first segment for tcp_pbuf_prealloc's Nagle test.
      p = tcp_pbuf_prealloc(PBUF_TRANSPORT, static_cast<std::uint16_t>(seglen + optlen), mssLocal,
                            &oversize, pcb, apiflags, queue == nullptr);
      if (p == nullptr) return memerr();
      std::memcpy(static_cast<std::uint8_t*>(p->payload) + optlen, bytes + pos, seglen);
    } else {
      pbuf* ref = pbuf_alloc(PBUF_TRANSPORT, seglen, PBUF_ROM);
      if (ref == nullptr) return memerr();
      ref->payload = const_cast<std::uint8_t*>(bytes + pos);
      oversize = 0;
      // Referenced data gets a separate RAM buffer in front that reserves room for the headers;
      // with optlen 0 it carries no payload itself.
      p = pbuf_alloc(PBUF_TRANSPORT, optlen, PBUF_RAM);
      if (p == nullptr) {
        pbuf_free(ref);
        return memerr();
      }
      pbuf_cat(p, ref);
    }
    queuelen = static_cast<std::uint16_t>(queuelen + pbuf_clen(p));
    // Unlike tcp_write_checks, which refuses at the limit, this check refuses only when the new
    // total exceeds it.
    if (queuelen > std::min(config::TCP_SND_QUEUELEN, config::TCP_SNDQUEUELEN_OVERFLOW)) {
      pbuf_free(p);
      return memerr();
    }
    // snd_lbb is the sequence number after the last queued byte, so pos places this segment within
    // the write.
    seg = tcp_create_segment(pcb, p, 0, pcb->snd_lbb + pos, 0);
    // tcp_create_segment has already freed p.
    if (seg == nullptr) return memerr();
    // Remembered so that a later write can fill these bytes once this segment ends unsent.
    seg->oversize_left = oversize;
    if (queue == nullptr) {
      queue = seg;
    } else {
      prevSeg->next = seg;
    }
    prevSeg = seg;
    pos = static_cast<std::uint16_t>(pos + seglen);
  }

  // Nothing can fail from here on.
  if (oversizeUsed > 0) {
    // tot_len of every buffer covers the rest of the chain, so each one grows. Only the last
    // buffer, which owns the spare bytes, receives the data: the first oversizeUsed bytes of the
    // write.
    for (pbuf* p = lastUnsent->p; p != nullptr; p = p->next) {
      p->tot_len = static_cast<std::uint16_t>(p->tot_len + oversizeUsed);
      if (p->next == nullptr) {
        std::memcpy(static_cast<std::uint8_t*>(p->payload) + p->len, bytes, oversizeUsed);
        p->len = static_cast<std::uint16_t>(p->len + oversizeUsed);
      }
    }
    lastUnsent->len = static_cast<std::uint16_t>(lastUnsent->len + oversizeUsed);
    NETSTACK_ASSERT("lastUnsent->oversize_left >= oversizeUsed",
                    lastUnsent->oversize_left >= oversizeUsed);
    lastUnsent->oversize_left =
        static_cast<std::uint16_t>(lastUnsent->oversize_left - oversizeUsed);
  }
  // oversize now belongs to whichever buffer ends the unsent queue: the last new segment, concat,
  // or what remains in lastUnsent.
  pcb->unsent_oversize = oversize;
  if (concat != nullptr) {
    NETSTACK_ASSERT("tcp_write: cannot concatenate when pcb->unsent is empty",
                    lastUnsent != nullptr);
    // concat is chained only now, after the spare-byte copy above, so that copy still lands in the
    // buffer before it.
    pbuf_cat(lastUnsent->p, concat);
    lastUnsent->len = static_cast<std::uint16_t>(lastUnsent->len + concat->tot_len);
  }
  if (lastUnsent == nullptr) {
    pcb->unsent = queue;
  } else {
    lastUnsent->next = queue;
  }
  // Both change only on success: snd_lbb so the next write's sequence numbers follow on, and
  // snd_buf so tcp_write_checks limits later writes.
  pcb->snd_lbb += length;
  pcb->snd_buf -= length;
  pcb->snd_queuelen = queuelen;
  if (pcb->snd_queuelen != 0) {
    NETSTACK_ASSERT("tcp_write: valid queue length",
                    pcb->unacked != nullptr || pcb->unsent != nullptr);
  }
  // PSH goes on the last segment this write touched, unless TCP_WRITE_FLAG_MORE promises more
  // data.
  if (seg != nullptr && seg->tcphdr != nullptr && (apiflags & TCP_WRITE_FLAG_MORE) == 0) {
    addSegFlags(seg, TCP_PSH);
  }
  return ERR_OK;
}

// Queues a SYN or FIN (taking a sequence number). Only a SYN carries options.
err_t Stack::tcp_enqueue_flags(tcp_pcb* pcb, std::uint8_t flags) {
  NETSTACK_ASSERT("tcp_enqueue_flags: need either TCP_SYN or TCP_FIN in flags",
                  (flags & (TCP_SYN | TCP_FIN)) != 0);
  std::uint8_t optflags = 0;
  if (flags & TCP_SYN) {
    optflags = TF_SEG_OPTS_MSS;
    // From SYN_SENT every option is offered; in SYN_RCVD, window scaling and selective
    // acknowledgement are offered only when TF_WND_SCALE or TF_SACK is set.
    if (pcb->state != SYN_RCVD || (pcb->flags & TF_WND_SCALE)) optflags |= TF_SEG_OPTS_WND_SCALE;
    if (pcb->state != SYN_RCVD || (pcb->flags & TF_SACK)) optflags |= TF_SEG_OPTS_SACK_PERM;
  }
  // The buffer holds only the option bytes, which tcp_output_segment writes at send time.
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, optLength(optflags), PBUF_RAM);
  if (p == nullptr) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  tcp_seg* seg = tcp_create_segment(pcb, p, flags, pcb->snd_lbb, optflags);
  // tcp_create_segment has already freed p.
  if (seg == nullptr) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  if (pcb->unsent == nullptr) {
    pcb->unsent = seg;
  } else {
    tcp_seg* last = pcb->unsent;
    while (last->next != nullptr) last = last->next;
    last->next = seg;
  }
  // The new last segment's buffer is sized exactly, so tcp_write finds no spare bytes in it.
  pcb->unsent_oversize = 0;
  // A SYN or FIN takes one sequence number.
  ++pcb->snd_lbb;
  if (flags & TCP_FIN) pcb->flags |= TF_FIN;
  pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
  return ERR_OK;
}

// The FIN rides on the last unsent data segment when there is one.
err_t Stack::tcp_send_fin(tcp_pcb* pcb) {
  if (pcb->unsent != nullptr) {
    tcp_seg* last = pcb->unsent;
    while (last->next != nullptr) last = last->next;
    // A FIN cannot be added to a SYN, FIN or RST segment, so those cases get a separate FIN
    // segment.
    if ((segFlags(last) & (TCP_SYN | TCP_FIN | TCP_RST)) == 0) {
      addSegFlags(last, TCP_FIN);
      pcb->flags |= TF_FIN;
      return ERR_OK;
    }
  }
  return tcp_enqueue_flags(pcb, TCP_FIN);
}

// ---- sending

err_t Stack::tcp_output(tcp_pcb* pcb) {
  checkThread();
  NETSTACK_ASSERT("don't call tcp_output for listen-pcbs", pcb->state != LISTEN);
  // During the block's own segment processing, output waits until that processing ends.
  if (tcp_input_pcb_ == pcb) return ERR_OK;

  // The amount that may be outstanding is the smaller of the peer's advertised window and the
  // congestion window.
  const std::uint32_t wnd = std::min(pcb->snd_wnd, pcb->cwnd);
  tcp_seg* seg = pcb->unsent;
  if (seg == nullptr) {
    // With nothing to send, a pending immediate ACK still goes out as an empty ACK.
    if (pcb->flags & TF_ACK_NOW) return tcp_send_empty_ack(pcb);
    pcb->flags &= static_cast<tcpflags_t>(~TF_NAGLEMEMERR);
    return ERR_OK;
  }
  netif* out = tcp_route(pcb, &pcb->remote_ip);
  if (out == nullptr) return ERR_RTE;
  // An unbound local address takes the outgoing interface's address, which the checksum and IP
  // header then use.
  if (ip4_addr_isany(&pcb->local_ip)) pcb->local_ip = out->ip_addr;

  // segSeqno - lastack + len is how far the segment's end lies beyond the oldest unacknowledged
  // byte, in unsigned arithmetic so wrapping works. For example, lastack 1000, seqno 1500 and len
  // 600 give 1100, which a window of 1000 refuses.
  if (segSeqno(seg) - pcb->lastack + seg->len > wnd) {
    // Nothing in flight and the next segment does not fit the peer's window: the persist
    // timer probes until the window opens.
    if (wnd == pcb->snd_wnd && pcb->unacked == nullptr && pcb->persist_backoff == 0) {
      // Probing starts only when the peer's window, not cwnd, is the limit, nothing is in flight,
      // and persisting is not already running.
      pcb->persist_cnt = 0;
      pcb->persist_backoff = 1;
      pcb->persist_probe = 0;
    }
    if (pcb->flags & TF_ACK_NOW) return tcp_send_empty_ack(pcb);
    pcb->flags &= static_cast<tcpflags_t>(~TF_NAGLEMEMERR);
    return ERR_OK;
  }
  // A segment fits, so any persist state ends.
  pcb->persist_backoff = 0;

  // useg tracks the tail of unacked so that in-order segments are appended without walking the
  // list.
  tcp_seg* useg = pcb->unacked;
  if (useg != nullptr) {
    while (useg->next != nullptr) useg = useg->next;
  }
  while (seg != nullptr && segSeqno(seg) - pcb->lastack + seg->len <= wnd) {
    NETSTACK_ASSERT("RST not expected here!", (segFlags(seg) & TCP_RST) == 0);
    // Nagle: hold back a small segment while data is in flight.
    const bool nagleAllows = pcb->unacked == nullptr || (pcb->flags & (TF_NODELAY | TF_INFR)) ||
                             (pcb->unsent != nullptr &&
                              (pcb->unsent->next != nullptr || pcb->unsent->len >= pcb->mss)) ||
                             tcp_sndbuf(pcb) == 0 || pcb->snd_queuelen >= config::TCP_SND_QUEUELEN;
    // Even when Nagle holds data back, a FIN or an earlier memory error forces the send.
    if (!nagleAllows && (pcb->flags & (TF_NAGLEMEMERR | TF_FIN)) == 0) break;
    // Only the initial SYN goes out without ACK.
    if (pcb->state != SYN_SENT) addSegFlags(seg, TCP_ACK);
    const err_t err = tcp_output_segment(seg, pcb, out);
    // A failed segment stays at the head of unsent for a later call.
    if (err != ERR_OK) {
      pcb->flags |= TF_NAGLEMEMERR;
      return err;
    }
    pcb->unsent = seg->next;
    if (pcb->state != SYN_SENT) {
      // The segment just sent carried the ACK, so no separate one is due.
      pcb->flags &= static_cast<tcpflags_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    const std::uint32_t sndNxt = segSeqno(seg) + tcpTcplen(seg);
    // snd_nxt only moves forward, so resending an earlier segment leaves it as it is.
    if (seqLt(pcb->snd_nxt, sndNxt)) pcb->snd_nxt = sndNxt;
    // Segments that take sequence space wait on unacked; a segment with neither data nor SYN or
    // FIN is freed once sent.
    if (tcpTcplen(seg) > 0) {
      seg->next = nullptr;
      if (pcb->unacked == nullptr) {
        pcb->unacked = seg;
        useg = seg;
      } else if (seqLt(segSeqno(seg), segSeqno(useg))) {
        // A retransmitted segment goes back to its sorted place.
        tcp_seg** cur = &pcb->unacked;
        while (*cur != nullptr && seqLt(segSeqno(*cur), segSeqno(seg))) cur = &(*cur)->next;
        seg->next = *cur;
        *cur = seg;
      } else {
        useg->next = seg;
        useg = seg;
      }
    } else {
      tcp_seg_free(seg);
    }
    seg = pcb->unsent;
  }
  // With unsent empty, there is no last buffer for spare bytes to belong to.
  if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
  pcb->flags &= static_cast<tcpflags_t>(~TF_NAGLEMEMERR);
  return ERR_OK;
}

err_t Stack::tcp_output_segment(tcp_seg* seg, tcp_pcb* pcb, netif* out) {
  // Another owner may still send this buffer (not in this program); it must not change under it.
  if (seg->p->ref != 1) return ERR_OK;
  // The ACK number, window and options are written at each transmission, so a retransmission
  // carries current values.
  std::uint8_t* hdr = seg->tcphdr;
  wire::store32(hdr + wire::tcp::ACKNO, pcb->rcv_nxt);
  if (seg->flags & TF_SEG_OPTS_WND_SCALE) {
    wire::store16(hdr + wire::tcp::WND, min16(pcb->rcv_ann_wnd));  // a SYN's window is unscaled
  } else {
    // Otherwise the window is scaled down: 131072 with rcv_scale 2 is sent as 32768.
    wire::store16(hdr + wire::tcp::WND, min16(pcb->rcv_ann_wnd >> pcb->rcv_scale));
  }
  // Records the right edge just advertised.
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;

  std::uint8_t* opts = hdr + config::TCP_HLEN;
  if (seg->flags & TF_SEG_OPTS_MSS) {
    // The configured TCP_MSS goes through tcp_eff_send_mss for the remote address before being
    // advertised.
    const std::uint16_t mss = tcp_eff_send_mss(config::TCP_MSS, &pcb->remote_ip);
    // Each option takes four bytes. The kinds follow the TCP standard: 2 for MSS, 3 for window
    // scale and 4 for SACK permitted, with kind-1 no-op bytes padding the shorter ones to four.
    opts[0] = 2;
    opts[1] = 4;
    wire::store16(opts + 2, mss);
    opts += 4;
  }
  if (seg->flags & TF_SEG_OPTS_WND_SCALE) {
    opts[0] = 1;
    opts[1] = 3;
    opts[2] = 3;
    opts[3] = config::TCP_RCV_SCALE;
    opts += 4;
  }
  if (seg->flags & TF_SEG_OPTS_SACK_PERM) {
    opts[0] = 1;
    opts[1] = 1;
    opts[2] = 4;
    opts[3] = 2;
    opts += 4;
  }

  // A stopped timer (-1) is started.
  if (pcb->rtime < 0) pcb->rtime = 0;
  // Only one round-trip sample runs at a time, and rtseq records which segment is being timed.
  if (pcb->rttest == 0) {
    pcb->rttest = tcp_ticks_;
    pcb->rtseq = segSeqno(seg);
  }
  // A retransmission still has the IP header of its last transmission in front.
  const auto headerOffset =
      static_cast<std::uint16_t>(hdr - static_cast<std::uint8_t*>(seg->p->payload));
  // For a retransmission with a 20-byte IP header in front, the offset is 20, so len and tot_len
  // shrink by 20 and payload points at the TCP header again.
  seg->p->len = static_cast<std::uint16_t>(seg->p->len - headerOffset);
  seg->p->tot_len = static_cast<std::uint16_t>(seg->p->tot_len - headerOffset);
  seg->p->payload = hdr;
  // The field is zeroed first because the checksum sums it as well.
  setChecksum(seg->p, 0);
  setChecksum(seg->p, ip_chksum_pseudo(seg->p, IP_PROTO_TCP, seg->p->tot_len, &pcb->local_ip,
                                       &pcb->remote_ip));
  return ip4_output_if(seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos, IP_PROTO_TCP,
                       out);
}

// Builds buffers for segments that are never queued. PBUF_IP leaves room for the IP header in
// front, the caller writes options and data after TCP_HLEN, and the checksum stays zero for
// tcp_output_control_segment.
pbuf* Stack::tcp_output_alloc_header_common(std::uint32_t ackno, std::uint16_t optlen,
                                            std::uint16_t datalen, std::uint32_t seqno,
                                            std::uint16_t srcPort, std::uint16_t destPort,
                                            std::uint8_t flags, std::uint16_t wnd) {
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<std::uint16_t>(config::TCP_HLEN + optlen + datalen),
                       PBUF_RAM);
  if (p == nullptr) return nullptr;
  auto* hdr = static_cast<std::uint8_t*>(p->payload);
  wire::store16(hdr + wire::tcp::SRC, srcPort);
  wire::store16(hdr + wire::tcp::DEST, destPort);
  wire::store32(hdr + wire::tcp::SEQNO, seqno);
  wire::store32(hdr + wire::tcp::ACKNO, ackno);
  hdr[wire::tcp::HDRLEN] = static_cast<std::uint8_t>((5 + optlen / 4) << 4);
  hdr[wire::tcp::FLAGS] = flags;
  wire::store16(hdr + wire::tcp::WND, wnd);
  wire::store16(hdr + wire::tcp::CHKSUM, 0);
  wire::store16(hdr + wire::tcp::URGP, 0);
  return p;
}

pbuf* Stack::tcp_output_alloc_header(tcp_pcb* pcb, std::uint16_t optlen, std::uint16_t datalen,
                                     std::uint32_t seqno) {
  // Uses the block's ports, rcv_nxt and scaled receive window with ACK set; the right edge is
  // recorded only when a buffer was obtained.
  pbuf* p = tcp_output_alloc_header_common(pcb->rcv_nxt, optlen, datalen, seqno, pcb->local_port,
                                           pcb->remote_port, TCP_ACK,
                                           min16(pcb->rcv_ann_wnd >> pcb->rcv_scale));
  if (p != nullptr) pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
  return p;
}

err_t Stack::tcp_output_control_segment(const tcp_pcb* pcb, pbuf* p, const ip4_addr_t* source,
                                        const ip4_addr_t* destination, netif* interface) {
  // A given interface skips the route lookup, and with no route the result is ERR_RTE.
  netif* out = interface != nullptr ? interface : tcp_route(pcb, destination);
  err_t err = ERR_RTE;
  if (out != nullptr) {
    setChecksum(p, ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, source, destination));
    // A null pcb, as tcp_rst may pass, falls back to TCP_TTL and TOS 0.
    const std::uint8_t ttl = pcb != nullptr ? pcb->ttl : config::TCP_TTL;
    const std::uint8_t tos = pcb != nullptr ? pcb->tos : 0;
    err = ip4_output_if(p, source, destination, ttl, tos, IP_PROTO_TCP, out);
  }
  // p is freed on every path, so callers hand it over.
  pbuf_free(p);
  return err;
}

void Stack::tcp_rst(const tcp_pcb* pcb, std::uint32_t seqno, std::uint32_t ackno,
                    const ip4_addr_t* localIp, const ip4_addr_t* remoteIp, std::uint16_t localPort,
                    std::uint16_t remotePort, netif* interface) {
  // The reset advertises the configured window scaled by TCP_RCV_SCALE rather than any block's
  // window.
  const auto wnd = static_cast<std::uint16_t>(config::TCP_WND >> config::TCP_RCV_SCALE);
  pbuf* p = tcp_output_alloc_header_common(ackno, 0, 0, seqno, localPort, remotePort,
                                           TCP_RST | TCP_ACK, wnd);
  // If no buffer can be had, the reset is dropped silently.
  if (p == nullptr) return;
  tcp_output_control_segment(pcb, p, localIp, remoteIp, interface);
}

// An ACK without data; selective-acknowledgement ranges ride only on these.
err_t Stack::tcp_send_empty_ack(tcp_pcb* pcb) {
  std::uint8_t sacks = 0;
  if (pcb->flags & TF_SACK) {
    // Ranges are taken from the start of rcv_sacks until one is invalid, the configured count is
    // reached, or the next would overflow the option space. Each range needs 8 bytes after a
    // 4-byte prefix, so 40 option bytes allow 4 ranges.
    while (sacks < config::TCP_MAX_SACK_NUM &&
           4u + (sacks + 1u) * 8u <= config::TCP_MAX_OPTION_BYTES && sackValid(pcb, sacks)) {
      ++sacks;
    }
  }
  const auto optlen = static_cast<std::uint16_t>(sacks > 0 ? 4 + 8 * sacks : 0);
  pbuf* p = tcp_output_alloc_header(pcb, optlen, 0, pcb->snd_nxt);
  if (p == nullptr) {
    // The fast timer tries again.
    pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
    return ERR_BUF;
  }
  if (sacks > 0) {
    std::uint8_t* opts = static_cast<std::uint8_t*>(p->payload) + config::TCP_HLEN;
    // Two no-op bytes come first, then the selective-acknowledgement option, kind 5, whose length
    // of 2 + 8 × ranges gives 26 for three ranges.
    opts[0] = 1;
    opts[1] = 1;
    opts[2] = 5;
    opts[3] = static_cast<std::uint8_t>(2 + 8 * sacks);
    for (std::uint8_t i = 0; i < sacks; ++i) {
      wire::store32(opts + 4 + 8 * i, pcb->rcv_sacks[i].left);
      wire::store32(opts + 8 + 8 * i, pcb->rcv_sacks[i].right);
    }
  }
  const err_t err = tcp_output_control_segment(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
  if (err != ERR_OK) {
    // A failed send leaves both ACK flags set for a retry, while success clears them.
    pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
  } else {
    pcb->flags &= static_cast<tcpflags_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
  }
  return err;
}

err_t Stack::tcp_keepalive(tcp_pcb* pcb) {
  // One below snd_nxt is a sequence number the peer has already acknowledged, so a live peer
  // answers with an ACK.
  pbuf* p = tcp_output_alloc_header(pcb, 0, 0, pcb->snd_nxt - 1);
  if (p == nullptr) return ERR_MEM;
  return tcp_output_control_segment(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
}

// ---- retransmission

// Fast retransmit: the first unacknowledged segment goes back into the unsent queue.
err_t Stack::tcp_rexmit(tcp_pcb* pcb) {
  if (pcb->unacked == nullptr) return ERR_VAL;
  tcp_seg* seg = pcb->unacked;
  // A shared buffer cannot be moved back, so ERR_VAL is returned and the lists stay as they were.
  if (seg->p->ref != 1) return ERR_VAL;
  pcb->unacked = seg->next;
  tcp_seg** cur = &pcb->unsent;
  while (*cur != nullptr && seqLt(segSeqno(*cur), segSeqno(seg))) cur = &(*cur)->next;
  seg->next = *cur;
  *cur = seg;
  // When the moved segment ends unsent, tcp_write is offered no spare bytes in it.
  if (seg->next == nullptr) pcb->unsent_oversize = 0;
  // nrtx saturates at 255.
  if (pcb->nrtx < 0xFF) ++pcb->nrtx;
  // Cancels the round-trip sample, since an ACK could answer either transmission.
  pcb->rttest = 0;
  return ERR_OK;
}

void Stack::tcp_rexmit_fast(tcp_pcb* pcb) {
  // Runs once per recovery, because TF_INFR blocks re-entry until cleared.
  if (pcb->unacked == nullptr || (pcb->flags & TF_INFR)) return;
  if (tcp_rexmit(pcb) != ERR_OK) return;
  // With cwnd 10000, snd_wnd 8000 and mss 1000, ssthresh becomes 4000 (never below 2 × mss) and
  // cwnd becomes 7000.
  pcb->ssthresh = std::max<std::uint32_t>(std::min(pcb->cwnd, pcb->snd_wnd) / 2, 2u * pcb->mss);
  pcb->cwnd = pcb->ssthresh + 3u * pcb->mss;
  pcb->flags |= TF_INFR;
  pcb->rtime = 0;
}

// Time-out: everything unacknowledged goes back in front of the unsent queue.
err_t Stack::tcp_rexmit_rto_prepare(tcp_pcb* pcb) {
  if (pcb->unacked == nullptr) return ERR_VAL;
  tcp_seg* seg = pcb->unacked;
  // Every buffer is checked before anything moves, so one shared buffer leaves both lists
  // untouched.
  for (; seg->next != nullptr; seg = seg->next) {
    if (seg->p->ref != 1) return ERR_VAL;
  }
  if (seg->p->ref != 1) return ERR_VAL;
  seg->next = pcb->unsent;
  // If unsent was empty, the old last unacked segment ends unsent, and its spare bytes are offered
  // to tcp_write again.
  if (pcb->unsent == nullptr) pcb->unsent_oversize = seg->oversize_left;
  pcb->unsent = pcb->unacked;
  pcb->unacked = nullptr;
  pcb->flags |= TF_RTO;
  // rto_end is the sequence number just past everything that was unacknowledged.
  pcb->rto_end = segSeqno(seg) + tcpTcplen(seg);
  pcb->rttest = 0;
  return ERR_OK;
}

void Stack::tcp_rexmit_rto_commit(tcp_pcb* pcb) {
  // Counts the retransmission, then lets tcp_output resend from the head of unsent.
  if (pcb->nrtx < 0xFF) ++pcb->nrtx;
  tcp_output(pcb);
}

void Stack::tcp_rexmit_rto(tcp_pcb* pcb) {
  if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) tcp_rexmit_rto_commit(pcb);
}

// ---- persist

// One byte of the first unsent segment (or its bare FIN) beyond a closed window, so the peer's
// answer tells when the window opens.
err_t Stack::tcp_zero_window_probe(tcp_pcb* pcb) {
  tcp_seg* seg = pcb->unsent;
  if (seg == nullptr) return ERR_OK;
  // Counted even when sending fails, so a dead peer is still given up after 12 probes.
  if (pcb->persist_probe < 0xFF) ++pcb->persist_probe;
  // A segment with FIN and no data is probed by a bare FIN rather than a data byte.
  const bool isFin = (segFlags(seg) & TCP_FIN) != 0 && seg->len == 0;
  const std::uint16_t length = isFin ? 0 : 1;
  pbuf* p = tcp_output_alloc_header(pcb, 0, length, segSeqno(seg));
  if (p == nullptr) return ERR_MEM;
  auto* hdr = static_cast<std::uint8_t*>(p->payload);
  if (isFin) {
    hdr[wire::tcp::FLAGS] = TCP_ACK | TCP_FIN;
  } else {
    // The data begins tot_len - len bytes into the chain, after the header and options, and its
    // first byte is copied.
    pbuf_copy_partial(seg->p, hdr + config::TCP_HLEN, 1,
                      static_cast<std::uint16_t>(seg->p->tot_len - seg->len));
  }
  // The probed byte counts as sent.
  const std::uint32_t sndNxt = segSeqno(seg) + 1;
  if (seqLt(pcb->snd_nxt, sndNxt)) pcb->snd_nxt = sndNxt;
  return tcp_output_control_segment(pcb, p, &pcb->local_ip, &pcb->remote_ip, nullptr);
}

// Cuts the first unsent segment after `split` bytes so its head fits a small window.
err_t Stack::tcp_split_unsent_seg(tcp_pcb* pcb, std::uint16_t split) {
  tcp_seg* useg = pcb->unsent;
  // An empty queue gives ERR_MEM and a zero split gives ERR_VAL; a segment no longer than split is
  // left as it is.
  if (useg == nullptr) return ERR_MEM;
  if (split == 0) return ERR_VAL;
  if (useg->len <= split) return ERR_OK;
  const std::uint8_t optflags = useg->flags;
  const std::uint16_t optlen = optLength(optflags);
  const auto remainder = static_cast<std::uint16_t>(useg->len - split);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<std::uint16_t>(remainder + optlen), PBUF_RAM);
  if (p == nullptr) return ERR_MEM;
  // For len 1000, split 300 and 20 bytes of header ahead of the data, the 700-byte remainder is
  // copied from offset 320.
  const auto offset = static_cast<std::uint16_t>(useg->p->tot_len - useg->len + split);
  if (pbuf_copy_partial(useg->p, static_cast<std::uint8_t*>(p->payload) + optlen, remainder,
                        offset) != remainder) {
    pbuf_free(p);
    return ERR_MEM;
  }
  // PSH and FIN belong to the end of the data and move to the remainder. (Left on the head too,
  // a FIN would close the stream before the remainder's bytes and lose them.)
  std::uint8_t splitFlags = segFlags(useg);
  std::uint8_t remainderFlags = 0;
  if (splitFlags & TCP_PSH) {
    splitFlags &= static_cast<std::uint8_t>(~TCP_PSH);
    remainderFlags |= TCP_PSH;
  }
  if (splitFlags & TCP_FIN) {
    splitFlags &= static_cast<std::uint8_t>(~TCP_FIN);
    remainderFlags |= TCP_FIN;
  }
  // The remainder keeps the head's option flags, and its option bytes are written at send time.
  tcp_seg* seg = tcp_create_segment(pcb, p, remainderFlags, segSeqno(useg) + split, optflags);
  if (seg == nullptr) return ERR_MEM;
  // The head's old buffer count comes off before pbuf_realloc and its new count goes on after, so
  // snd_queuelen stays exact.
  pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen - pbuf_clen(useg->p));
  pbuf_realloc(useg->p, static_cast<std::uint16_t>(useg->p->tot_len - remainder));
  useg->len = static_cast<std::uint16_t>(useg->len - remainder);
  setSegFlags(useg, splitFlags);
  // The trimmed head is no longer offered spare bytes.
  useg->oversize_left = 0;
  pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen + pbuf_clen(useg->p));
  pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
  seg->next = useg->next;
  useg->next = seg;
  // A remainder that now ends unsent has no spare bytes for tcp_write.
  if (seg->next == nullptr) pcb->unsent_oversize = 0;
  return ERR_OK;
}

}  // namespace wirelark::netstack
