/*
 * Drives a Stack instance through one fake interface, acting as both the wire and the application.
 * Tests push raw packets in with input(), advance a private clock with tick(), and pull what the
 * stack sent from the outbox with nextOutput(). The listener on port 9 creates a Connection for
 * each accepted control block and registers callbacks whose argument is that Connection. Through
 * these callbacks the Connection records received bytes, acknowledgements, FIN and errors, and can
 * echo data back. Connection objects are owned by connections_ and are never removed, so their
 * addresses stay valid for the harness's lifetime.
 */
#include "packet_harness.h"

#include <algorithm>
#include <cstring>

namespace wirelark::netstack::testing {

PacketHarness::PacketHarness(Stack::Options options) {
  // The clock must be installed before the Stack is built. Because it reads clock_ through this,
  // stack time moves only when tick() advances it.
  options.clock = [this] { return clock_; };
  stack_ = std::make_unique<Stack>(std::move(options));
  const ip4_addr_t address = addr("10.55.0.1");
  const ip4_addr_t netmask = addr("255.255.255.0");
  // Passing this as the interface state is what lets netifOutput find the harness.
  // Stack::ip4_input becomes netif_.input, which input() calls.
  stack_->netif_add(&netif_, &address, &netmask, &address, this, netifInit, &Stack::ip4_input);
  stack_->netif_set_default(&netif_);
  stack_->netif_set_link_up(&netif_);
  stack_->netif_set_up(&netif_);
  tcp_pcb* pcb = stack_->tcp_new_ip_type(0);
  // A null address binds the any-address, so connections to any destination address on port 9 are
  // accepted.
  stack_->tcp_bind(pcb, nullptr, 9);
  listener_ = stack_->tcp_listen_with_backlog(pcb, 0);
  // The listener's argument is the harness itself, while each accepted connection later gets its
  // own Connection as argument.
  stack_->tcp_arg(listener_, this);
  stack_->tcp_accept(listener_, onAccept);
}

PacketHarness::~PacketHarness() {
  // The stack frees its own queues; buffers the application holds are already freed.
  stack_.reset();
}

err_t PacketHarness::netifInit(netif* n) noexcept {
  n->mtu = 1500;
  n->name[0] = 'n';
  n->name[1] = 'p';
  n->flags = NETIF_FLAG_BROADCAST;
  n->output = netifOutput;
  return ERR_OK;
}

// Every packet is flattened from the buffer chain and queued in send order. The next-hop address
// is ignored because there is only one wire.
err_t PacketHarness::netifOutput(netif* n, pbuf* p, const ip4_addr_t*) noexcept {
  auto* self = static_cast<PacketHarness*>(n->state);
  Bytes packet(p->tot_len);
  self->stack_->pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  self->outbox_.push_back(std::move(packet));
  return ERR_OK;
}

void PacketHarness::input(const Bytes& packet) {
  // Packet lengths are 16-bit in the buffer API, so empty and oversize packets are dropped
  // silently, as are packets that fail allocation.
  if (packet.empty() || packet.size() > 0xFFFF) return;
  const auto length = static_cast<std::uint16_t>(packet.size());
  pbuf* p = stack_->pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
  if (p == nullptr) return;
  if (stack_->pbuf_take(p, packet.data(), length) != ERR_OK) {
    stack_->pbuf_free(p);
    return;
  }
  (stack_.get()->*netif_.input)(p, &netif_);
}

// For example, tick(120) advances the clock by 50, 50 and 20, checking timeouts after each step.
// tick(0) does nothing.
void PacketHarness::tick(std::uint32_t milliseconds, std::uint32_t stepMilliseconds) {
  while (milliseconds > 0) {
    const std::uint32_t step = std::min(milliseconds, stepMilliseconds);
    clock_ += step;
    milliseconds -= step;
    stack_->sys_check_timeouts();
  }
}

std::optional<Bytes> PacketHarness::nextOutput() {
  if (outbox_.empty()) return std::nullopt;
  Bytes packet = std::move(outbox_.front());
  outbox_.pop_front();
  return packet;
}

// Returns the first match. Closed connections stay in the list, so an older connection from the
// same remote port is found before a newer one.
PacketHarness::Connection* PacketHarness::connection(std::uint16_t remotePort) {
  for (auto& c : connections_) {
    if (c->remotePort == remotePort) return c.get();
  }
  return nullptr;
}

// Listening blocks are not searched.
tcp_pcb* PacketHarness::findPcb(std::uint16_t remotePort, std::uint16_t localPort) const {
  for (tcp_pcb* list : {stack_->tcp_active_pcbs(), stack_->tcp_tw_pcbs()}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->remote_port == remotePort && pcb->local_port == localPort) return pcb;
    }
  }
  return nullptr;
}

