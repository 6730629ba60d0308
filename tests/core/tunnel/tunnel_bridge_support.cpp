/*
 * Drives the stack from a test without a device. Each packet the stack emits is parsed and queued
 * by its destination port. Each accepted TCP connection gets a FlowConsumer, which the flow's
 * callbacks update. Every update happens under lock_ and wakes changed_, so waitFor, next and
 * drain all read one consistent state. ScriptedClient builds raw TCP segments, feeds them in
 * through input and reads the replies with next, tracking its own sequence and acknowledgement
 * numbers. It must connect before sending data, because send stamps the ack_ learned from the
 * SYN|ACK.
 */
#include "core/tunnel/tunnel_bridge_support.h"

namespace wirelark::testing {

using netstack::testing::addr;
using netstack::testing::buildTcp;
using netstack::testing::parsePacket;
using netstack::testing::TcpSpec;

BridgeUnderTest::BridgeUnderTest(netstack::LwIPStack::Options options) {
  stack_ = std::make_unique<netstack::LwIPStack>(
      [this](std::string packet) {
        // Output that parsePacket rejects is dropped here, so next never returns it. The queue key
        // is the destination port, which for stack output is the scripted client's own port.
        auto parsed = parsePacket(Bytes(packet.begin(), packet.end()));
        if (!parsed) return;
        std::lock_guard guard(lock_);
        packets_[parsed->dport].push_back(std::move(*parsed));
        changed_.notify_all();
      },
      std::move(options));
  // Every connection becomes a TCPFlow on the stack's queue, which lets the accept handler below
  // downcast the Flow it receives with static_pointer_cast.
  stack_->setFlowFactory([queue = stack_->queue()](netstack::clwip_tcp_conn* conn) {
    return std::static_pointer_cast<netstack::LwIPStack::Flow>(
        std::make_shared<TCPFlow>(conn, queue));
  });
  stack_->setOnAccept([this](std::shared_ptr<netstack::LwIPStack::Flow> accepted) {
    auto consumer = std::make_shared<FlowConsumer>();
    consumer->flow = std::static_pointer_cast<TCPFlow>(accepted);
    {
      std::lock_guard guard(lock_);
      // holdAcksByDefault is read under the lock at accept time, so changing it affects only
      // connections accepted afterward.
      consumer->holdAcks = holdAcksByDefault;
      consumers_.push_back(consumer);
      changed_.notify_all();
    }
    // The callbacks capture a weak_ptr, so the flow does not keep its consumer alive; consumers_
    // owns it, and a callback arriving after it is gone does nothing.
    std::weak_ptr<FlowConsumer> weak = consumer;
    consumer->flow->setCallbacks({
        [this, weak](std::string bytes) {
          auto c = weak.lock();
          if (!c) return;
          std::lock_guard guard(lock_);
          c->received += bytes;
          // With holdAcks set, bytes are counted in held instead of acknowledged, so the inbound
          // window stays used until the test acknowledges; for example, two 1000-byte chunks leave
          // held at 2000.
          if (c->holdAcks) {
            c->held += static_cast<std::int64_t>(bytes.size());
          } else {
            c->flow->ackInbound(static_cast<std::int64_t>(bytes.size()));
          }
          changed_.notify_all();
        },
        [this, weak] {
          auto c = weak.lock();
          if (!c) return;
          std::lock_guard guard(lock_);
          ++c->eofCount;
          changed_.notify_all();
        },
        [this, weak] {
          auto c = weak.lock();
          if (!c) return;
          std::lock_guard guard(lock_);
          ++c->writableCount;
          changed_.notify_all();
        },
        [this, weak] {
          auto c = weak.lock();
          if (!c) return;
          std::lock_guard guard(lock_);
          ++c->closedCount;
          changed_.notify_all();
        },
    });
  });
  // Started only after the flow factory and accept handler are set, so no connection is accepted
  // without them.
  stack_->start();
}

// The stack's callbacks capture this and touch lock_, packets_ and consumers_, so the stack is
// released here, ahead of those members.
BridgeUnderTest::~BridgeUnderTest() { stack_.reset(); }

void BridgeUnderTest::input(const Bytes& packet) {
  stack_->receive(std::string(packet.begin(), packet.end()));
}

// ready runs with lock_ held, so it may read consumer fields directly; the result is false only if
// limit passes with ready still false.
bool BridgeUnderTest::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, ready);
}

