/*
 * Implements the UDP layer of the Stack: incoming datagrams are matched to control blocks on the
 * singly linked list headed by udp_pcbs_, and blocks are created, bound, connected, sent through
 * and removed. Input keeps blocks whose local port, interface index and local address fit, prefers
 * a connected block whose remote end matches, falls back to the first unconnected one, checks the
 * checksum, strips the header and hands the chain to the block's callback. A block joins the list
 * only through bind, which connect and sendto call first for a block with no local port.
 */
#include <memory>

#include "netstack/inet_chksum.h"
#include "netstack/stack.h"
#include "netstack/stack_config.h"
#include "netstack/wire.h"

namespace wirelark::netstack {

namespace {
constexpr std::uint8_t IP_PROTO_UDP = 17;
constexpr std::uint16_t UDP_HLEN = 8;
constexpr std::uint8_t ICMP_DUR_PORT = 3;
}  // namespace

void Stack::udp_input(pbuf* p, netif* inp) {
  // Too short for a header: the chain is freed here and nothing else runs.
  if (p->len < UDP_HLEN) {
    pbuf_free(p);
    return;
  }
  const auto* header = static_cast<const std::uint8_t*>(p->payload);
  const std::uint16_t src = wire::load16(header);
  const std::uint16_t dest = wire::load16(header + 2);
  const ip4_addr_t destination = ip_data_.current_iphdr_dest;
  const ip4_addr_t source = ip_data_.current_iphdr_src;
  const bool broadcast = ip4_addr_isbroadcast(destination, ip_data_.current_netif);

  udp_pcb* uncon = nullptr;
  udp_pcb* match = nullptr;
  udp_pcb* previous = nullptr;
  for (udp_pcb* pcb = udp_pcbs_; pcb != nullptr; previous = pcb, pcb = pcb->next) {
    if (pcb->local_port != dest) continue;
    if (pcb->netif_idx != NETIF_NO_INDEX && pcb->netif_idx != netif_get_index(inp)) continue;
    bool local = ip4_addr_isany(&pcb->local_ip) || pcb->local_ip == destination;
    if (!local && broadcast) {
      const std::uint32_t mask = inp->netmask.addr;
      local = (pcb->local_ip.addr & mask) == (destination.addr & mask) ||
              destination.addr == 0xFFFFFFFFu;
    }
    if (!local) continue;
    if ((pcb->flags & UDP_FLAGS_CONNECTED) == 0) {
      // Only the first unconnected block in list order is kept as the fallback.
      if (uncon == nullptr) uncon = pcb;
      continue;
    }
    if (pcb->remote_port == src && (ip4_addr_isany(&pcb->remote_ip) || pcb->remote_ip == source)) {
      match = pcb;
      // Found blocks move to the front, so a busy flow is found first next time.
      if (previous != nullptr) {
        previous->next = pcb->next;
        pcb->next = udp_pcbs_;
        udp_pcbs_ = pcb;
      }
      break;
    }
  }
  // A connected block whose remote end fits wins over an unconnected one.
  if (match == nullptr) match = uncon;

  // With no block, only datagrams for the interface's own address go on, so that they can get a
  // port-unreachable below.
  if (match == nullptr && destination != inp->ip_addr) {
    pbuf_free(p);
    return;
  }
  const std::uint16_t checksum = wire::load16(header + 6);
  // A zero checksum field means the sender computed none; otherwise the pseudo-header sum over the
  // whole datagram must come out zero.
  if (checksum != 0 && ip_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, &source, &destination) != 0) {
    pbuf_free(p);
    return;
  }
  if (pbuf_remove_header(p, UDP_HLEN) != 0) {
    pbuf_free(p);
    return;
  }
  if (match != nullptr) {
    // With no callback the datagram is just freed.
    if (match->recv != nullptr) {
      match->recv(match->recv_arg, match, p, &source, src);
    } else {
      pbuf_free(p);
    }
    return;
  }
  if (!broadcast && !ip4_addr_ismulticast(destination)) {
    // Puts the IP and UDP headers back in front so the ICMP error quotes the datagram; broadcasts
    // and multicasts get no error.
    pbuf_header_force(p, static_cast<std::int16_t>(ip_data_.current_ip_header_tot_len + UDP_HLEN));
    icmp_dest_unreach(p, ICMP_DUR_PORT);
  }
  pbuf_free(p);
}

udp_pcb* Stack::udp_new() {
  // Value-initialized, so ports, flags and callback start at zero; the block is not on the list
  // until bound.
  auto* pcb = static_cast<udp_pcb*>(memp_malloc(MEMP_UDP_PCB));
  if (pcb == nullptr) return nullptr;
  std::construct_at(pcb);
  pcb->ttl = config::UDP_TTL;
  return pcb;
}

void Stack::udp_remove(udp_pcb* pcb) {
  if (pcb == nullptr) {
    diag("udp_remove: invalid pcb");
    return;
  }
  // Walking the links by pointer unlinks the head and middle blocks alike; a block not on the list
  // is still freed.
  udp_pcb** link = &udp_pcbs_;
  while (*link != nullptr && *link != pcb) link = &(*link)->next;
  if (*link == pcb) *link = pcb->next;
  memp_free(MEMP_UDP_PCB, pcb);
}

