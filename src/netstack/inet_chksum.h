#pragma once

#include <cstdint>

#include "netstack/ip4_addr.h"
#include "netstack/pbuf.h"

// The Internet checksum (RFC 1071). Each function returns the one's-complement checksum as it
// lies in the header: a 16-bit value whose bytes in memory are the checksum in network order.
// Summing data whose checksum field is correct gives 0.
namespace wirelark::netstack {

// The folded one's-complement sum (not complemented), in the same memory order.
std::uint16_t lwip_standard_chksum(const void* data, std::size_t length);

std::uint16_t inet_chksum(const void* data, std::uint16_t length);
std::uint16_t inet_chksum_pbuf(const pbuf* chain);

// TCP and UDP: the pseudo-header (source, destination, protocol, length) plus the chain.
std::uint16_t ip_chksum_pseudo(const pbuf* chain, std::uint8_t protocol, std::uint16_t protoLength,
                               const ip4_addr_t* source, const ip4_addr_t* destination);
// As above, over the first `checksumLength` bytes of the chain only.
std::uint16_t ip_chksum_pseudo_partial(const pbuf* chain, std::uint8_t protocol,
                                       std::uint16_t protoLength, std::uint16_t checksumLength,
                                       const ip4_addr_t* source, const ip4_addr_t* destination);
inline std::uint16_t inet_chksum_pseudo(const pbuf* chain, std::uint8_t protocol,
                                        std::uint16_t protoLength, const ip4_addr_t* source,
                                        const ip4_addr_t* destination) {
  return ip_chksum_pseudo(chain, protocol, protoLength, source, destination);
}

}  // namespace wirelark::netstack
