// Room tunnel/: the packet tunnel's pieces. The IPv4 packet codec, the fake DNS, the UDP relay
// and the TCP flow the user-space stack hands to the relays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// A read-only view of one raw IPv4 packet from the tunnel: only the few facts the engine needs
// outside the TCP/IP stack (which parses its own). Addresses are host-order numbers, the first
// dotted octet in the most significant byte. Every malformed input yields nothing.
class IPv4Packet {
 public:
  static constexpr std::uint8_t protocolTCP = 6;
  static constexpr std::uint8_t protocolUDP = 17;

  struct Ports {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
  };

  // Nothing for fewer than 20 bytes, a version other than 4, or a header length under 20 bytes
  // or past the end. The total length, checksum and options are not examined; `raw` keeps every
  // byte.
  static std::optional<IPv4Packet> parse(std::string raw);

  const std::string& raw() const { return raw_; }
  std::size_t headerLength() const { return headerLength_; }
  std::uint8_t proto() const { return proto_; }
  std::uint32_t sourceAddress() const { return sourceAddress_; }
  std::uint32_t destinationAddress() const { return destinationAddress_; }
  // More fragments follow, or this is not the first: the UDP header (if any) is not whole here.
  bool isFragment() const;

  // UDP only, whole datagrams only (a fragment has none), with the 8-byte header present.
  std::optional<Ports> udpPorts() const;
  // The bytes behind the UDP header up to the end of the packet.
  std::optional<std::string_view> udpPayload() const;

 private:
  IPv4Packet() = default;

  std::string raw_;
  std::size_t headerLength_ = 0;
  std::uint8_t proto_ = 0;
  std::uint32_t sourceAddress_ = 0;
  std::uint32_t destinationAddress_ = 0;
};

// Builds the one kind of packet the engine writes outside the stack: UDP in IPv4.
struct UDPDatagram {
  // The largest payload whose packet length fits the 16-bit total length.
  static constexpr std::size_t maxPayload = 65507;

  // Header of 20 bytes (TTL 64, identification 0, no don't-fragment bit, checksum computed), UDP
  // checksum 0 (allowed over IPv4). Nothing for a payload above maxPayload: it cannot be framed.
  static std::optional<std::string> build(std::uint32_t source, std::uint32_t destination,
                                          std::uint16_t sourcePort, std::uint16_t destinationPort,
                                          std::string_view payload);
};

// The Internet checksum (RFC 1071); an odd last byte is the high byte of a last word.
struct IPChecksum {
  static std::uint16_t compute(std::string_view bytes);
};

// "a.b.c.d"
std::string ipv4String(std::uint32_t address);

}  // namespace wirelark
