#pragma once

#include <cstddef>

namespace wirelark::netstack {

// The fixed pools the stack allocates from; nothing grows past them, so a peer can only exhaust
// these and never the process's memory. Defaults are the stack's configuration; tests shrink them.
struct StackLimits {
  // UDP control blocks (the program opens none).
  std::size_t udpPcbs = 16;
  // Connection control blocks in every state but LISTEN. A SYN flood or thousands of idle
  // connections stop here: beyond it the oldest TIME_WAIT (then LAST_ACK, CLOSING) block is
  // reused and further SYNs get no answer.
  std::size_t tcpPcbs = 128;
  // Listeners.
  std::size_t tcpListeners = 4;
  // Segment records shared by every connection's send, retransmission and out-of-order queues:
  // out-of-order floods from many connections together cannot hold more.
  std::size_t tcpSegments = 256;
  // Pending timeouts (the TCP timer is the only one).
  std::size_t timeouts = 8;
  // Records that point at outside data.
  std::size_t pbufRefs = 16;
  // 1600-byte buffers holding received packets, in-order data not yet taken and out-of-order
  // data. A peer that parks out-of-order data here loses it to the reclaim once the pool runs dry.
  std::size_t pbufPool = 128;
};

}  // namespace wirelark::netstack
