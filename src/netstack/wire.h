#pragma once

#include <cstdint>
#include <cstring>

#include "netstack/ip4_addr.h"

// Big-endian field access on raw header bytes. Headers sit at arbitrary offsets inside buffers, so
// every field is read and written byte-wise rather than through a cast struct.
namespace wirelark::netstack::wire {

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Addresses keep network order in memory: copied, never swapped.
inline ip4_addr_t loadAddr(const std::uint8_t* p) {
  ip4_addr_t a;
  std::memcpy(&a.addr, p, 4);
  return a;
}
inline void storeAddr(std::uint8_t* p, ip4_addr_t a) { std::memcpy(p, &a.addr, 4); }
// A 16-bit value exactly as it lies in memory (checksums are kept this way).
inline std::uint16_t loadNative16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void storeNative16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// IPv4 header field offsets.
namespace ip {
inline constexpr int VHL = 0, TOS = 1, LEN = 2, ID = 4, OFFSET = 6, TTL = 8, PROTO = 9, CHKSUM = 10,
                     SRC = 12, DEST = 16;
inline constexpr std::uint16_t RF = 0x8000, DF = 0x4000, MF = 0x2000, OFFMASK = 0x1FFF;
}  // namespace ip

// TCP header field offsets and flags.
namespace tcp {
inline constexpr int SRC = 0, DEST = 2, SEQNO = 4, ACKNO = 8, HDRLEN = 12, FLAGS = 13, WND = 14,
                     CHKSUM = 16, URGP = 18;
}  // namespace tcp

}  // namespace wirelark::netstack::wire
