/*
 * Verifies the stack's bookkeeping from outside by walking the active, TIME_WAIT and bound control
 * block lists. For each block it compares the send queue length and free send space with what is
 * queued, and checks the out-of-order queue. Meanwhile it counts every queued segment and collects
 * every pool buffer reachable from a queue. After the walk, the pool records in use must match
 * those counts. Each problem found is appended to one returned string.
 */
#include "invariants.h"

#include <set>
#include <sstream>

#include "netstack/stack_config.h"
#include "netstack/wire.h"

namespace wirelark::netstack::testing {

namespace {

std::uint32_t seqOf(const tcp_seg* seg) { return wire::load32(seg->tcphdr + wire::tcp::SEQNO); }
// Compares in modular sequence space: seqLt(0xFFFFFFF0, 0x10) is true because the difference
// 0xFFFFFFE0 is negative as an int32.
bool seqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

void collectPoolBuffers(const pbuf* p, std::set<const pbuf*>& into) {
  for (; p != nullptr; p = p->next) {
    // Only buffers allocated from the pbuf pool are counted, and the set keeps a buffer reached
    // more than once from being counted twice.
    if ((p->type_internal & PBUF_TYPE_ALLOC_SRC_MASK) == PBUF_TYPE_ALLOC_SRC_PBUF_POOL) {
      into.insert(p);
    }
  }
}

}  // namespace

std::string checkInvariants(const Stack& stack, std::size_t appHeldPoolBuffers) {
  std::ostringstream problems;
  std::size_t segments = 0;
  std::set<const pbuf*> poolBuffers;
  for (const tcp_pcb* list :
       {stack.tcp_active_pcbs(), stack.tcp_tw_pcbs(), stack.tcp_bound_pcbs()}) {
    std::size_t guard = 0;
    for (const tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      // A cycle in a list would make the walk endless, so an overlong walk is reported as a loop
      // and ends the check at once.
      if (++guard > 100000) return "a control block list loops";
      const std::string who = std::string(tcp_debug_state_str(pcb->state)) + " port " +
                              std::to_string(pcb->remote_port) + ": ";
      std::size_t queued = 0;
      std::uint32_t data = 0;
      for (const tcp_seg* queue : {pcb->unsent, pcb->unacked}) {
        for (const tcp_seg* seg = queue; seg != nullptr; seg = seg->next) {
          ++segments;
          data += seg->len;
          for (const pbuf* p = seg->p; p != nullptr; p = p->next) ++queued;
          collectPoolBuffers(seg->p, poolBuffers);
          if (seg->p->tot_len < seg->len) problems << who << "segment shorter than its data; ";
        }
      }
      if (queued != pcb->snd_queuelen) {
        problems << who << "snd_queuelen " << pcb->snd_queuelen << " but " << queued
                 << " buffers queued; ";
      }
      if (pcb->state != TIME_WAIT && pcb->state != CLOSED &&
          pcb->snd_buf + data != config::TCP_SND_BUF) {
        problems << who << "snd_buf " << pcb->snd_buf << " + queued " << data
                 << " != " << config::TCP_SND_BUF << "; ";
      }
      if (pcb->rcv_wnd > config::TCP_WND) problems << who << "rcv_wnd above the maximum; ";
      const tcp_seg* previous = nullptr;
      for (const tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
        ++segments;
        collectPoolBuffers(seg->p, poolBuffers);
        // Each out-of-order segment must start after rcv_nxt, must not begin before the end of the
        // one before it, and must end within rcv_nxt + rcv_wnd.
        if (!seqLt(pcb->rcv_nxt, seqOf(seg))) problems << who << "ooseq at or before rcv_nxt; ";
        if (previous != nullptr && seqLt(seqOf(seg), seqOf(previous) + previous->len)) {
          problems << who << "ooseq segments overlap or are unsorted; ";
        }
        if (seqLt(pcb->rcv_nxt + pcb->rcv_wnd, seqOf(seg) + seg->len)) {
          problems << who << "ooseq data beyond the window; ";
        }
        previous = seg;
      }
      collectPoolBuffers(pcb->refused_data, poolBuffers);
      if (pcb->persist_backoff > 0 && (pcb->unacked != nullptr || pcb->unsent == nullptr)) {
        problems << who << "persist timer with data in flight or nothing to send; ";
      }
    }
  }
  const MemPools& pools = stack.pools();
  // Records in use are capacity minus available, and each one must belong to an unsent, unacked or
  // out-of-order queue counted above.
  const std::size_t segInUse = pools.capacity(MEMP_TCP_SEG) - pools.available(MEMP_TCP_SEG);
  if (segInUse != segments) {
    problems << segInUse << " segment records in use but " << segments << " queued; ";
  }
  const std::size_t poolInUse = pools.capacity(MEMP_PBUF_POOL) - pools.available(MEMP_PBUF_POOL);
  if (poolInUse != poolBuffers.size() + appHeldPoolBuffers) {
    problems << poolInUse << " pool buffers in use but " << poolBuffers.size() << " queued; ";
  }
  return problems.str();
}

}  // namespace wirelark::netstack::testing