err_t PacketHarness::write(Connection& c, std::uint32_t length) {
  if (c.pcb == nullptr) return ERR_CONN;
  // At least one byte is allocated so data.data() points into storage even when length is 0. The
  // bytes continue the stream pattern from c.written, so successive writes form one continuous
  // test stream.
  Bytes data(std::max<std::uint32_t>(length, 1));
  for (std::uint32_t i = 0; i < length; ++i) data[i] = streamByte(c.written + i);
  const err_t err = stack_->tcp_write(c.pcb, data.data(), static_cast<std::uint16_t>(length),
                                      TCP_WRITE_FLAG_COPY);
  // c.written advances only on success, keeping the stream offset in step with what the stack
  // accepted.
  if (err == ERR_OK) {
    c.written += length;
    stack_->tcp_output(c.pcb);
  }
  return err;
}

void PacketHarness::recved(Connection& c, std::uint32_t length) {
  if (c.pcb == nullptr) return;
  while (length > 0) {
    // Splits the length into 16-bit steps because that is what tcp_recved takes; 70000 becomes
    // 65535 then 4465. Each step also reduces c.unconfirmed.
    const auto step = static_cast<std::uint16_t>(length > 0xFFFF ? 0xFFFF : length);
    stack_->tcp_recved(c.pcb, step);
    length -= step;
    c.unconfirmed -= step;
  }
}

// Once the callbacks are cleared, the stack no longer calls back into this Connection. With the
// argument null, a later onErr returns at once.
void PacketHarness::detach(Connection& c) {
  stack_->tcp_arg(c.pcb, nullptr);
  stack_->tcp_recv(c.pcb, nullptr);
  stack_->tcp_sent(c.pcb, nullptr);
  stack_->tcp_err(c.pcb, nullptr);
  stack_->tcp_poll(c.pcb, nullptr, 0);
}

void PacketHarness::close(Connection& c) {
  if (c.pcb == nullptr) return;
  detach(c);
  if (stack_->tcp_close(c.pcb) != ERR_OK) stack_->tcp_abort(c.pcb);
  c.pcb = nullptr;
}

void PacketHarness::abort(Connection& c) {
  if (c.pcb == nullptr) return;
  detach(c);
  stack_->tcp_abort(c.pcb);
  c.pcb = nullptr;
}

// Echo: write back as much as the send buffer takes; the window reopens only by what was
// written, so a slow reader slows the writer down.
void PacketHarness::flushEcho(Connection& c) {
  while (c.pcb != nullptr && !c.pendingEcho.empty()) {
    // n is the smallest of the free send buffer, 0xFFFF and what is pending, and the loop stops
    // when that reaches zero or a write is refused. Pending bytes are erased only after a
    // successful write.
    std::uint32_t n = std::min<std::uint32_t>(tcp_sndbuf(c.pcb), 0xFFFF);
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(c.pendingEcho.size()));
    if (n == 0) break;
    if (stack_->tcp_write(c.pcb, c.pendingEcho.data(), static_cast<std::uint16_t>(n),
                          TCP_WRITE_FLAG_COPY) != ERR_OK) {
      break;
    }
    stack_->tcp_output(c.pcb);
    c.pendingEcho.erase(c.pendingEcho.begin(), c.pendingEcho.begin() + n);
    recved(c, n);
  }
  // Closes only once the peer has sent FIN and every byte has been echoed.
  if (c.pcb != nullptr && c.pendingEcho.empty() && c.fin) close(c);
}

