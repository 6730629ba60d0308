#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet_harness.h"

// Scripted TCP conversations between a test peer and the stack, one step per line:
//
//   > FLAGS SEQ[:END] [ack=N] [win=N] [mss=N] [ws=N] [sackok] [sack=L-R,...] [opt=HEX] [bad]
//       the peer sends a segment; SEQ..END is payload (END exclusive), sequence numbers count
//       from the peer's initial sequence number, ack= from the stack's
//   < FLAGS SEQ[:END] [ack=N] win=N [options as above]
//       the next packet the stack sent, rendered the same way (numbers relative the other way)
//   quiet                          nothing more was sent
//   tick MS                        the clock advances (timers run every 50 ms)
//   app write N | recved N | hold | confirm | refuse | abort-on-data | close | abort
//   expect accepted | data N | fin | nofin | err ERR_X | noerr | acked N | state NAME | write ERR_X
//
// FLAGS are letters S F R P A (in that order) or "." for none. The peer is 10.55.0.2:40000 and
// talks to 203.0.113.5:8443; its initial sequence number lies just below 2^32, so every
// conversation also crosses the sequence-number wrap.
namespace wirelark::netstack::testing {

class Conversation {
 public:
  explicit Conversation(PacketHarness& harness) : harness_(harness) {}
  // Runs the steps in order; stops at the first that fails (reported through gtest).
  void run(const std::vector<std::string>& steps);
  // Renders one output packet of the stack the way `<` lines are written.
  std::string render(const Bytes& packet);

  static constexpr std::uint32_t kPeerIsn = 0xFFFFFE00u;
  static constexpr std::uint16_t kPeerPort = 40000;
  static constexpr std::uint16_t kStackPort = 8443;

 private:
  bool step(const std::string& line);
  Bytes peerSegment(const std::vector<std::string>& tokens);
  PacketHarness::Connection* connection();

  PacketHarness& harness_;
  std::uint32_t stackIsn_ = 0;
  err_t lastWrite_ = ERR_OK;
};

}  // namespace wirelark::netstack::testing