std::optional<ParsedPacket> BridgeUnderTest::next(std::uint16_t clientPort,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // packets_[clientPort] creates an empty queue for a port not seen yet, so waiting on an unused
  // port just times out.
  if (!changed_.wait_for(guard, limit, [&] { return !packets_[clientPort].empty(); })) {
    return std::nullopt;
  }
  ParsedPacket packet = std::move(packets_[clientPort].front());
  packets_[clientPort].pop_front();
  return packet;
}

std::vector<ParsedPacket> BridgeUnderTest::drain(std::uint16_t clientPort) {
  std::lock_guard guard(lock_);
  // Copies the whole queue and then empties it, so a later next waits only for packets emitted
  // after this call.
  std::vector<ParsedPacket> out(packets_[clientPort].begin(), packets_[clientPort].end());
  packets_[clientPort].clear();
  return out;
}

ScriptedClient::ScriptedClient(BridgeUnderTest& bridge, std::uint16_t port, const char* target,
                               std::uint16_t targetPort)
    : bridge_(bridge), port_(port), target_(addr(target)), targetPort_(targetPort) {}

bool ScriptedClient::connect(std::chrono::milliseconds limit) {
  TcpSpec syn{addr("10.55.0.2"), target_, port_,          targetPort_, seq_, 0,
              netstack::TCP_SYN, 65535,   {2, 4, 5, 180}, {},          false};
  bridge_.input(buildTcp(syn));
  // The SYN takes one sequence number, so data starts at the incremented value, e.g. 1001 from the
  // initial 1000.
  ++seq_;
  // Packets that are not a SYN|ACK are consumed and discarded; the loop gives up once next times
  // out.
  while (auto answer = bridge_.next(port_, limit)) {
    if ((answer->flags & (netstack::TCP_SYN | netstack::TCP_ACK)) ==
        (netstack::TCP_SYN | netstack::TCP_ACK)) {
      // Acknowledges past the stack's SYN: a SYN|ACK with seq 5000 gives ack_ 5001.
      ack_ = answer->seq + 1;
      lastWindow_ = answer->win;
      send(netstack::TCP_ACK);
      return true;
    }
  }
  return false;
}

void ScriptedClient::send(std::uint8_t flags, const std::string& payload, std::uint16_t window) {
  TcpSpec spec{
      addr("10.55.0.2"), target_, port_, targetPort_, seq_, ack_, flags, window, {}, {}, false};
  spec.payload.assign(payload.begin(), payload.end());
  bridge_.input(buildTcp(spec));
  // SYN and FIN each take one sequence number: seq 1001 with 10 bytes and FIN gives 1012.
  seq_ += static_cast<std::uint32_t>(payload.size()) +
          ((flags & (netstack::TCP_SYN | netstack::TCP_FIN)) ? 1 : 0);
}

bool ScriptedClient::readUntil(const std::function<bool(const ParsedPacket&)>& until,
                               std::chrono::milliseconds limit) {
  // One deadline spans all iterations, so limit bounds the whole read, not each packet.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = bridge_.next(port_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
    if (!packet) return false;
    lastWindow_ = packet->win;
    bool advanced = false;
    // Only in-order data is taken; a segment whose seq differs from ack_ is neither appended nor
    // acknowledged.
    if (!packet->payload.empty() && packet->seq == ack_) {
      received_.append(packet->payload.begin(), packet->payload.end());
      ack_ += static_cast<std::uint32_t>(packet->payload.size());
      advanced = true;
    }
    // A FIN counts only when it directly follows the accepted data: a segment at 1900 with 100
    // bytes and FIN moves ack_ to 2000, then 2001.
    if ((packet->flags & netstack::TCP_FIN) && packet->seq + packet->payload.size() == ack_) {
      ack_ += 1;
      advanced = true;
    }
    // One ACK per packet covers both the data and the FIN.
    if (advanced) send(netstack::TCP_ACK);
    // until sees every packet, including those that did not advance ack_, so a test can stop on a
    // bare ACK or window change.
    if (until(*packet)) return true;
  }
  return false;
}

}  // namespace wirelark::testing
