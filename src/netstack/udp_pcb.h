#pragma once

#include <cstdint>

#include "netstack/ip4_addr.h"
#include "netstack/pbuf.h"

namespace wirelark::netstack {

struct udp_pcb;

// A datagram for the block: the callback owns the chain (payload only).
using udp_recv_fn = void (*)(void* arg, udp_pcb* pcb, pbuf* chain, const ip4_addr_t* address,
                             std::uint16_t port) noexcept;

inline constexpr std::uint8_t UDP_FLAGS_CONNECTED = 0x04;

struct udp_pcb {
  ip4_addr_t local_ip;
  ip4_addr_t remote_ip;
  std::uint8_t netif_idx;
  std::uint8_t so_options;
  std::uint8_t tos;
  std::uint8_t ttl;
  udp_pcb* next;
  std::uint8_t flags;
  std::uint16_t local_port;
  std::uint16_t remote_port;
  udp_recv_fn recv;
  void* recv_arg;
};

}  // namespace wirelark::netstack
