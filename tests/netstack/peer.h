#pragma once

#include <cstdint>
#include <optional>

#include "packet_harness.h"

namespace wirelark::netstack::testing {

// A scripted TCP client for tests that need many connections or long timelines: it keeps the
// sequence numbers and reads the stack's answers.
class Peer {
 public:
  Peer(PacketHarness& harness, std::uint16_t port, const char* target = "203.0.113.5",
       std::uint16_t targetPort = 443)
      : harness_(harness), port_(port), target_(addr(target)), targetPort_(targetPort) {}

  // SYN (window scale 7, SACK) and the final ACK; false when no SYN|ACK came back.
  bool connect();
  // Sends a segment; `payload` bytes of the test stream follow the peer's next byte.
  void send(std::uint8_t flags, std::uint32_t payload = 0, std::uint16_t window = 512);
  void sendAck(std::uint32_t ackRelative, std::uint16_t window);
  // The next packet the stack sent, if any, parsed (any destination).
  static std::optional<ParsedPacket> next(PacketHarness& harness);

  std::uint16_t port() const { return port_; }
  std::uint32_t stackIsn() const { return stackIsn_; }
  std::uint32_t nextSeq() const { return seq_; }
  std::uint32_t ackedStack() const { return ack_; }

 private:
  PacketHarness& harness_;
  std::uint16_t port_;
  ip4_addr_t target_;
  std::uint16_t targetPort_;
  std::uint32_t seq_ = 7000;
  std::uint32_t ack_ = 0;
  std::uint32_t stackIsn_ = 0;
  std::uint32_t streamOffset_ = 0;
};

}  // namespace wirelark::netstack::testing
