#pragma once

#include <cstdint>
#include <string>

namespace wirelark::netstack {

// An IPv4 address as the stack keeps it: the four octets in network order in memory, so the
// value read straight out of a packet header compares equal to the stored one.
struct ip4_addr_t {
  std::uint32_t addr = 0;

  friend bool operator==(const ip4_addr_t&, const ip4_addr_t&) = default;
};

// From a host-order number (the first dotted octet in the most significant byte).
ip4_addr_t ip4AddrFromHost(std::uint32_t hostOrder);
std::uint32_t ip4AddrToHost(ip4_addr_t address);
// "a.b.c.d"
std::string ip4AddrToString(ip4_addr_t address);

inline constexpr ip4_addr_t IP4_ADDR_ANY{0};

inline bool ip4_addr_isany(const ip4_addr_t* address) {
  return address == nullptr || address->addr == 0;
}
bool ip4_addr_ismulticast(ip4_addr_t address);
bool ip4_addr_isloopback(ip4_addr_t address);

}  // namespace wirelark::netstack
