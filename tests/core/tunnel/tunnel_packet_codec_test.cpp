// The tunnel's IPv4/UDP codec and fake DNS, fed raw bytes as a hostile peer would send them.

#include <gtest/gtest.h>

#include <string>

#include "core/tunnel/fake_dns.h"
#include "core/tunnel/ipv4_packet.h"

namespace wirelark {
namespace {

constexpr std::uint32_t kClient = 0x0A370002;  // 10.55.0.2
constexpr std::uint32_t kServer = 0x0A370001;  // 10.55.0.1

// Writes the value big-endian, high byte first: 0x1234 becomes the bytes 0x12 and 0x34.
std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// An IPv4 header of `ihl` words (options zero), then `rest`.
std::string ipPacket(std::uint8_t protocol, const std::string& rest, int ihl = 5,
                     std::uint16_t flagsOffset = 0) {
  // ihl counts 32-bit words, so the header takes ihl * 4 bytes (6 gives 24), and the option bytes
  // stay zero.
  std::string p(static_cast<std::size_t>(ihl) * 4, '\0');
  // The version 4 goes in the high nibble and ihl in the low one, so the default ihl of 5 gives
  // 0x45.
  p[0] = static_cast<char>(0x40 | ihl);
  const std::string total = be16(static_cast<std::uint16_t>(p.size() + rest.size()));
  p[2] = total[0];
  p[3] = total[1];
  // Bytes 6 and 7 hold the flag bits and the fragment offset together.
  p[6] = static_cast<char>(flagsOffset >> 8);
  p[7] = static_cast<char>(flagsOffset & 0xFF);
  // TTL 64 and the protocol at byte 9; the header checksum at bytes 10 and 11 is left zero.
  p[8] = 64;
  p[9] = static_cast<char>(protocol);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<char>(kClient >> (24 - 8 * i));
    p[16 + i] = static_cast<char>(kServer >> (24 - 8 * i));
  }
  return p + rest;
}

std::string udp(std::uint16_t sport, std::uint16_t dport, const std::string& payload) {
  // The UDP length counts the 8-byte header plus the payload; the checksum is left 0.
  return be16(sport) + be16(dport) + be16(static_cast<std::uint16_t>(8 + payload.size())) +
         be16(0) + payload;
}

std::string dnsQuery(std::uint16_t id, const std::string& wireName, std::uint16_t type,
                     std::uint16_t questions = 1, std::uint16_t qclass = 1) {
  // Flags 0x0100 set recursion desired; only the question count can be nonzero, and the question
  // follows the 12-byte header.
  return be16(id) + be16(0x0100) + be16(questions) + be16(0) + be16(0) + be16(0) + wireName +
         be16(type) + be16(qclass);
}

std::string wire(std::initializer_list<std::string> labels) {
  std::string out;
  // Each label is prefixed with its length byte and a zero byte ends the name, so {"ab","c"} gives
  // \x02ab\x01c\x00.
  for (const auto& label : labels) out += static_cast<char>(label.size()) + label;
  return out + '\0';
}

std::uint16_t read16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

std::uint32_t read32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(read16(s, at)) << 16 | read16(s, at + 2);
}

