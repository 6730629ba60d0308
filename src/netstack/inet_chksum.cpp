#include "netstack/inet_chksum.h"

#include <arpa/inet.h>

#include <cstring>

namespace wirelark::netstack {

namespace {

std::uint32_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint32_t>(acc);
}

std::uint32_t swapBytes(std::uint32_t word) { return ((word & 0xFF) << 8) | ((word >> 8) & 0xFF); }

// Sums the chain's buffers one by one. A buffer of odd length shifts every later byte to the
// other half of its 16-bit word, which the sum follows by swapping the accumulator's bytes.
std::uint32_t sumChain(const pbuf* chain, std::uint32_t acc, std::uint32_t limit) {
  bool swapped = false;
  for (const pbuf* q = chain; q != nullptr && limit > 0; q = q->next) {
    const std::uint32_t length = q->len < limit ? q->len : limit;
    acc = fold(std::uint64_t{acc} + lwip_standard_chksum(q->payload, length));
    limit -= length;
    if (length % 2 != 0) {
      swapped = !swapped;
      acc = swapBytes(acc);
    }
  }
  return swapped ? swapBytes(acc) : acc;
}

std::uint32_t addressSum(const ip4_addr_t* address) {
  const std::uint32_t a = address ? address->addr : 0;
  return (a & 0xFFFF) + (a >> 16);
}

std::uint16_t pseudo(const pbuf* chain, std::uint8_t protocol, std::uint16_t protoLength,
                     std::uint32_t limit, const ip4_addr_t* source, const ip4_addr_t* destination) {
  std::uint32_t acc = fold(std::uint64_t{addressSum(source)} + addressSum(destination));
  acc = sumChain(chain, acc, limit);
  acc = fold(std::uint64_t{acc} + htons(protocol) + htons(protoLength));
  return static_cast<std::uint16_t>(~acc & 0xFFFF);
}

}  // namespace

// Native-order words summed into a wide accumulator: the one's-complement sum does not depend on
// byte order, so the folded result, stored back natively, is the network-order sum.
std::uint16_t lwip_standard_chksum(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t acc = 0;
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    acc += (word & 0xFFFFFFFFu) + (word >> 32);
    p += 8;
    length -= 8;
  }
  while (length >= 2) {
    std::uint16_t half;
    std::memcpy(&half, p, 2);
    acc += half;
    p += 2;
    length -= 2;
  }
  if (length == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t half;
    std::memcpy(&half, last, 2);
    acc += half;
  }
  return static_cast<std::uint16_t>(fold(acc));
}

std::uint16_t inet_chksum(const void* data, std::uint16_t length) {
  return static_cast<std::uint16_t>(~lwip_standard_chksum(data, length));
}

std::uint16_t inet_chksum_pbuf(const pbuf* chain) {
  return static_cast<std::uint16_t>(~sumChain(chain, 0, 0xFFFFFFFFu) & 0xFFFF);
}

std::uint16_t ip_chksum_pseudo(const pbuf* chain, std::uint8_t protocol, std::uint16_t protoLength,
                               const ip4_addr_t* source, const ip4_addr_t* destination) {
  return pseudo(chain, protocol, protoLength, 0xFFFFFFFFu, source, destination);
}

std::uint16_t ip_chksum_pseudo_partial(const pbuf* chain, std::uint8_t protocol,
                                       std::uint16_t protoLength, std::uint16_t checksumLength,
                                       const ip4_addr_t* source, const ip4_addr_t* destination) {
  return pseudo(chain, protocol, protoLength, checksumLength, source, destination);
}

}  // namespace wirelark::netstack
