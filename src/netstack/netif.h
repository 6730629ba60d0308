#pragma once

#include <cstdint>

#include "netstack/err.h"
#include "netstack/ip4_addr.h"
#include "netstack/pbuf.h"

namespace wirelark::netstack {

class Stack;
struct netif;

// Sets the interface's name, MTU, flags and output function when it is added.
using netif_init_fn = err_t (*)(netif* interface) noexcept;
// Takes one received packet; the stack owns the chain from then on.
using netif_input_fn = err_t (Stack::*)(pbuf* chain, netif* interface);
// Sends one IPv4 packet. The stack keeps ownership of the chain: copy what you keep.
using netif_output_ip4_fn = err_t (*)(netif* interface, pbuf* chain,
                                      const ip4_addr_t* nextHop) noexcept;

inline constexpr std::uint8_t NETIF_FLAG_UP = 0x01;
inline constexpr std::uint8_t NETIF_FLAG_BROADCAST = 0x02;
inline constexpr std::uint8_t NETIF_FLAG_LINK_UP = 0x04;

// The index of "any interface" in control blocks; an interface's index is its number plus one.
inline constexpr std::uint8_t NETIF_NO_INDEX = 0;

// The one network interface. The caller owns the record; the stack keeps a pointer to it
// between netif_add and netif_remove.
struct netif {
  ip4_addr_t ip_addr;
  ip4_addr_t netmask;
  ip4_addr_t gw;
  netif_input_fn input;
  netif_output_ip4_fn output;
  void* state;
  std::uint16_t mtu;
  std::uint8_t flags;
  char name[2];
  std::uint8_t num;
};

inline bool netif_is_up(const netif* n) { return (n->flags & NETIF_FLAG_UP) != 0; }
inline bool netif_is_link_up(const netif* n) { return (n->flags & NETIF_FLAG_LINK_UP) != 0; }
inline std::uint8_t netif_get_index(const netif* n) {
  return static_cast<std::uint8_t>(n->num + 1);
}

}  // namespace wirelark::netstack
