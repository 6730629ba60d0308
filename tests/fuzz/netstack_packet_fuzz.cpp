// libFuzzer target: arbitrary packets, clock jumps and application actions fed to a fresh stack.
// Sanitizers catch reads past a packet or buffer chain; the invariant check catches bookkeeping
// that drifts (leaked segments or pool buffers, queue lengths, send space).
//
// Input: a sequence of operations, each starting with one byte:
//   0 raw packet         u16 length, bytes
//   1 chained packet     u8 split, u16 length, bytes (two pool buffers cut at `split`)
//   2 fixed packet       u16 length, bytes; IPv4 and TCP/UDP/ICMP checksums recomputed
//   3 TCP segment        u8 connection, u8 flags, i16 seq delta, i16 ack delta, u16 window,
//                        u8 option length, options, u16 payload length
//   4 clock              u8 steps (50 ms each; above 200, ten seconds each in 500 ms steps)
//   5 application        u8 connection, u8 action, u16 argument

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "invariants.h"
#include "packet_builder.h"
#include "packet_harness.h"

using namespace wirelark::netstack;
using namespace wirelark::netstack::testing;

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  Bytes bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One client the fuzzer speaks for: its next sequence number and what it saw of the stack.
struct Client {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  std::uint32_t stackNext = 0;
};

// Makes every checksum in the packet right, so the fuzzer's bytes get past the checks.
void fixChecksums(Bytes& packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return;
  const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
  if (headerLength < 20 || headerLength > packet.size()) return;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[10] = packet[11] = 0;
  const std::uint16_t ipSum = referenceChecksum(packet.data(), headerLength);
  packet[10] = static_cast<std::uint8_t>(ipSum >> 8);
  packet[11] = static_cast<std::uint8_t>(ipSum);
  const std::size_t l4Length = packet.size() - headerLength;
  std::uint8_t* l4 = packet.data() + headerLength;
  std::size_t checksumAt = 0;
  bool pseudo = true;
  switch (packet[9]) {
    case 6:
      checksumAt = 16;
      break;
    case 17:
      checksumAt = 6;
      break;
    case 1:
      checksumAt = 2, pseudo = false;
      break;
    default:
      return;
  }
  if (l4Length < checksumAt + 2) return;
  l4[checksumAt] = l4[checksumAt + 1] = 0;
  std::uint32_t initial = 0;
  if (pseudo) {
    for (int i = 12; i < 20; i += 2) initial += (packet[i] << 8) | packet[i + 1];
    initial += packet[9] + static_cast<std::uint32_t>(l4Length);
  }
  const std::uint16_t sum = referenceChecksum(l4, l4Length, initial);
  l4[checksumAt] = static_cast<std::uint8_t>(sum >> 8);
  l4[checksumAt + 1] = static_cast<std::uint8_t>(sum);
}

class Session {
 public:
  Session() {
    for (std::uint16_t i = 0; i < 4; ++i) {
      clients_[i].port = static_cast<std::uint16_t>(40000 + i);
      clients_[i].seq = 0x10000000u * i + 1000;
    }
  }

  void run(Reader& in) {
    while (!in.empty()) {
      step(in);
      drainOutput();
      const std::string problem = checkInvariants(harness_.stack());
      if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
      }
    }
  }

 private:
  void step(Reader& in) {
    switch (in.u8() % 6) {
      case 0: {
        harness_.input(in.bytes(in.u16()));
        break;
      }
      case 1: {
        const std::uint8_t split = in.u8();
        const Bytes packet = in.bytes(in.u16());
        inputChained(packet, std::min<std::size_t>(split, packet.size()));
        break;
      }
      case 2: {
        Bytes packet = in.bytes(in.u16());
        fixChecksums(packet);
        harness_.input(packet);
        break;
      }
      case 3:
        segment(in);
        break;
      case 4: {
        const std::uint8_t steps = in.u8();
        if (steps <= 200) {
          harness_.tick(steps * 50u);
        } else {
          harness_.tick((steps - 200u) * 10000u, 500);  // long waits in coarse steps
        }
        break;
      }
      case 5:
        application(in);
        break;
    }
  }

  void inputChained(const Bytes& packet, std::size_t split) {
    if (packet.empty()) return;
    Stack& stack = harness_.stack();
    pbuf* head = stack.pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(split), PBUF_POOL);
    pbuf* tail =
        stack.pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(packet.size() - split), PBUF_POOL);
    if (head == nullptr || tail == nullptr) {
      if (head) stack.pbuf_free(head);
      if (tail) stack.pbuf_free(tail);
      return;
    }
    stack.pbuf_cat(head, tail);
    stack.pbuf_take(head, packet.data(), static_cast<std::uint16_t>(packet.size()));
    (stack.*harness_.interface().input)(head, &harness_.interface());
  }

  void segment(Reader& in) {
    Client& client = clients_[in.u8() % 4];
    const std::uint8_t flags = in.u8();
    const auto seqDelta = static_cast<std::int16_t>(in.u16());
    const auto ackDelta = static_cast<std::int16_t>(in.u16());
    const std::uint16_t window = in.u16();
    Bytes options = in.bytes(in.u8() % 41);
    const std::uint16_t payload = in.u16() % 3000;
    TcpSpec spec{addr("10.55.0.2"),
                 addr("203.0.113.5"),
                 client.port,
                 443,
                 client.seq + static_cast<std::uint32_t>(seqDelta),
                 client.stackNext + static_cast<std::uint32_t>(ackDelta),
                 flags,
                 window,
                 std::move(options),
                 {},
                 false};
    for (std::uint16_t i = 0; i < payload; ++i)
      spec.payload.push_back(static_cast<std::uint8_t>(i));
    if (spec.options.size() > 40) spec.options.resize(40);
    harness_.input(buildTcp(spec));
    if (seqDelta == 0) client.seq += payload + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
  }

  void application(Reader& in) {
    const std::uint16_t port = clients_[in.u8() % 4].port;
    const std::uint8_t action = in.u8();
    const std::uint16_t argument = in.u16();
    PacketHarness::Connection* c = harness_.connection(port);
    if (c == nullptr || c->pcb == nullptr) return;
    switch (action % 7) {
      case 0:
        harness_.write(*c, argument % (tcp_sndbuf(c->pcb) + 1));
        break;
      case 1:
        harness_.recved(*c, std::min<std::uint32_t>(argument, c->unconfirmed));
        break;
      case 2:
        c->mode = PacketHarness::Mode::Confirm;
        break;
      case 3:
        c->mode = PacketHarness::Mode::Hold;
        break;
      case 4:
        c->mode = PacketHarness::Mode::Refuse;
        break;
      case 5:
        harness_.close(*c);
        break;
      case 6:
        harness_.abort(*c);
        break;
    }
  }

  // Learns the stack's sequence numbers from what it sends.
  void drainOutput() {
    while (auto packet = harness_.nextOutput()) {
      const auto parsed = parsePacket(*packet);
      if (!parsed || parsed->protocol != 6) continue;
      for (Client& client : clients_) {
        if (client.port != parsed->dport) continue;
        const std::uint32_t end = parsed->seq + static_cast<std::uint32_t>(parsed->payload.size()) +
                                  ((parsed->flags & (TCP_SYN | TCP_FIN)) ? 1u : 0u);
        if (static_cast<std::int32_t>(end - client.stackNext) > 0 || (parsed->flags & TCP_SYN)) {
          client.stackNext = end;
        }
      }
    }
  }

  PacketHarness harness_;
  Client clients_[4];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Session session;
  session.run(in);
  return 0;
}
