#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netstack/ip4_addr.h"

// Packets built and read by the tests independently of the stack's own code, with a byte-wise
// checksum of their own, so the stack is checked against a second implementation.
namespace wirelark::netstack::testing {

using Bytes = std::vector<std::uint8_t>;

ip4_addr_t addr(const char* dotted);

// The RFC 1071 checksum, one byte at a time (host order result).
std::uint16_t referenceChecksum(const std::uint8_t* data, std::size_t length,
                                std::uint32_t initial = 0);

struct IpSpec {
  ip4_addr_t src;
  ip4_addr_t dst;
  std::uint8_t protocol = 6;
  std::uint8_t ttl = 64;
  std::uint16_t id = 0;
  std::uint16_t flagsOffset = 0x4000;  // DF
  Bytes options;                       // a multiple of 4 bytes
  bool badChecksum = false;
  // Overrides for malformed packets.
  std::optional<std::uint16_t> totalLength;
  std::optional<std::uint8_t> version;
};
Bytes buildIp(const IpSpec& spec, const Bytes& payload);

struct TcpSpec {
  ip4_addr_t src;
  ip4_addr_t dst;
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t win = 0;
  Bytes options;  // padded to a multiple of 4 with EOL
  Bytes payload;
  bool badChecksum = false;
};
Bytes buildTcp(const TcpSpec& spec);
Bytes buildUdp(ip4_addr_t src, ip4_addr_t dst, std::uint16_t sport, std::uint16_t dport,
               const Bytes& payload);
Bytes buildIcmpEcho(ip4_addr_t src, ip4_addr_t dst, std::uint16_t id, std::uint16_t sequence,
                    const Bytes& payload);

struct TcpOption {
  std::uint8_t kind = 0;
  Bytes data;
};

struct ParsedPacket {
  bool ipChecksumOk = false;
  bool l4ChecksumOk = false;
  std::uint8_t version = 0;
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t id = 0;
  std::uint16_t totalLength = 0;
  ip4_addr_t src;
  ip4_addr_t dst;
  Bytes ipPayload;
  // TCP
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t win = 0;
  std::vector<TcpOption> options;
  Bytes payload;
};
std::optional<ParsedPacket> parsePacket(const Bytes& packet);

std::string flagLetters(std::uint8_t flags);

// The byte at a given offset of the test streams (data offset 0 is the first byte after SYN).
std::uint8_t streamByte(std::uint32_t offset);

}  // namespace wirelark::netstack::testing