// The cases are too short for a header, version 6, an IHL of 4 words below the 5-word minimum, and
// an IHL of 15 (60 bytes) in a 31-byte buffer.
TEST(IPv4PacketCodec, RefusesWhatIsNotAUsableIPv4Packet) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"19 bytes", std::string(19, '\x45')},
      {"IPv6", "\x60" + std::string(39, '\0')},
      {"IHL 4", "\x44" + std::string(39, '\0')},
      {"IHL past the end", "\x4F" + std::string(30, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(IPv4Packet::parse(c.bytes)) << c.what;
}

TEST(IPv4PacketCodec, ReadsUdpPortsAndPayloadBehindOptionsAndRefusesFragments) {
  // ihl 6 puts the UDP header 24 bytes in, and "tail" lies beyond the UDP length field.
  auto withOptions = IPv4Packet::parse(ipPacket(17, udp(5000, 7000, "hello") + "tail", 6));
  ASSERT_TRUE(withOptions);
  EXPECT_EQ(withOptions->headerLength(), 24u);
  EXPECT_EQ(withOptions->sourceAddress(), kClient);
  EXPECT_EQ(withOptions->destinationAddress(), kServer);
  ASSERT_TRUE(withOptions->udpPorts());
  EXPECT_EQ(withOptions->udpPorts()->source, 5000);
  EXPECT_EQ(withOptions->udpPorts()->destination, 7000);
  // Bytes behind the total length stay part of the payload.
  EXPECT_EQ(*withOptions->udpPayload(), "hellotail");

  // Seven bytes cannot hold an 8-byte UDP header, while exactly eight give ports and an empty
  // payload.
  auto seven = IPv4Packet::parse(ipPacket(17, std::string(7, '\0')));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->udpPorts());
  EXPECT_FALSE(seven->udpPayload());
  auto eight = IPv4Packet::parse(ipPacket(17, udp(1, 2, "")));
  ASSERT_TRUE(eight && eight->udpPayload());
  EXPECT_EQ(eight->udpPayload()->size(), 0u);
  // Protocol 6 is TCP, so no UDP ports are read even with enough bytes.
  auto tcp = IPv4Packet::parse(ipPacket(6, std::string(20, '\0')));
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(tcp->udpPorts());

  // A first fragment (more fragments) and a later one (an offset) carry no whole datagram.
  for (std::uint16_t flags : {std::uint16_t{0x2000}, std::uint16_t{0x0010}}) {
    // 0x2000 is the more-fragments bit; 0x0010 is an offset of 16 eight-byte units, 128 bytes in.
    auto fragment = IPv4Packet::parse(ipPacket(17, udp(5000, 53, "x"), 5, flags));
    ASSERT_TRUE(fragment);
    EXPECT_TRUE(fragment->isFragment());
    EXPECT_FALSE(fragment->udpPorts());
    EXPECT_FALSE(fragment->udpPayload());
  }
  // The don't-fragment bit alone is no fragment.
  EXPECT_TRUE(IPv4Packet::parse(ipPacket(17, udp(5000, 53, "x"), 5, 0x4000))->udpPorts());
}

TEST(IPv4PacketCodec, BuildsDatagramsWithAVerifyingHeaderAndRefusesOversizedPayloads) {
  // 20 IP header bytes plus 8 UDP header bytes plus 100 payload bytes make 128, and the UDP length
  // is 8 + 100 = 108.
  auto built = UDPDatagram::build(kServer, kClient, 53, 40000, std::string(100, 'x'));
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 128u);
  EXPECT_EQ(read16(*built, 2), 128);
  EXPECT_EQ(static_cast<std::uint8_t>((*built)[8]), 64);
  EXPECT_EQ((*built)[9], 17);
  EXPECT_EQ(read16(*built, 6), 0);
  // A header carrying a correct checksum sums to zero when the checksum is computed over all 20
  // bytes.
  EXPECT_EQ(IPChecksum::compute(built->substr(0, 20)), 0);
  EXPECT_EQ(read32(*built, 12), kServer);
  EXPECT_EQ(read32(*built, 16), kClient);
  EXPECT_EQ(read16(*built, 20), 53);
  EXPECT_EQ(read16(*built, 22), 40000);
  EXPECT_EQ(read16(*built, 24), 108);
  EXPECT_EQ(read16(*built, 26), 0);

  // maxPayload is accepted and one byte more is refused.
  EXPECT_TRUE(UDPDatagram::build(1, 2, 3, 4, std::string(UDPDatagram::maxPayload, 'a')));
  EXPECT_FALSE(UDPDatagram::build(1, 2, 3, 4, std::string(UDPDatagram::maxPayload + 1, 'a')));

  // An odd last byte is the high byte of a word: ~(0x0102 + 0x0300).
  EXPECT_EQ(IPChecksum::compute(std::string("\x01\x02\x03", 3)),
            static_cast<std::uint16_t>(~0x0402));
  EXPECT_EQ(ipv4String(0xC6120004), "198.18.0.4");
}

