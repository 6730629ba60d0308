/*
 * Builds IPv4 packets carrying TCP, UDP or ICMP echo as byte vectors, and parses such packets back
 * into fields, using its own byte-wise checksum. buildTcp, buildUdp and buildIcmpEcho each lay out
 * their transport header, fill in its checksum, then wrap the result through buildIp. parsePacket
 * runs the other way: it validates the IP header, slices out the payload up to the stated total
 * length and, for TCP, decodes the header and options. A valid checksum is recognized by
 * re-summing the data including its checksum field and getting zero.
 */
#include "packet_builder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace wirelark::netstack::testing {

ip4_addr_t addr(const char* dotted) {
  ip4_addr_t a;
  inet_pton(AF_INET, dotted, &a.addr);
  return a;
}

// Bytes at even offsets are the high half of a 16-bit word and odd ones the low half, so an odd
// final byte is padded with zero. Carries are folded back in before complementing. For example, a
// sum of 0x1A2B3 folds to 0xA2B3 + 0x1 = 0xA2B4 and returns ~0xA2B4 = 0x5D4B.
std::uint16_t referenceChecksum(const std::uint8_t* data, std::size_t length,
                                std::uint32_t initial) {
  std::uint32_t sum = initial;
  for (std::size_t i = 0; i < length; ++i) {
    sum += (i % 2 == 0) ? std::uint32_t{data[i]} << 8 : data[i];
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

namespace {

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// Returns the pseudo-header sum, to be passed as the checksum's initial value: each address split
// into two host-order halves, plus the protocol number and the transport length.
std::uint32_t pseudoSum(ip4_addr_t src, ip4_addr_t dst, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = 0;
  for (ip4_addr_t a : {src, dst}) {
    const std::uint32_t h = ntohl(a.addr);
    sum += (h >> 16) + (h & 0xFFFF);
  }
  return sum + protocol + static_cast<std::uint32_t>(length);
}

}  // namespace

Bytes buildIp(const IpSpec& spec, const Bytes& payload) {
  const std::size_t headerLength = 20 + spec.options.size();
  Bytes packet(headerLength + payload.size());
  // The header-length nibble counts 32-bit words, so 20 bytes of header with no options gives 5.
  packet[0] = static_cast<std::uint8_t>((spec.version.value_or(4) << 4) | (headerLength / 4));
  put16(packet, 2, spec.totalLength.value_or(static_cast<std::uint16_t>(packet.size())));
  put16(packet, 4, spec.id);
  put16(packet, 6, spec.flagsOffset);
  packet[8] = spec.ttl;
  packet[9] = spec.protocol;
  std::memcpy(&packet[12], &spec.src.addr, 4);
  std::memcpy(&packet[16], &spec.dst.addr, 4);
  std::copy(spec.options.begin(), spec.options.end(), packet.begin() + 20);
  // The checksum field is still zero from the vector's construction, so the sum covers the header
  // as if that field were empty. Flipping two bits afterwards guarantees a mismatch.
  std::uint16_t checksum = referenceChecksum(packet.data(), headerLength);
  if (spec.badChecksum) checksum ^= 0x0101;
  put16(packet, 10, checksum);
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<long>(headerLength));
  return packet;
}

Bytes buildTcp(const TcpSpec& spec) {
  Bytes options = spec.options;
  while (options.size() % 4 != 0) options.push_back(0);
  const std::size_t headerLength = 20 + options.size();
  Bytes segment(headerLength + spec.payload.size());
  put16(segment, 0, spec.sport);
  put16(segment, 2, spec.dport);
  put32(segment, 4, spec.seq);
  put32(segment, 8, spec.ack);
  segment[12] = static_cast<std::uint8_t>((headerLength / 4) << 4);
  segment[13] = spec.flags;
  put16(segment, 14, spec.win);
  std::copy(options.begin(), options.end(), segment.begin() + 20);
  std::copy(spec.payload.begin(), spec.payload.end(),
            segment.begin() + static_cast<long>(headerLength));
  // Computed after the payload is copied and while bytes 16 and 17 are still zero, so the sum
  // covers the whole segment plus the pseudo-header.
  std::uint16_t checksum = referenceChecksum(segment.data(), segment.size(),
                                             pseudoSum(spec.src, spec.dst, 6, segment.size()));
  if (spec.badChecksum) checksum ^= 0x0101;
  put16(segment, 16, checksum);
  // The IpSpec defaults already carry protocol 6, so only the addresses are set here.
  IpSpec ip;
  ip.src = spec.src;
  ip.dst = spec.dst;
  return buildIp(ip, segment);
}

Bytes buildUdp(ip4_addr_t src, ip4_addr_t dst, std::uint16_t sport, std::uint16_t dport,
               const Bytes& payload) {
  Bytes datagram(8 + payload.size());
  put16(datagram, 0, sport);
  put16(datagram, 2, dport);
  put16(datagram, 4, static_cast<std::uint16_t>(datagram.size()));
  std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
  std::uint16_t checksum =
      referenceChecksum(datagram.data(), datagram.size(), pseudoSum(src, dst, 17, datagram.size()));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as its
  // ones-complement equivalent, 0xFFFF.
  if (checksum == 0) checksum = 0xFFFF;
  put16(datagram, 6, checksum);
  IpSpec ip;
  ip.src = src;
  ip.dst = dst;
  ip.protocol = 17;
  return buildIp(ip, datagram);
}

Bytes buildIcmpEcho(ip4_addr_t src, ip4_addr_t dst, std::uint16_t id, std::uint16_t sequence,
                    const Bytes& payload) {
  Bytes message(8 + payload.size());
  // Type 8 is echo request; the code byte stays 0. ICMP's checksum has no pseudo-header.
  message[0] = 8;
  put16(message, 4, id);
  put16(message, 6, sequence);
  std::copy(payload.begin(), payload.end(), message.begin() + 8);
  put16(message, 2, referenceChecksum(message.data(), message.size()));
  IpSpec ip;
  ip.src = src;
  ip.dst = dst;
  ip.protocol = 1;
  return buildIp(ip, message);
}

std::optional<ParsedPacket> parsePacket(const Bytes& packet) {
  if (packet.size() < 20) return std::nullopt;
  ParsedPacket out;
  out.version = packet[0] >> 4;
  const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
  out.totalLength = get16(packet, 2);
  // These checks also guarantee that headerLength fits in the packet before it is summed. Bytes
  // beyond totalLength are ignored.
  if (headerLength < 20 || out.totalLength > packet.size() || headerLength > out.totalLength) {
    return std::nullopt;
  }
  out.id = get16(packet, 4);
  out.ttl = packet[8];
  out.protocol = packet[9];
  std::memcpy(&out.src.addr, &packet[12], 4);
  std::memcpy(&out.dst.addr, &packet[16], 4);
  out.ipChecksumOk = referenceChecksum(packet.data(), headerLength) == 0;
  out.ipPayload.assign(packet.begin() + static_cast<long>(headerLength),
                       packet.begin() + out.totalLength);
  const Bytes& l4 = out.ipPayload;
  if (out.protocol == 6) {
    // The checksum is computed over the whole transport payload before the data offset is
    // validated.
    if (l4.size() < 20) return std::nullopt;
    out.l4ChecksumOk =
        referenceChecksum(l4.data(), l4.size(), pseudoSum(out.src, out.dst, 6, l4.size())) == 0;
    out.sport = get16(l4, 0);
    out.dport = get16(l4, 2);
    out.seq = get32(l4, 4);
    out.ack = get32(l4, 8);
    const std::size_t dataOffset = (l4[12] >> 4) * 4u;
    out.flags = l4[13];
    out.win = get16(l4, 14);
    if (dataOffset < 20 || dataOffset > l4.size()) return std::nullopt;
    // Kind 0 ends the walk, and kind 1 is a one-byte no-op kept with empty data. Any other option
    // needs a length of at least 2 that stays inside the header; a malformed option stops the walk
    // without failing the parse. For example, 2,4,0x05,0xB4 yields kind 2 with data {0x05,0xB4}
    // and advances i by 4.
    for (std::size_t i = 20; i < dataOffset;) {
      const std::uint8_t kind = l4[i];
      if (kind == 0) break;
      if (kind == 1) {
        out.options.push_back({1, {}});
        ++i;
        continue;
      }
      if (i + 1 >= dataOffset || l4[i + 1] < 2 || i + l4[i + 1] > dataOffset) break;
      out.options.push_back({kind, Bytes(l4.begin() + static_cast<long>(i) + 2,
                                         l4.begin() + static_cast<long>(i + l4[i + 1]))});
      i += l4[i + 1];
    }
    out.payload.assign(l4.begin() + static_cast<long>(dataOffset), l4.end());
  } else if (out.protocol == 1) {
    out.l4ChecksumOk = referenceChecksum(l4.data(), l4.size()) == 0;
  } else if (out.protocol == 17) {
    // A UDP payload shorter than its 8-byte header counts as a bad checksum. Ports are not decoded
    // for UDP.
    out.l4ChecksumOk =
        l4.size() >= 8 &&
        referenceChecksum(l4.data(), l4.size(), pseudoSum(out.src, out.dst, 17, l4.size())) == 0;
  }
  return out;
}

// Letters come out in the fixed order S, F, R, P, A. Other flag bits are ignored, and "." stands
// for none set.
std::string flagLetters(std::uint8_t flags) {
  std::string letters;
  if (flags & 0x02) letters += 'S';
  if (flags & 0x01) letters += 'F';
  if (flags & 0x04) letters += 'R';
  if (flags & 0x08) letters += 'P';
  if (flags & 0x10) letters += 'A';
  return letters.empty() ? "." : letters;
}

// For example, offset 0 gives 3, offset 1 gives 10, and offset 256 gives (1792 + 13 + 3) & 0xFF =
// 16. The offset >> 8 term means the pattern does not simply repeat every 256 bytes.
std::uint8_t streamByte(std::uint32_t offset) {
  return static_cast<std::uint8_t>((offset * 7u + (offset >> 8) * 13u + 3u) & 0xFF);
}

}  // namespace wirelark::netstack::testing