std::uint16_t Stack::udp_new_port() {
  for (std::uint32_t tries = 0;
       tries <= config::LOCAL_PORT_RANGE_END - config::LOCAL_PORT_RANGE_START; ++tries) {
    // Ports run from the range start up to just below its end, then wrap; 0 is returned when every
    // try hits a port some block uses.
    if (++udp_port_ == config::LOCAL_PORT_RANGE_END || udp_port_ == 0) {
      udp_port_ = config::LOCAL_PORT_RANGE_START;
    }
    bool used = false;
    for (udp_pcb* pcb = udp_pcbs_; pcb != nullptr; pcb = pcb->next) {
      if (pcb->local_port == udp_port_) used = true;
    }
    if (!used) return udp_port_;
  }
  return 0;
}

err_t Stack::udp_bind(udp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port) {
  if (pcb == nullptr) {
    diag("udp_bind: invalid pcb");
    return ERR_ARG;
  }
  // A block already on the list is updated in place rather than linked a second time.
  bool rebind = false;
  for (udp_pcb* other = udp_pcbs_; other != nullptr; other = other->next) {
    if (other == pcb) rebind = true;
  }
  if (port == 0) {
    port = udp_new_port();
    if (port == 0) return ERR_USE;
  } else {
    for (udp_pcb* other = udp_pcbs_; other != nullptr; other = other->next) {
      // A clash needs the same port and either side wildcard or both on the same address.
      if (other != pcb && other->local_port == port &&
          (ip4_addr_isany(&other->local_ip) || ip4_addr_isany(address) ||
           other->local_ip == *address)) {
        return ERR_USE;
      }
    }
  }
  pcb->local_ip = address ? *address : IP4_ADDR_ANY;
  pcb->local_port = port;
  if (!rebind) {
    pcb->next = udp_pcbs_;
    udp_pcbs_ = pcb;
  }
  return ERR_OK;
}

err_t Stack::udp_connect(udp_pcb* pcb, const ip4_addr_t* address, std::uint16_t port) {
  if (pcb == nullptr || address == nullptr) {
    diag("udp_connect: invalid pcb");
    return ERR_ARG;
  }
  if (pcb->local_port == 0) {
    // An unbound block first gets a free port, keeping its local address.
    const err_t err = udp_bind(pcb, &pcb->local_ip, 0);
    if (err != ERR_OK) return err;
  }
  pcb->remote_ip = *address;
  pcb->remote_port = port;
  pcb->flags |= UDP_FLAGS_CONNECTED;
  return ERR_OK;
}

void Stack::udp_disconnect(udp_pcb* pcb) {
  if (pcb == nullptr) return;
  pcb->remote_ip = IP4_ADDR_ANY;
  pcb->remote_port = 0;
  // Disconnecting also drops any interface binding.
  pcb->netif_idx = NETIF_NO_INDEX;
  pcb->flags &= static_cast<std::uint8_t>(~UDP_FLAGS_CONNECTED);
}

void Stack::udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* arg) {
  if (pcb == nullptr) return;
  pcb->recv = recv;
  pcb->recv_arg = arg;
}

err_t Stack::udp_send(udp_pcb* pcb, pbuf* p) {
  if (pcb == nullptr || p == nullptr) return ERR_ARG;
  return udp_sendto(pcb, p, &pcb->remote_ip, pcb->remote_port);
}

// Puts an 8-byte header in front of the payload (in a new buffer when there is no head room) and
// sends it; the caller keeps its chain.
err_t Stack::udp_sendto(udp_pcb* pcb, pbuf* p, const ip4_addr_t* destination, std::uint16_t port) {
  if (pcb == nullptr || p == nullptr || destination == nullptr) {
    diag("udp_sendto: invalid pcb");
    return ERR_ARG;
  }
  netif* out = ip4_route(destination);
  if (out == nullptr) return ERR_RTE;
  if (pcb->local_port == 0) {
    const err_t err = udp_bind(pcb, &pcb->local_ip, 0);
    if (err != ERR_OK) return err;
  }
  // The length field is 16 bits, so payload plus the 8-byte header must fit.
  if (std::size_t{p->tot_len} + UDP_HLEN > 0xFFFF) return ERR_MEM;
  const std::uint16_t payloadLength = p->tot_len;
  pbuf* q = nullptr;
  // Head room in the caller's first buffer is used when there is some; otherwise a separate header
  // buffer is put in front.
  if (pbuf_add_header(p, UDP_HLEN) != 0) {
    q = pbuf_alloc(PBUF_IP, UDP_HLEN, PBUF_RAM);
    if (q == nullptr) return ERR_MEM;
    if (p->tot_len != 0) pbuf_chain(q, p);
  } else {
    q = p;
  }
  auto* header = static_cast<std::uint8_t*>(q->payload);
  wire::store16(header, pcb->local_port);
  wire::store16(header + 2, port);
  wire::store16(header + 4, q->tot_len);
  wire::storeNative16(header + 6, 0);
  // A wildcard-bound block sends from the outgoing interface's address, which the checksum must
  // cover too.
  const ip4_addr_t source = ip4_addr_isany(&pcb->local_ip) ? out->ip_addr : pcb->local_ip;
  std::uint16_t checksum = ip_chksum_pseudo(q, IP_PROTO_UDP, q->tot_len, &source, destination);
  if (checksum == 0) checksum = 0xFFFF;  // 0 would mean "no checksum"
  wire::storeNative16(header + 6, checksum);
  const err_t err = ip4_output_if(q, &source, destination, pcb->ttl, pcb->tos, IP_PROTO_UDP, out);
  if (q != p) {
    // Releases the separate header buffer made above.
    pbuf_free(q);
  } else {
    // Back to the caller's view of its chain: the payload only.
    pbuf_remove_header(p, static_cast<std::uint16_t>(p->tot_len - payloadLength));
  }
  return err;
}

}  // namespace wirelark::netstack
