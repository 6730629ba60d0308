/*
 * Reads the few IPv4 and UDP header fields the tunnel needs from a raw packet, builds UDP-in-IPv4
 * packets, computes the Internet checksum and formats addresses. Wire fields are big-endian and
 * are turned into host-order numbers by the byte helpers here. parse checks only the version and
 * that the header fits; the UDP accessors add their own length checks.
 */
#include "core/tunnel/ipv4_packet.h"

namespace wirelark {

namespace {

// No bounds check: offset must lie inside bytes.
std::uint8_t byteAt(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint16_t u16(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(byteAt(bytes, offset) << 8 | byteAt(bytes, offset + 1));
}

std::uint32_t u32(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(u16(bytes, offset)) << 16 | u16(bytes, offset + 2);
}

// Overwrites bytes already present, so out must be at least offset + 2 long.
void put16(std::string& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<char>(value >> 8);
  out[offset + 1] = static_cast<char>(value & 0xFF);
}

void put32(std::string& out, std::size_t offset, std::uint32_t value) {
  put16(out, offset, static_cast<std::uint16_t>(value >> 16));
  put16(out, offset + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

}  // namespace

std::optional<IPv4Packet> IPv4Packet::parse(std::string raw) {
  if (raw.size() < 20) return std::nullopt;
  const std::uint8_t first = byteAt(raw, 0);
  if ((first & 0xF0) != 0x40) return std::nullopt;
  // The header length counts 32-bit words: 0x45 gives 20 bytes, and 0x4F gives the maximum of 60.
  const std::size_t headerLength = static_cast<std::size_t>(first & 0x0F) * 4;
  if (headerLength < 20 || headerLength > raw.size()) return std::nullopt;
  IPv4Packet packet;
  packet.headerLength_ = headerLength;
  packet.proto_ = byteAt(raw, 9);
  packet.sourceAddress_ = u32(raw, 12);
  packet.destinationAddress_ = u32(raw, 16);
  // Moved only after every field has been read from it.
  packet.raw_ = std::move(raw);
  return packet;
}

// The mask drops the don't-fragment and reserved bits, so a packet with only DF set counts as
// whole.
bool IPv4Packet::isFragment() const {
  // More-fragments flag, or a fragment offset.
  return (u16(raw_, 6) & 0x3FFF) != 0;
}

std::optional<IPv4Packet::Ports> IPv4Packet::udpPorts() const {
  if (proto_ != protocolUDP || isFragment() || raw_.size() < headerLength_ + 8) {
    return std::nullopt;
  }
  return Ports{u16(raw_, headerLength_), u16(raw_, headerLength_ + 2)};
}

std::optional<std::string_view> IPv4Packet::udpPayload() const {
  if (proto_ != protocolUDP || isFragment() || raw_.size() < headerLength_ + 8) {
    return std::nullopt;
  }
  // The payload runs to the end of raw, not to the UDP length field.
  return std::string_view(raw_).substr(headerLength_ + 8);
}

std::optional<std::string> UDPDatagram::build(std::uint32_t source, std::uint32_t destination,
                                              std::uint16_t sourcePort,
                                              std::uint16_t destinationPort,
                                              std::string_view payload) {
  if (payload.size() > maxPayload) return std::nullopt;
  // 28 zeroed bytes: 20 for the IP header and 8 for UDP. Identification, flags, fragment offset
  // and the UDP checksum stay zero.
  std::string packet(28, '\0');
  packet[0] = 0x45;
  // The total length is at most 28 + 65507 = 65535, which fits in 16 bits.
  put16(packet, 2, static_cast<std::uint16_t>(28 + payload.size()));
  packet[8] = 64;
  packet[9] = static_cast<char>(IPv4Packet::protocolUDP);
  put32(packet, 12, source);
  put32(packet, 16, destination);
  // Computed last over the finished header, while its own checksum field is still zero, as the sum
  // requires.
  put16(packet, 10, IPChecksum::compute(std::string_view(packet).substr(0, 20)));
  put16(packet, 20, sourcePort);
  put16(packet, 22, destinationPort);
  put16(packet, 24, static_cast<std::uint16_t>(8 + payload.size()));
  packet.append(payload);
  return packet;
}

std::uint16_t IPChecksum::compute(std::string_view bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Big-endian 16-bit words are summed in 32 bits, then carries are folded back in: 0x1FFFE
  // becomes 0xFFFE + 1 = 0xFFFF, which complements to 0.
  for (; i + 1 < bytes.size(); i += 2) sum += u16(bytes, i);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(byteAt(bytes, i)) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::string ipv4String(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace wirelark
