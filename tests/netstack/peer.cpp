/*
 * Drives one scripted TCP client through the harness. connect sends a SYN, waits for this port's
 * SYN|ACK, records the stack's initial sequence number and acknowledges it. send builds each
 * segment from the running sequence number and stream offset, and sendAck counts its
 * acknowledgment from the recorded number, so it needs connect first.
 */
#include "peer.h"

namespace wirelark::netstack::testing {

std::optional<ParsedPacket> Peer::next(PacketHarness& harness) {
  auto packet = harness.nextOutput();
  if (!packet) return std::nullopt;
  return parsePacket(*packet);
}

bool Peer::connect() {
  TcpSpec syn{addr("10.55.0.2"),
              target_,
              port_,
              targetPort_,
              seq_,
              0,
              TCP_SYN,
              65535,
              {2, 4, 5, 180, 1, 3, 3, 7, 1, 1, 4, 2},
              {},
              false};
  harness_.input(buildTcp(syn));
  ++seq_;
  std::optional<ParsedPacket> answer;
  // Packets for other ports or with other flags are skipped; running out of output ends the loop
  // with no answer.
  while ((answer = next(harness_))) {
    if (answer->dport == port_ && (answer->flags & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) {
      break;
    }
  }
  if (!answer) return false;
  stackIsn_ = answer->seq;
  ack_ = answer->seq + 1;
  send(TCP_ACK);
  return true;
}

void Peer::send(std::uint8_t flags, std::uint32_t payload, std::uint16_t window) {
  TcpSpec spec{
      addr("10.55.0.2"), target_, port_, targetPort_, seq_, ack_, flags, window, {}, {}, false};
  for (std::uint32_t i = 0; i < payload; ++i) spec.payload.push_back(streamByte(streamOffset_ + i));
  harness_.input(buildTcp(spec));
  // SYN and FIN each take one sequence number, so a FIN with 10 bytes advances seq_ by 11 while
  // streamOffset_ advances by only 10.
  seq_ += payload + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  streamOffset_ += payload;
}

void Peer::sendAck(std::uint32_t ackRelative, std::uint16_t window) {
  ack_ = stackIsn_ + ackRelative;
  send(TCP_ACK, 0, window);
}

}  // namespace wirelark::netstack::testing
