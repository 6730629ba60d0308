#include <cstring>

#include "netstack/inet_chksum.h"
#include "netstack/stack.h"
#include "netstack/stack_config.h"
#include "netstack/wire.h"

namespace wirelark::netstack {

namespace {
constexpr std::uint8_t IP_PROTO_ICMP = 1;
constexpr std::uint8_t ICMP_ER = 0;    // echo reply
constexpr std::uint8_t ICMP_DUR = 3;   // destination unreachable
constexpr std::uint8_t ICMP_ECHO = 8;  // echo request
constexpr std::uint16_t ICMP_ECHO_HLEN = 8;
}  // namespace

// Only echo requests are answered; every other ICMP message is dropped.
void Stack::icmp_input(pbuf* p, netif* inp) {
  const std::uint16_t headerLength = ip_data_.current_ip_header_tot_len;
  const std::uint8_t* inHeader = ip_data_.current_ip4_header;
  if (headerLength < config::IP_HLEN || p->len < 4 ||
      static_cast<const std::uint8_t*>(p->payload)[0] != ICMP_ECHO) {
    pbuf_free(p);
    return;
  }
  const ip4_addr_t pinged = ip_data_.current_iphdr_dest;
  if (ip4_addr_ismulticast(pinged) || ip4_addr_isbroadcast(pinged, ip_data_.current_netif) ||
      p->tot_len < ICMP_ECHO_HLEN || inet_chksum_pbuf(p) != 0) {
    pbuf_free(p);
    return;
  }
  // The reply is built in place; it needs room for the IP header and a link header in front.
  if (pbuf_add_header(p, std::size_t{headerLength} + config::PBUF_LINK_HLEN) != 0) {
    const std::size_t allocLength = std::size_t{p->tot_len} + headerLength;
    if (allocLength > 0xFFFF) {
      pbuf_free(p);
      return;
    }
    pbuf* r = pbuf_alloc(PBUF_LINK, static_cast<std::uint16_t>(allocLength), PBUF_RAM);
    if (r == nullptr) {
      pbuf_free(p);
      return;
    }
    std::memcpy(r->payload, inHeader, headerLength);
    pbuf_remove_header(r, headerLength);
    if (pbuf_copy(r, p) != ERR_OK) {
      pbuf_free(r);
      pbuf_free(p);
      return;
    }
    pbuf_free(p);
    p = r;
  } else {
    pbuf_remove_header(p, std::size_t{headerLength} + config::PBUF_LINK_HLEN);
  }
  auto* echo = static_cast<std::uint8_t*>(p->payload);
  if (pbuf_add_header(p, headerLength) == 0) {
    auto* header = static_cast<std::uint8_t*>(p->payload);
    wire::storeAddr(header + wire::ip::SRC, pinged);
    wire::storeAddr(header + wire::ip::DEST, ip_data_.current_iphdr_src);
    echo[0] = ICMP_ER;
    // Type 8 became 0 in the high byte of the first word: add 0x0800 to the checksum.
    std::uint32_t sum = std::uint32_t{wire::load16(echo + 2)} + (std::uint32_t{ICMP_ECHO} << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
    wire::store16(echo + 2, static_cast<std::uint16_t>(sum));
    header[wire::ip::TTL] = config::ICMP_TTL;
    wire::storeNative16(header + wire::ip::CHKSUM, 0);
    wire::storeNative16(header + wire::ip::CHKSUM, inet_chksum(header, headerLength));
    ip4_output_if(p, &pinged, nullptr, config::ICMP_TTL, 0, IP_PROTO_ICMP, inp);
  }
  pbuf_free(p);
}

// Answers an undeliverable datagram: the ICMP header, then the offending IP header and the
// first 8 bytes after it, sent from the interface's own address.
void Stack::icmp_dest_unreach(pbuf* p, std::uint8_t code) {
  std::uint16_t quoted = config::IP_HLEN + config::ICMP_DEST_UNREACH_DATASIZE;
  if (p->tot_len < quoted) quoted = p->tot_len;
  pbuf* q = pbuf_alloc(PBUF_IP, static_cast<std::uint16_t>(ICMP_ECHO_HLEN + quoted), PBUF_RAM);
  if (q == nullptr) return;
  auto* icmp = static_cast<std::uint8_t*>(q->payload);
  std::memset(icmp, 0, ICMP_ECHO_HLEN);
  icmp[0] = ICMP_DUR;
  icmp[1] = code;
  pbuf_copy_partial(p, icmp + ICMP_ECHO_HLEN, quoted, 0);
  const ip4_addr_t source =
      wire::loadAddr(static_cast<const std::uint8_t*>(p->payload) + wire::ip::SRC);
  if (netif* out = ip4_route(&source); out != nullptr) {
    wire::storeNative16(icmp + 2, inet_chksum(icmp, q->len));
    ip4_output_if(q, nullptr, &source, config::ICMP_TTL, 0, IP_PROTO_ICMP, out);
  }
  pbuf_free(q);
}

}  // namespace wirelark::netstack
