#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tunnel/tcp_flow.h"
#include "netstack/lwip_stack.h"
#include "packet_builder.h"

namespace wirelark::testing {

using netstack::testing::Bytes;
using netstack::testing::ParsedPacket;

// A consumer on the AppSideFlow seam, as a relay would be: records what the flow delivers and,
// unless told to hold, acknowledges every chunk at once.
struct FlowConsumer {
  std::shared_ptr<TCPFlow> flow;
  std::string received;
  int eofCount = 0;
  int closedCount = 0;
  int writableCount = 0;
  bool holdAcks = false;
  std::int64_t held = 0;
};

// The stack bridge with TCP flows, fed by scripted peers: every packet the stack emits is parsed
// and kept per destination port; every accepted connection gets a FlowConsumer.
class BridgeUnderTest {
 public:
  explicit BridgeUnderTest(netstack::LwIPStack::Options options = {});
  ~BridgeUnderTest();

  netstack::LwIPStack& stack() { return *stack_; }
  void input(const Bytes& packet);

  // Waits (generously) until `ready` holds, reading state under the lock.
  bool waitFor(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next packet to this client port, waiting for it.
  std::optional<ParsedPacket> next(std::uint16_t clientPort,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Packets already emitted to this port, without waiting.
  std::vector<ParsedPacket> drain(std::uint16_t clientPort);

  // Consumers in the order their connections were accepted; read under lock().
  std::vector<std::shared_ptr<FlowConsumer>>& consumers() { return consumers_; }
  std::mutex& lock() { return lock_; }
  // What new consumers start with.
  bool holdAcksByDefault = false;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint16_t, std::deque<ParsedPacket>> packets_;
  std::vector<std::shared_ptr<FlowConsumer>> consumers_;
  std::unique_ptr<netstack::LwIPStack> stack_;
};

// One TCP client of the tests, speaking to the bridge by packets.
class ScriptedClient {
 public:
  ScriptedClient(BridgeUnderTest& bridge, std::uint16_t port, const char* target,
                 std::uint16_t targetPort);

  // SYN without options (so windows are plain byte counts), SYN|ACK, ACK.
  bool connect(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void send(std::uint8_t flags, const std::string& payload = {}, std::uint16_t window = 65535);
  // Reads the stack's packets until `until` holds for one (true) or the wait runs out; data is
  // appended to received() and acknowledged.
  bool readUntil(const std::function<bool(const ParsedPacket&)>& until,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string& received() const { return received_; }
  std::uint16_t lastWindow() const { return lastWindow_; }
  std::uint32_t nextSeq() const { return seq_; }

 private:
  BridgeUnderTest& bridge_;
  std::uint16_t port_;
  netstack::ip4_addr_t target_;
  std::uint16_t targetPort_;
  std::uint32_t seq_ = 1000;
  std::uint32_t ack_ = 0;
  std::string received_;
  std::uint16_t lastWindow_ = 0;
};

}  // namespace wirelark::testing
