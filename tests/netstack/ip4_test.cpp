/*
 * Feeds hand-built IPv4 packets to a PacketHarness and checks what the stack sends back. A table
 * of SYN variants checks which destinations, sources and malformed headers get a SYN|ACK and which
 * are dropped with no answer at all. Further tests check the addresses of that answer; ICMP
 * protocol-unreachable, echo and port-unreachable replies; a bound UDP block receiving and
 * sending; and interface removal aborting only the connections to the interface's own address.
 * Peer::next yields the stack's next output packet in parsed form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peer.h"

namespace wirelark::netstack::testing {
namespace {

Bytes synTo(const char* destination, std::uint16_t port = 443) {
  TcpSpec syn{addr("10.55.0.2"),
              addr(destination),
              40000,
              port,
              1000,
              0,
              TCP_SYN,
              65535,
              {2, 4, 5, 180},
              {},
              false};
  return buildTcp(syn);
}

// A SYN whose IP header is rebuilt by `edit` (the TCP part stays valid for 10.55.0.2 ->
// 203.0.113.7).
Bytes synWithIp(const std::function<void(IpSpec&)>& edit, Bytes trailer = {}) {
  // synTo's IP header has no options, so the TCP segment starts at byte 20. The trailer lands
  // after the IP total length and lets a case check that extra bytes are trimmed.
  const Bytes packet = synTo("203.0.113.7");
  const Bytes tcp(packet.begin() + 20, packet.end());
  IpSpec ip;
  ip.src = addr("10.55.0.2");
  ip.dst = addr("203.0.113.7");
  edit(ip);
  Bytes out = buildIp(ip, tcp);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

struct InputCase {
  const char* name;
  std::function<Bytes()> packet;
  bool answered;  // with a SYN|ACK
};
// Lets gtest show a case by its name instead of the raw bytes of its std::function.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class Ip4Input : public ::testing::TestWithParam<InputCase> {};

TEST_P(Ip4Input, AcceptsOrDropsSilently) {
  PacketHarness harness;
  harness.input(GetParam().packet());
  const auto answer = Peer::next(harness);
  if (GetParam().answered) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags, TCP_SYN | TCP_ACK);
  } else {
    EXPECT_FALSE(answer) << "the stack answered";
  }
  // Nothing may remain queued after the first packet, so an accepted SYN is answered by exactly
  // one packet.
  EXPECT_EQ(harness.pendingOutput(), 0u);
}

const InputCase kInputCases[] = {
    {"AnyUnicastDestination", [] { return synTo("203.0.113.7"); }, true},
    {"TheInterfaceAddress", [] { return synTo("10.55.0.1"); }, true},
    {"MulticastPassesIpButNotTcp", [] { return synTo("224.0.0.251"); }, false},
    {"SubnetBroadcastDestination", [] { return synTo("10.55.0.255"); }, false},
    {"LimitedBroadcastDestination", [] { return synTo("255.255.255.255"); }, false},
    {"SourceZero", [] { return synWithIp([](IpSpec& ip) { ip.src = addr("0.0.0.0"); }); }, false},
    {"SourceLimitedBroadcast",
     [] { return synWithIp([](IpSpec& ip) { ip.src = addr("255.255.255.255"); }); }, false},
    {"SourceSubnetBroadcast",
     [] { return synWithIp([](IpSpec& ip) { ip.src = addr("10.55.0.255"); }); }, false},
    {"SourceMulticast", [] { return synWithIp([](IpSpec& ip) { ip.src = addr("239.1.2.3"); }); },
     false},
    {"MoreFragmentsFlag", [] { return synWithIp([](IpSpec& ip) { ip.flagsOffset = 0x2000; }); },
     false},
    {"FragmentOffset", [] { return synWithIp([](IpSpec& ip) { ip.flagsOffset = 0x0001; }); },
     false},
    {"OptionsAreSkipped",
     [] { return synWithIp([](IpSpec& ip) {
            // Four option bytes raise the header length to 24 bytes, and the TCP segment must
            // still be found after them.
            ip.options = {0x94, 0x04, 0x00, 0x00};
          }); }, true},
    {"LongerBufferIsTrimmedToTotalLength",
     [] { return synWithIp([](IpSpec&) {}, Bytes(10, 0xEE)); }, true},
    {"TotalLengthBeyondTheBuffer",
     [] { return synWithIp([](IpSpec& ip) { ip.totalLength = 200; }); }, false},
    {"WrongHeaderChecksum", [] { return synWithIp([](IpSpec& ip) { ip.badChecksum = true; }); },
     false},
    {"VersionSix", [] { return synWithIp([](IpSpec& ip) { ip.version = 6; }); }, false},
    {"HeaderShorterThanTwentyBytes",
     [] {
       Bytes p = synTo("203.0.113.7");
       // 0x44 keeps version 4 but sets the header length to 4 words (16 bytes), below the 20-byte
       // minimum.
       p[0] = 0x44;
       return p;
     },
     false},
    {"ShorterThanAnIpHeader", [] { return Bytes{0x45, 0, 0, 10, 0, 0}; }, false},
    {"TcpShorterThanItsHeader",
     [] {
       IpSpec ip;
       ip.src = addr("10.55.0.2");
       ip.dst = addr("203.0.113.7");
       // Twelve bytes of TCP are fewer than its 20-byte header, so the packet must be dropped
       // before any TCP parsing.
       return buildIp(ip, Bytes(12, 0));
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Ipv4, Ip4Input, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ip4Input, SynAckComesFromTheAddressAndPortTheClientAskedFor) {
  PacketHarness harness;
  harness.input(synTo("203.0.113.7", 8443));
  const auto answer = Peer::next(harness);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->src, addr("203.0.113.7"));
  EXPECT_EQ(answer->sport, 8443);
  EXPECT_EQ(answer->dst, addr("10.55.0.2"));
  EXPECT_EQ(answer->dport, 40000);
  EXPECT_EQ(answer->ttl, 255);
  EXPECT_TRUE(answer->ipChecksumOk);
  EXPECT_TRUE(answer->l4ChecksumOk);
  EXPECT_EQ(answer->id, 0);  // the first packet the stack sends
  // The control block takes its local address from the SYN's destination, so the stack answers for
  // an address it does not own.
  tcp_pcb* pcb = harness.findPcb(40000, 8443);
  ASSERT_NE(pcb, nullptr);
  EXPECT_EQ(pcb->local_ip, addr("203.0.113.7"));
  EXPECT_EQ(pcb->remote_ip, addr("10.55.0.2"));
  EXPECT_EQ(pcb->state, SYN_RCVD);
  EXPECT_TRUE(harness.connections().empty());  // accepted only on the final ACK
}

// ICMP the stack sends: type, code, source, and what follows the 8-byte ICMP header.
struct IcmpAnswer {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  ip4_addr_t src;
  Bytes body;
};
std::optional<IcmpAnswer> icmpAnswer(PacketHarness& harness) {
  const auto packet = Peer::next(harness);
  // A non-ICMP packet, or no packet, yields nothing; the first two bytes of the ICMP header are
  // its type and code.
  if (!packet || packet->protocol != 1) return std::nullopt;
  EXPECT_TRUE(packet->ipChecksumOk);
  EXPECT_TRUE(packet->l4ChecksumOk);
  EXPECT_EQ(packet->ttl, 255);
  EXPECT_EQ(packet->dst, addr("10.55.0.2"));
  return IcmpAnswer{packet->ipPayload.at(0), packet->ipPayload.at(1), packet->src,
                    Bytes(packet->ipPayload.begin() + 8, packet->ipPayload.end())};
}

TEST(Icmp, UnknownProtocolGetsProtocolUnreachableQuotingHeaderAndEightBytes) {
  PacketHarness harness;
  IpSpec ip;
  ip.src = addr("10.55.0.2");
  ip.dst = addr("198.51.100.9");
  ip.protocol = 47;
  const Bytes packet = buildIp(ip, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  harness.input(packet);
  const auto answer = icmpAnswer(harness);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, 3);
  EXPECT_EQ(answer->code, 2);
  EXPECT_EQ(answer->src, addr("10.55.0.1"));
  EXPECT_EQ(answer->body, Bytes(packet.begin(), packet.begin() + 28));

  ip.dst = addr("10.55.0.255");
  harness.input(buildIp(ip, Bytes{1, 2, 3}));
  EXPECT_EQ(harness.pendingOutput(), 0u);  // never to a broadcast
}

TEST(Icmp, EchoIsAnsweredFromThePingedAddress) {
  PacketHarness harness;
  const Bytes payload{'p', 'i', 'n', 'g', '!'};
  for (const char* target : {"10.55.0.1", "8.8.4.4"}) {
    harness.input(buildIcmpEcho(addr("10.55.0.2"), addr(target), 0x1234, 7, payload));
    const auto answer = icmpAnswer(harness);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->type, 0);
    EXPECT_EQ(answer->src, addr(target));
    EXPECT_EQ(answer->body, payload);
  }
  harness.input(buildIcmpEcho(addr("10.55.0.2"), addr("10.55.0.255"), 1, 1, payload));
  Bytes corrupt = buildIcmpEcho(addr("10.55.0.2"), addr("10.55.0.1"), 1, 1, payload);
  // Flipping the last payload byte breaks the ICMP checksum; this echo and the one sent to the
  // subnet broadcast must both go unanswered.
  corrupt.back() ^= 0xFF;
  harness.input(corrupt);
  EXPECT_EQ(harness.pendingOutput(), 0u);
}

TEST(Udp, DatagramToTheInterfaceGetsPortUnreachableAndOthersAreDropped) {
  PacketHarness harness;
  // No block is bound to port 53, so a datagram to the interface address gets port unreachable
  // (code 3). The reply quotes the IP header and the 8-byte UDP header.
  const Bytes datagram = buildUdp(addr("10.55.0.2"), addr("10.55.0.1"), 5353, 53, Bytes(20, 7));
  harness.input(datagram);
  const auto answer = icmpAnswer(harness);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, 3);
  EXPECT_EQ(answer->code, 3);
  EXPECT_EQ(answer->body, Bytes(datagram.begin(), datagram.begin() + 28));
  harness.input(buildUdp(addr("10.55.0.2"), addr("198.51.100.1"), 5353, 53, Bytes(20, 7)));
  EXPECT_EQ(harness.pendingOutput(), 0u);
}

struct Received {
  Stack* stack = nullptr;
  Bytes data;
  std::uint16_t port = 0;
};
// The receive callback takes ownership of `p`: it copies the whole chain out, then frees it. The
// stack pointer travels in `arg` because the buffer functions are members of Stack.
void onUdp(void* arg, udp_pcb*, pbuf* p, const ip4_addr_t*, std::uint16_t port) noexcept {
  auto* r = static_cast<Received*>(arg);
  r->data.resize(p->tot_len);
  r->stack->pbuf_copy_partial(p, r->data.data(), p->tot_len, 0);
  r->port = port;
  r->stack->pbuf_free(p);
}

TEST(Udp, BoundBlockReceivesAndSends) {
  PacketHarness harness;
  Stack& stack = harness.stack();
  udp_pcb* pcb = stack.udp_new();
  ASSERT_EQ(stack.udp_bind(pcb, nullptr, 5000), ERR_OK);
  Received received;
  received.stack = &stack;
  stack.udp_recv(pcb, onUdp, &received);
  harness.input(buildUdp(addr("10.55.0.2"), addr("10.55.0.1"), 6000, 5000, Bytes{1, 2, 3}));
  EXPECT_EQ(received.data, (Bytes{1, 2, 3}));
  EXPECT_EQ(received.port, 6000);

  // PBUF_TRANSPORT reserves space before the payload for the UDP and IP headers.
  pbuf* p = stack.pbuf_alloc(PBUF_TRANSPORT, 4, PBUF_RAM);
  std::memcpy(p->payload, "pong", 4);
  const ip4_addr_t to = addr("10.55.0.2");
  ASSERT_EQ(stack.udp_sendto(pcb, p, &to, 6000), ERR_OK);
  EXPECT_EQ(p->len, 4);  // the caller's view of its buffer is unchanged
  // The caller still owns `p` after udp_sendto and must free it.
  stack.pbuf_free(p);
  const auto sent = Peer::next(harness);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->protocol, 17);
  EXPECT_TRUE(sent->l4ChecksumOk);
  EXPECT_EQ(Bytes(sent->ipPayload.begin() + 8, sent->ipPayload.end()), (Bytes{'p', 'o', 'n', 'g'}));
  stack.udp_remove(pcb);
}

TEST(Netif, RemovingTheInterfaceAbortsOnlyConnectionsToItsOwnAddress) {
  PacketHarness harness;
  Peer own(harness, 41000, "10.55.0.1", 80);
  Peer other(harness, 41001, "203.0.113.9", 80);
  ASSERT_TRUE(own.connect());
  ASSERT_TRUE(other.connect());
  // Both peers' handshake traffic is discarded, so the next output is whatever the removal itself
  // sends.
  harness.dropOutput();
  harness.stack().netif_remove(&harness.interface());
  EXPECT_EQ(harness.findPcb(41000, 80), nullptr);
  EXPECT_EQ(harness.connection(41000)->error, ERR_ABRT);
  const auto reset = Peer::next(harness);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->flags & TCP_RST);
  ASSERT_NE(harness.findPcb(41001, 80), nullptr);
  PacketHarness::Connection& survivor = *harness.connection(41001);
  EXPECT_FALSE(survivor.error);
  // Without an interface nothing routes any more.
  EXPECT_EQ(harness.write(survivor, 10), ERR_OK);
  // The write only queues data. Sending needs a route, so with the interface gone tcp_output
  // reports ERR_RTE and nothing reaches the output.
  EXPECT_EQ(harness.stack().tcp_output(survivor.pcb), ERR_RTE);
  EXPECT_EQ(harness.pendingOutput(), 0u);
}

}  // namespace
}  // namespace wirelark::netstack::testing
