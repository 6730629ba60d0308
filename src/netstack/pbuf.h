#pragma once

#include <cstdint>

namespace wirelark::netstack {

// One packet buffer. A chain is a list of these linked by `next`; the first one's `tot_len`
// covers the whole chain, and a buffer's `tot_len` equals its `len` exactly when it is the last.
struct pbuf {
  pbuf* next;
  void* payload;
  std::uint16_t tot_len;  // this buffer and every one after it
  std::uint16_t len;      // this buffer
  std::uint8_t type_internal;
  std::uint8_t flags;
  std::uint8_t ref;
  std::uint8_t if_idx;
};

// Header room reserved in front of the payload, in bytes.
enum pbuf_layer : std::uint16_t {
  PBUF_TRANSPORT = 54,  // link 14 + IP 20 + TCP 20
  PBUF_IP = 34,
  PBUF_LINK = 14,
  PBUF_RAW_TX = 0,
  PBUF_RAW = 0,
};

// Allocation types; the buffer's type byte keeps the low 8 bits.
enum pbuf_type : std::uint16_t {
  PBUF_RAM = 0x0280,   // one heap block: record, header room and payload
  PBUF_ROM = 0x0001,   // reference record pointing at constant outside data
  PBUF_REF = 0x0041,   // reference record pointing at outside data that may change
  PBUF_POOL = 0x0182,  // chain of buffer-pool elements
};

// Type byte: allocation source in the low nibble, two property bits.
inline constexpr std::uint8_t PBUF_TYPE_ALLOC_SRC_MASK = 0x0F;
inline constexpr std::uint8_t PBUF_TYPE_ALLOC_SRC_HEAP = 0x00;
inline constexpr std::uint8_t PBUF_TYPE_ALLOC_SRC_REF_POOL = 0x01;
inline constexpr std::uint8_t PBUF_TYPE_ALLOC_SRC_PBUF_POOL = 0x02;
inline constexpr std::uint8_t PBUF_TYPE_FLAG_STRUCT_DATA_CONTIGUOUS = 0x80;
inline constexpr std::uint8_t PBUF_TYPE_FLAG_DATA_VOLATILE = 0x40;

// Buffer flags.
inline constexpr std::uint8_t PBUF_FLAG_PUSH = 0x01;
inline constexpr std::uint8_t PBUF_FLAG_TCP_FIN = 0x20;

// Payload bytes of one buffer-pool element.
inline constexpr std::uint16_t PBUF_POOL_BUFSIZE_ALIGNED = 1600;

}  // namespace wirelark::netstack
