/*
 * Converts IPv4 addresses between network-order storage, host-order numbers and dotted text, and
 * classifies them by their leading bits.
 */
#include "netstack/ip4_addr.h"

#include <arpa/inet.h>

namespace wirelark::netstack {

ip4_addr_t ip4AddrFromHost(std::uint32_t hostOrder) { return ip4_addr_t{htonl(hostOrder)}; }

std::uint32_t ip4AddrToHost(ip4_addr_t address) { return ntohl(address.addr); }

// Octets are taken most significant first: host value 0x0A370001 gives 10.55.0.1.
std::string ip4AddrToString(ip4_addr_t address) {
  const std::uint32_t host = ip4AddrToHost(address);
  return std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
         std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
}

bool ip4_addr_ismulticast(ip4_addr_t address) {
  return (ip4AddrToHost(address) & 0xF0000000u) == 0xE0000000u;
}

bool ip4_addr_isloopback(ip4_addr_t address) {
  return (ip4AddrToHost(address) & 0xFF000000u) == 0x7F000000u;
}

}  // namespace wirelark::netstack
