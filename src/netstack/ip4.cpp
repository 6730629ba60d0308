/*
 * Carries IPv4 packets between the interface and the protocol handlers. ip4_input checks the
 * version, length and header checksum, trims trailing bytes, and drops fragments and bad sources.
 * It then records the packet's header and addresses in ip_data_ and hands the payload to UDP, TCP
 * or ICMP by protocol number. ip_data_ describes one arriving packet only while it is being
 * dispatched, and it is cleared again before each return once its addresses are set. ip4_output_if
 * either prepends a 20-byte header or passes a complete packet unchanged to the interface's
 * output.
 */
#include <arpa/inet.h>

#include "netstack/inet_chksum.h"
#include "netstack/stack.h"
#include "netstack/stack_assert.h"
#include "netstack/stack_config.h"
#include "netstack/wire.h"

namespace wirelark::netstack {

namespace {
constexpr std::uint8_t IP_PROTO_ICMP = 1;
constexpr std::uint8_t IP_PROTO_TCP = 6;
constexpr std::uint8_t IP_PROTO_UDP = 17;
constexpr std::uint8_t ICMP_DUR_PROTO = 2;
}  // namespace

bool Stack::ip4_addr_isbroadcast(ip4_addr_t address, const netif* interface) const {
  if (address.addr == 0 || address.addr == 0xFFFFFFFFu) return true;
  if (interface == nullptr || (interface->flags & NETIF_FLAG_BROADCAST) == 0) return false;
  if (address == interface->ip_addr) return false;
  const std::uint32_t mask = interface->netmask.addr;
  return (address.addr & mask) == (interface->ip_addr.addr & mask) &&
         (address.addr & ~mask) == (0xFFFFFFFFu & ~mask);
}

// The destination never selects the interface. The default one is returned unless it is down, has
// no link or has no address, or the destination is in 127/8.
netif* Stack::ip4_route(const ip4_addr_t* destination) const {
  netif* n = netif_default_;
  if (n == nullptr || !netif_is_up(n) || !netif_is_link_up(n) || ip4_addr_isany(&n->ip_addr)) {
    return nullptr;
  }
  if (destination != nullptr && ip4_addr_isloopback(*destination)) return nullptr;
  return n;
}

// Every destination is accepted on the arrival interface, not only its own addresses: the
// interface stands in for every host an application connects to.
err_t Stack::ip4_input(pbuf* p, netif* inp) {
  checkThread();
  if (p == nullptr) return ERR_OK;
  if (inp == nullptr || p->len < config::IP_HLEN) {
    pbuf_free(p);
    return ERR_OK;
  }
  p->if_idx = netif_get_index(inp);
  const auto* header = static_cast<const std::uint8_t*>(p->payload);
  if ((header[wire::ip::VHL] >> 4) != 4) {
    pbuf_free(p);
    return ERR_OK;
  }
  // The low nibble counts 32-bit words, so 0x45 gives 20 bytes.
  const std::uint16_t headerLength = static_cast<std::uint16_t>((header[wire::ip::VHL] & 0x0F) * 4);
  const std::uint16_t totalLength = wire::load16(header + wire::ip::LEN);
  // Link padding past the IP total length is cut off, so the transport sees only the datagram's
  // own bytes.
  if (totalLength < p->tot_len) pbuf_realloc(p, totalLength);
  // Checked after trimming: a header longer than the first buffer, a total length beyond the
  // received bytes, or an IHL below 5 drops the packet.
  if (headerLength > p->len || totalLength > p->tot_len || headerLength < config::IP_HLEN) {
    pbuf_free(p);
    return ERR_OK;
  }
  // The whole header, options included, must sum to zero with its own checksum field.
  if (inet_chksum(header, headerLength) != 0) {
    pbuf_free(p);
    return ERR_OK;
  }
  ip_data_.current_iphdr_dest = wire::loadAddr(header + wire::ip::DEST);
  ip_data_.current_iphdr_src = wire::loadAddr(header + wire::ip::SRC);

  netif* accepting = inp;
  // A multicast destination is accepted only while the interface is up and has an address.
  if (ip4_addr_ismulticast(ip_data_.current_iphdr_dest)) {
    if (!netif_is_up(inp) || ip4_addr_isany(&inp->ip_addr)) accepting = nullptr;
  }
  const ip4_addr_t source = ip_data_.current_iphdr_src;
  if (ip4_addr_isbroadcast(source, inp) || ip4_addr_ismulticast(source) || accepting == nullptr) {
    pbuf_free(p);
    ip_data_ = IpData{};
    return ERR_OK;
  }
  // Any nonzero fragment offset or a set more-fragments bit marks a fragment.
  if ((wire::load16(header + wire::ip::OFFSET) & (wire::ip::OFFMASK | wire::ip::MF)) != 0) {
    pbuf_free(p);  // no reassembly
    ip_data_ = IpData{};
    return ERR_OK;
  }

  // The handlers read the arriving header through these fields; header stays valid because
  // removing the header only moves the payload pointer.
  ip_data_.current_netif = accepting;
  ip_data_.current_input_netif = inp;
  ip_data_.current_ip4_header = header;
  ip_data_.current_ip_header_tot_len = headerLength;
  pbuf_remove_header(p, headerLength);  // options included
  switch (header[wire::ip::PROTO]) {
    case IP_PROTO_UDP:
      udp_input(p, inp);
      break;
    case IP_PROTO_TCP:
      tcp_input(p, inp);
      break;
    case IP_PROTO_ICMP:
      icmp_input(p, inp);
      break;
    default:
      // Other protocols get a protocol-unreachable reply, except on broadcast or multicast
      // destinations. The IP header is restored first so the reply can quote it.
      if (!ip4_addr_isbroadcast(ip_data_.current_iphdr_dest, accepting) &&
          !ip4_addr_ismulticast(ip_data_.current_iphdr_dest)) {
        pbuf_header_force(p, static_cast<std::int16_t>(headerLength));
        icmp_dest_unreach(p, ICMP_DUR_PROTO);
      }
      pbuf_free(p);
      break;
  }
  ip_data_ = IpData{};
  return ERR_OK;
}

err_t Stack::ip4_output_if(pbuf* p, const ip4_addr_t* source, const ip4_addr_t* destination,
                           std::uint8_t ttl, std::uint8_t tos, std::uint8_t protocol,
                           netif* interface) {
  ip4_addr_t nextHop;
  if (destination != nullptr) {
    if (pbuf_add_header(p, config::IP_HLEN) != 0) return ERR_BUF;
    NETSTACK_ASSERT("check that first pbuf can hold struct ip_hdr", p->len >= config::IP_HLEN);
    auto* header = static_cast<std::uint8_t*>(p->payload);
    // Version 4 with IHL 5: no options are ever written.
    header[wire::ip::VHL] = 0x45;
    header[wire::ip::TOS] = tos;
    wire::store16(header + wire::ip::LEN, p->tot_len);
    // The identification counts up once per packet and wraps at 16 bits.
    wire::store16(header + wire::ip::ID, ip_id_);
    ++ip_id_;
    wire::store16(header + wire::ip::OFFSET, 0);
    header[wire::ip::TTL] = ttl;
    header[wire::ip::PROTO] = protocol;
    wire::storeNative16(header + wire::ip::CHKSUM, 0);
    // A null or zero source takes the interface's own address.
    const ip4_addr_t src = ip4_addr_isany(source) ? interface->ip_addr : *source;
    wire::storeAddr(header + wire::ip::SRC, src);
    wire::storeAddr(header + wire::ip::DEST, *destination);
    wire::storeNative16(header + wire::ip::CHKSUM, inet_chksum(header, config::IP_HLEN));
    nextHop = *destination;
  } else {
    // A complete packet (the echo reply): only handed to the interface.
    if (p->len < config::IP_HLEN) return ERR_BUF;
    // The next hop is taken from the packet's own destination field.
    nextHop = wire::loadAddr(static_cast<const std::uint8_t*>(p->payload) + wire::ip::DEST);
  }
  // No fragmentation: a packet larger than the MTU goes out as it is.
  return interface->output(interface, p, &nextHop);
}

}  // namespace wirelark::netstack
