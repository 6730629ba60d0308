#pragma once

#include <cstdint>

#include "netstack/stack_config.h"
#include "netstack/tcp_pcb.h"
#include "netstack/wire.h"

// Helpers shared by the TCP sources: modular sequence comparisons and segment header fields.
namespace wirelark::netstack::tcpdetail {

inline bool seqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seqLeq(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}
inline bool seqGt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool seqGeq(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}
// b <= a <= c, modular.
inline bool seqBetween(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return seqGeq(a, b) && seqLeq(a, c);
}

inline std::uint32_t segSeqno(const tcp_seg* seg) {
  return wire::load32(seg->tcphdr + wire::tcp::SEQNO);
}
inline void setSegSeqno(tcp_seg* seg, std::uint32_t seqno) {
  wire::store32(seg->tcphdr + wire::tcp::SEQNO, seqno);
}
inline std::uint8_t segFlags(const tcp_seg* seg) {
  return seg->tcphdr[wire::tcp::FLAGS] & TCP_FLAGS;
}
inline void setSegFlags(tcp_seg* seg, std::uint8_t flags) {
  seg->tcphdr[wire::tcp::FLAGS] =
      static_cast<std::uint8_t>((seg->tcphdr[wire::tcp::FLAGS] & ~TCP_FLAGS) | flags);
}
inline void addSegFlags(tcp_seg* seg, std::uint8_t flags) {
  seg->tcphdr[wire::tcp::FLAGS] |= flags;
}
// Sequence space the segment takes: its data plus one for SYN or FIN.
inline std::uint32_t tcpTcplen(const tcp_seg* seg) {
  return seg->len + ((segFlags(seg) & (TCP_FIN | TCP_SYN)) != 0 ? 1u : 0u);
}

// Option bytes a segment with these option flags carries.
inline std::uint16_t optLength(std::uint8_t optflags) {
  return static_cast<std::uint16_t>(((optflags & TF_SEG_OPTS_MSS) ? 4 : 0) +
                                    ((optflags & TF_SEG_OPTS_WND_SCALE) ? 4 : 0) +
                                    ((optflags & TF_SEG_OPTS_SACK_PERM) ? 4 : 0));
}

inline bool sackValid(const tcp_pcb* pcb, int index) {
  return pcb->rcv_sacks[index].left != pcb->rcv_sacks[index].right;
}

inline constexpr std::uint32_t tcpWndMax() { return config::TCP_WND; }

// Receive-side flags of the segment being processed.
inline constexpr std::uint8_t TF_RESET = 0x08;
inline constexpr std::uint8_t TF_CLOSED = 0x10;
inline constexpr std::uint8_t TF_GOT_FIN = 0x20;

inline constexpr std::uint8_t IP_PROTO_TCP = 6;

inline constexpr std::uint8_t tcpBackoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
inline constexpr std::uint8_t tcpPersistBackoff[7] = {3, 6, 12, 24, 48, 96, 120};

}  // namespace wirelark::netstack::tcpdetail