err_t PacketHarness::onAccept(void* arg, tcp_pcb* pcb, err_t err) noexcept {
  auto* self = static_cast<PacketHarness*>(arg);
  // A failed accept is only counted; no Connection is created for it.
  if (err != ERR_OK || pcb == nullptr) {
    ++self->acceptMemErrors_;
    return ERR_VAL;
  }
  auto c = std::make_unique<Connection>();
  c->harness = self;
  c->pcb = pcb;
  c->localIp = pcb->local_ip;
  c->localPort = pcb->local_port;
  c->remoteIp = pcb->remote_ip;
  c->remotePort = pcb->remote_port;
  // Mode and echo are copied when the connection is accepted, so later calls to setDefaultMode or
  // setEcho affect only later connections.
  c->mode = self->defaultMode_;
  c->echo = self->defaultEcho_;
  Stack& stack = *self->stack_;
  stack.tcp_arg(pcb, c.get());
  stack.tcp_recv(pcb, onRecv);
  stack.tcp_sent(pcb, onSent);
  stack.tcp_err(pcb, onErr);
  stack.tcp_poll(pcb, onPoll, 4);
  // Nagle is disabled so each small write is sent at once instead of waiting for earlier data to
  // be acknowledged.
  tcp_nagle_disable(pcb);
  self->connections_.push_back(std::move(c));
  return ERR_OK;
}

err_t PacketHarness::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) noexcept {
  auto* c = static_cast<Connection*>(arg);
  Stack& stack = *c->harness->stack_;
  // A null buffer means the peer sent FIN. With echo on, this may close the connection once
  // nothing is left pending.
  if (p == nullptr) {
    c->fin = true;
    if (c->echo) c->harness->flushEcho(*c);
    return ERR_OK;
  }
  // The buffer is returned to the stack unfreed.
  if (c->mode == Mode::Refuse) return ERR_MEM;
  if (c->mode == Mode::Abort) {
    stack.pbuf_free(p);
    c->harness->abort(*c);
    return ERR_ABRT;
  }
  // The buffer is copied into received and freed before any echo or confirmation happens.
  const std::size_t before = c->received.size();
  c->received.resize(before + p->tot_len);
  stack.pbuf_copy_partial(p, c->received.data() + before, p->tot_len, 0);
  const std::uint16_t length = p->tot_len;
  stack.pbuf_free(p);
  if (c->echo) {
    // With echo on, the new bytes move to pendingEcho and received shrinks back. flushEcho's
    // recved later lowers unconfirmed again by what was written.
    c->pendingEcho.insert(c->pendingEcho.end(), c->received.begin() + static_cast<long>(before),
                          c->received.end());
    c->received.resize(before);  // an echo keeps no copy
    c->unconfirmed += length;
    c->harness->flushEcho(*c);
  } else if (c->mode == Mode::Confirm) {
    stack.tcp_recved(pcb, length);
  } else {
    c->unconfirmed += length;
  }
  return ERR_OK;
}

err_t PacketHarness::onSent(void* arg, tcp_pcb*, std::uint16_t length) noexcept {
  auto* c = static_cast<Connection*>(arg);
  // acked accumulates acknowledged bytes. With echo on, newly freed send buffer lets more pending
  // bytes go out.
  c->acked += length;
  if (c->echo) c->harness->flushEcho(*c);
  return ERR_OK;
}

void PacketHarness::onErr(void* arg, err_t err) noexcept {
  auto* c = static_cast<Connection*>(arg);
  // The argument is null once detach() has cleared it.
  if (c == nullptr) return;
  c->error = err;
  // Clearing pcb makes the other calls on this Connection return without touching the stack.
  c->pcb = nullptr;
}

err_t PacketHarness::onPoll(void*, tcp_pcb*) noexcept { return ERR_OK; }

}  // namespace wirelark::netstack::testing