// The packet is built well-formed, so parse succeeds and the dereference holds; only the port is
// varied.
std::optional<std::string> ask(FakeDNS& dns, const std::string& query, std::uint16_t port = 53) {
  auto packet = IPv4Packet::parse(ipPacket(17, udp(40000, port, query)));
  return dns.answer(*packet);
}

// The answer's address, or nothing when the response has no answer record.
std::optional<std::uint32_t> answeredAddress(const std::string& packet) {
  // The 28 bytes skipped are the 20-byte IP header and the 8-byte UDP header; offset 6 is the
  // answer count, and the last 4 bytes are the A record's address.
  const std::string dns = packet.substr(28);
  if (read16(dns, 6) == 0) return std::nullopt;
  return read32(dns, dns.size() - 4);
}

TEST(FakeDNSAnswers, HandsOutPoolAddressesAndAnswersFromTheServerAsked) {
  FakeDNS dns;
  auto first = ask(dns, dnsQuery(0x1234, wire({"origin", "test"}), 1));
  ASSERT_TRUE(first);
  const std::string& p = *first;
  EXPECT_EQ(read32(p, 12), kServer);
  EXPECT_EQ(read32(p, 16), kClient);
  EXPECT_EQ(read16(p, 20), 53);
  EXPECT_EQ(read16(p, 22), 40000);
  const std::string response = p.substr(28);
  EXPECT_EQ(read16(response, 0), 0x1234);
  // 0x8180 marks a response with recursion desired and available and no error.
  EXPECT_EQ(read16(response, 2), 0x8180);
  EXPECT_EQ(read16(response, 4), 1);
  EXPECT_EQ(read16(response, 6), 1);
  // TTL 1, 4 bytes of data, 198.18.0.4.
  EXPECT_EQ(read32(response, response.size() - 10), 1u);
  EXPECT_EQ(answeredAddress(p), 0xC6120004u);
  EXPECT_EQ(dns.name(0xC6120004), "origin.test");

  EXPECT_EQ(answeredAddress(*ask(dns, dnsQuery(1, wire({"origin", "test"}), 1))), 0xC6120004u);
  // Names are compared case-sensitively: "Origin.test" is a new name and takes the next address,
  // .5.
  EXPECT_EQ(answeredAddress(*ask(dns, dnsQuery(1, wire({"Origin", "test"}), 1))), 0xC6120005u);
  // Class CH is answered like IN; only the first of two questions is answered.
  auto two =
      ask(dns, dnsQuery(2, wire({"a", "test"}), 1, 2, 3) + wire({"b", "test"}) + be16(1) + be16(1));
  ASSERT_TRUE(two);
  EXPECT_EQ(read16(two->substr(28), 4), 1);
  EXPECT_EQ(answeredAddress(*two), 0xC6120006u);

  // Other types: a response with no answer, nothing allocated.
  for (std::uint16_t type : {28, 65, 12}) {
    auto none = ask(dns, dnsQuery(3, wire({"other", "test"}), type));
    ASSERT_TRUE(none) << type;
    EXPECT_FALSE(answeredAddress(*none)) << type;
  }
  EXPECT_EQ(dns.nameCount(), 3u);
  // The same query sent to port 5353 gets no response at all.
  EXPECT_FALSE(ask(dns, dnsQuery(4, wire({"x"}), 1), 5353)) << "not port 53";
}

TEST(FakeDNSAnswers, RefusesMalformedAndHostileQuestions) {
  FakeDNS dns;
  const std::string longLabel(64, 'a');
  std::string longName;
  // Five 61-byte chunks plus the final zero make 306 bytes, over the 255-byte name limit.
  for (int i = 0; i < 5; ++i) longName += static_cast<char>(60) + std::string(60, 'b');
  longName += '\0';
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"no question", dnsQuery(1, wire({"a"}), 1, 0)},
      {"header only", dnsQuery(1, "", 1).substr(0, 12)},
      {"64-byte label", dnsQuery(1, wire({longLabel}), 1)},
      {"compression pointer", dnsQuery(1, "\xC0\x0C", 1)},
      {"no zero byte", dnsQuery(1, "", 1).substr(0, 12) + "\x03"
                                                          "abc"},
      {"no QTYPE", dnsQuery(1, "", 1).substr(0, 12) + wire({"abc"}) + "\x00"},
      {"longer than 255 bytes", dnsQuery(1, longName, 1)},
      {"control byte", dnsQuery(1, wire({"a\nb", "test"}), 1)},
      {"escape sequence", dnsQuery(1, wire({"a\x1b[31m", "test"}), 1)},
      {"dot inside a label", dnsQuery(1, wire({"a.b", "test"}), 1)},
      {"space", dnsQuery(1, wire({"a b"}), 1)},
      {"invalid UTF-8", dnsQuery(1,
                                 wire({"a\xff"
                                       "b"}),
                                 1)},
      {"overlong UTF-8", dnsQuery(1, wire({"\xc0\xae"}), 1)},
      {"root name", dnsQuery(1, std::string(1, '\0'), 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ask(dns, c.query)) << c.what;
  // None of the refused queries reserved an address.
  EXPECT_EQ(dns.nameCount(), 0u);
  // Well-formed UTF-8 beyond ASCII is a name like any other.
  EXPECT_TRUE(ask(dns, dnsQuery(1,
                                wire({"b\xc3\xbc"
                                      "cher",
                                      "test"}),
                                1)));
}

TEST(FakeDNSAnswers, AReusedPoolAddressForgetsItsOldNameInBothMaps) {
  FakeDNS::Options options;
  options.span = 8;
  FakeDNS dns(options);
  // Host numbers start at 4: names 0..3 take .4 to .7, name 4 wraps to .0, ... name 8 reuses .4.
  std::vector<std::uint32_t> addresses;
  for (int i = 0; i < 9; ++i) {
    addresses.push_back(
        *answeredAddress(*ask(dns, dnsQuery(1, wire({"n" + std::to_string(i)}), 1))));
  }
  EXPECT_EQ(addresses[4], 0xC6120000u);
  EXPECT_EQ(addresses[8], 0xC6120004u);
  EXPECT_EQ(dns.name(0xC6120004), "n8");
  // Nine names share eight addresses; n0 left both maps when .4 went to n8.
  EXPECT_EQ(dns.nameCount(), 8u) << "the maps never outgrow the pool";
  // The old name is asked again: it gets a fresh address, not the one now leading to n8.
  const auto again = *answeredAddress(*ask(dns, dnsQuery(1, wire({"n0"}), 1)));
  // n0 must not get back .4, which now maps to n8.
  EXPECT_NE(again, 0xC6120004u);
  EXPECT_EQ(dns.name(again), "n0");
  // With a span of 8, the pool is .0 to .7, so .8 lies outside it.
  EXPECT_TRUE(dns.inPool(0xC6120007));
  EXPECT_FALSE(dns.inPool(0xC6120008));
}

TEST(FakeDNSAnswers, TheDefaultPoolWrapsAfterItsLastAddress) {
  FakeDNS dns;
  std::uint32_t last = 0;
  // The 131069th name lies 131068 steps past host 4, at host 131072, and the test expects that to
  // wrap to 198.18.0.0.
  for (int i = 0; i < 131069; ++i) {
    last = *answeredAddress(*ask(dns, dnsQuery(1, wire({"h" + std::to_string(i)}), 1)));
  }
  EXPECT_EQ(last, 0xC6120000u);
}

}  // namespace
}  // namespace wirelark
