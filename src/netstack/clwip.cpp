/*
 * Binds a user-space TCP stack to the engine: clwip_init builds the stack with one interface and
 * one listener, clwip_input feeds raw packets in, and clwip_output_v4 hands outgoing packets to
 * the output callback. Each accepted control block gets a clwip_tcp_conn record owned by
 * glue.records and wired to the on_* handlers, which pass data, acknowledgments, errors and EOF to
 * the glue's callbacks. Public calls act on a record only while attached; close, abort and
 * letStackFinish detach the block first so no later event reaches the record. Writers refused for
 * memory wait in waitingForMemory until a sent event or a poll wakes them.
 */
#include "netstack/clwip.h"

#include <algorithm>
#include <new>
#include <vector>

#include "netstack/stack_assert.h"

namespace wirelark::netstack {

namespace {

constexpr std::uint16_t kListenPort = 9;
constexpr std::uint8_t kPollInterval = 4;

// With the argument cleared, each handler below returns at its null check for later events on this
// block.
void detachPcb(Stack& stack, tcp_pcb* pcb) {
  stack.tcp_arg(pcb, nullptr);
  stack.tcp_recv(pcb, nullptr);
  stack.tcp_sent(pcb, nullptr);
  stack.tcp_err(pcb, nullptr);
  stack.tcp_poll(pcb, nullptr, 0);
}

// Lets the stack finish a connection on its own: both FINs have been exchanged (or queued), so
// nothing more reaches the record. The stack may free the control block later without telling
// anyone (time-wait), so the record must not point at it any more.
void letStackFinish(clwip_tcp_conn* conn) {
  // _closing keeps on_err from reporting the block's later end.
  conn->_closing = true;
  conn->_glue->waitingForMemory.erase(conn);
  detachPcb(*conn->_glue->stack, conn->_stack);
  conn->_stack = nullptr;
}

err_t clwip_output_v4(netif* interface, pbuf* chain, const ip4_addr_t*) noexcept {
  auto* glue = static_cast<clwip_glue*>(interface->state);
  // A packet larger than the buffer is refused with ERR_MEM, not truncated.
  if (chain->tot_len > CLWIP_OUTPUT_MAX) return ERR_MEM;
  std::uint8_t buffer[CLWIP_OUTPUT_MAX];
  const std::uint16_t copied = glue->stack->pbuf_copy_partial(chain, buffer, chain->tot_len, 0);
  if (copied > 0 && glue->cb.output != nullptr) glue->cb.output(glue->cb.ctx, buffer, copied);
  return ERR_OK;
}

err_t clwip_netif_init(netif* interface) noexcept {
  interface->mtu = CLWIP_NETIF_MTU;
  interface->name[0] = 'n';
  interface->name[1] = 'p';
  interface->flags = NETIF_FLAG_BROADCAST;
  interface->output = clwip_output_v4;
  return ERR_OK;
}

err_t on_recv(void* arg, tcp_pcb*, pbuf* chain, err_t) noexcept {
  auto* conn = static_cast<clwip_tcp_conn*>(arg);
  if (conn == nullptr) {
    // Only a detached block gets here, and a detached block has the stack's own receiver.
    return ERR_OK;
  }
  clwip_glue& glue = *conn->_glue;
  Stack& stack = *glue.stack;
  // A null chain is the peer's FIN: the consumer gets a zero-length call, and if our side is
  // already shut both directions are done.
  if (chain == nullptr) {
    conn->_eof = true;
    if (glue.cb.recv != nullptr) glue.cb.recv(glue.cb.ctx, conn, nullptr, 0);
    if (conn->_stack != nullptr && conn->_write_shut) letStackFinish(conn);
    return ERR_OK;
  }
  // Buffers are passed on in chain order and the chain is freed here; the receive window reopens
  // only through clwip_tcp_recved.
  for (const pbuf* q = chain; q != nullptr; q = q->next) {
    if (q->len == 0) continue;
    if (glue.cb.recv != nullptr) {
      glue.cb.recv(glue.cb.ctx, conn, static_cast<const std::uint8_t*>(q->payload), q->len);
    }
  }
  stack.pbuf_free(chain);
  return ERR_OK;
}

void wakeWaiting(clwip_glue& glue, clwip_tcp_conn* conn) {
  glue.waitingForMemory.erase(conn);
  if (conn->_stack != nullptr && glue.cb.sent != nullptr) glue.cb.sent(glue.cb.ctx, conn, 0);
}

err_t on_sent(void* arg, tcp_pcb*, std::uint16_t length) noexcept {
  auto* conn = static_cast<clwip_tcp_conn*>(arg);
  if (conn == nullptr) return ERR_OK;
  clwip_glue& glue = *conn->_glue;
  glue.waitingForMemory.erase(conn);
  if (glue.cb.sent != nullptr) glue.cb.sent(glue.cb.ctx, conn, length);
  // Acknowledged data freed segments: whoever waits for them may write again.
  if (!glue.waitingForMemory.empty()) {
    // Copied first: a sent callback may write and change the set, and the count check skips
    // entries an earlier wake removed.
    const std::vector<clwip_tcp_conn*> waiting(glue.waitingForMemory.begin(),
                                               glue.waitingForMemory.end());
    for (clwip_tcp_conn* other : waiting) {
      if (glue.waitingForMemory.count(other) != 0) wakeWaiting(glue, other);
    }
  }
  return ERR_OK;
}

void on_err(void* arg, err_t) noexcept {
  auto* conn = static_cast<clwip_tcp_conn*>(arg);
  if (conn == nullptr) return;
  // The stack has freed the block already.
  conn->_stack = nullptr;
  conn->_glue->waitingForMemory.erase(conn);
  // An error after our own close or abort is not reported; only losses we did not start reach the
  // err callback.
  if (!conn->_closing && conn->_glue->cb.err != nullptr)
    conn->_glue->cb.err(conn->_glue->cb.ctx, conn);
}

// Retries a writer waiting on memory even when no acknowledgment arrives to wake it.
err_t on_poll(void* arg, tcp_pcb*) noexcept {
  auto* conn = static_cast<clwip_tcp_conn*>(arg);
  if (conn != nullptr && conn->_glue->waitingForMemory.count(conn) != 0) {
    wakeWaiting(*conn->_glue, conn);
  }
  return ERR_OK;
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) noexcept {
  // The record joins glue.records before any handler is wired; if allocation fails the block is
  // aborted and ERR_ABRT tells the stack it is gone.
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto* glue = static_cast<clwip_glue*>(arg);
  Stack& stack = *glue->stack;
  clwip_tcp_conn* conn = nullptr;
  try {
    auto record = std::make_unique<clwip_tcp_conn>();
    conn = record.get();
    glue->records.emplace(conn, std::move(record));
  } catch (const std::bad_alloc&) {
    stack.tcp_abort(pcb);
    return ERR_ABRT;
  }
  conn->_glue = glue;
  conn->_stack = pcb;
  conn->src_ip = pcb->remote_ip.addr;
  conn->dst_ip = pcb->local_ip.addr;
  conn->src_port = pcb->remote_port;
  conn->dst_port = pcb->local_port;
  stack.tcp_arg(pcb, conn);
  stack.tcp_recv(pcb, on_recv);
  stack.tcp_sent(pcb, on_sent);
  stack.tcp_err(pcb, on_err);
  stack.tcp_poll(pcb, on_poll, kPollInterval);
  // Nagle off, so small writes leave at once.
  tcp_nagle_disable(pcb);
  if (glue->cb.accept != nullptr) glue->cb.accept(glue->cb.ctx, conn);
  // An accept callback that let go of the connection at once has aborted it.
  return conn->_stack == nullptr ? ERR_ABRT : ERR_OK;
}

bool attached(const clwip_tcp_conn* conn) {
  return conn != nullptr && conn->_stack != nullptr && conn->_glue != nullptr &&
         conn->_glue->stack != nullptr;
}

}  // namespace

void clwip_init(clwip_glue& glue, const clwip_callbacks& callbacks) {
  // A second init while ready does nothing.
  if (glue.ready) return;
  glue.cb = callbacks;
  glue.stack = std::make_unique<Stack>(glue.options);
  Stack& stack = *glue.stack;
  const ip4_addr_t address = ip4AddrFromHost(CLWIP_NETIF_ADDRESS);
  const ip4_addr_t netmask = ip4AddrFromHost(CLWIP_NETIF_NETMASK);
  glue.interface = netif{};
  stack.netif_add(&glue.interface, &address, &netmask, &address, &glue, clwip_netif_init,
                  &Stack::ip4_input);
  stack.netif_set_default(&glue.interface);
  stack.netif_set_link_up(&glue.interface);
  stack.netif_set_up(&glue.interface);
  tcp_pcb* pcb = stack.tcp_new_ip_type(0);
  NETSTACK_ASSERT("clwip: no control block for the listener", pcb != nullptr);
  stack.tcp_bind(pcb, nullptr, kListenPort);
  glue.listener = stack.tcp_listen_with_backlog(pcb, 0);
  NETSTACK_ASSERT("clwip: listen failed", glue.listener != nullptr);
  stack.tcp_arg(glue.listener, &glue);
  stack.tcp_accept(glue.listener, on_accept);
  glue.ready = true;
}

// Attached records are aborted with _closing set, so on_err stays silent; the records stay in
// glue.records.
void clwip_deinit(clwip_glue& glue) {
  if (!glue.ready) return;
  Stack& stack = *glue.stack;
  for (auto& [conn, record] : glue.records) {
    if (!attached(conn)) continue;
    conn->_closing = true;
    detachPcb(stack, conn->_stack);
    stack.tcp_abort(conn->_stack);
    conn->_stack = nullptr;
  }
  // Connections finishing on their own and handshakes not yet accepted go too: a restarted
  // stack must not meet them, and their peers learn at once that they are gone.
  while (tcp_pcb* pcb = stack.tcp_active_pcbs()) {
    // Each pass takes the head of the active list; the loop relies on each abort removing it.
    detachPcb(stack, pcb);
    stack.tcp_abort(pcb);
  }
  if (glue.listener != nullptr) stack.tcp_close(glue.listener);
  glue.listener = nullptr;
  stack.netif_remove(&glue.interface);
  glue.stack.reset();
  glue.waitingForMemory.clear();
  glue.ready = false;
}

void clwip_input(clwip_glue& glue, const std::uint8_t* bytes, std::size_t length) {
  // Empty packets and any over 0xFFFF bytes are dropped, since the buffer length is 16 bits; so is
  // a packet when no pool buffer is free.
  if (!glue.ready || length == 0 || length > 0xFFFF) return;
  Stack& stack = *glue.stack;
  const auto size = static_cast<std::uint16_t>(length);
  pbuf* p = stack.pbuf_alloc(PBUF_RAW, size, PBUF_POOL);
  if (p == nullptr) return;  // the sender retransmits
  if (stack.pbuf_take(p, bytes, size) != ERR_OK) {
    stack.pbuf_free(p);
    return;
  }
  (stack.*glue.interface.input)(p, &glue.interface);
}

std::uint32_t clwip_check_timeouts(clwip_glue& glue) {
  // Returns how long the caller may sleep before the next timer is due; infinite while not ready.
  if (!glue.ready) return SYS_TIMEOUTS_SLEEPTIME_INFINITE;
  glue.stack->sys_check_timeouts();
  return glue.stack->sys_timeouts_sleeptime();
}

unsigned clwip_tcp_sndbuf(const clwip_tcp_conn* conn) {
  if (!attached(conn)) return 0;
  // Capped at 0xFFFF because tcp_write takes a 16-bit length.
  return std::min<unsigned>(tcp_sndbuf(conn->_stack), 0xFFFF);
}

std::size_t clwip_tcp_write(clwip_tcp_conn* conn, const void* bytes, std::size_t length) {
  if (!attached(conn) || length == 0 || conn->_write_shut) return 0;
  // Takes only what fits: 10000 bytes with 4096 free returns 4096 and the caller keeps 5904. A
  // refused tcp_write returns 0 and parks the record in waitingForMemory until a sent call of
  // length 0 wakes it.
  const std::size_t count = std::min<std::size_t>(length, clwip_tcp_sndbuf(conn));
  if (count == 0) return 0;
  Stack& stack = *conn->_glue->stack;
  if (stack.tcp_write(conn->_stack, bytes, static_cast<std::uint16_t>(count),
                      TCP_WRITE_FLAG_COPY) != ERR_OK) {
    conn->_glue->waitingForMemory.insert(conn);
    return 0;
  }
  stack.tcp_output(conn->_stack);
  return count;
}

void clwip_tcp_recved(clwip_tcp_conn* conn, std::size_t count) {
  // In 16-bit steps: 150000 goes as 65535, 65535 and 18930. Stops early if the block detaches.
  while (count > 0 && attached(conn)) {
    const auto step = static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xFFFF));
    conn->_glue->stack->tcp_recved(conn->_stack, step);
    count -= step;
  }
}

void clwip_tcp_shutdown_write(clwip_tcp_conn* conn) {
  if (!attached(conn) || conn->_write_shut) return;
  conn->_write_shut = true;
  conn->_glue->stack->tcp_shutdown(conn->_stack, 0, 1);
  // If the peer's FIN came already, both directions are done and the stack finishes alone.
  if (conn->_stack != nullptr && conn->_eof) letStackFinish(conn);
}

void clwip_tcp_close(clwip_tcp_conn* conn) {
  if (!attached(conn)) return;
  conn->_glue->waitingForMemory.erase(conn);
  Stack& stack = *conn->_glue->stack;
  tcp_pcb* pcb = conn->_stack;
  conn->_closing = true;
  detachPcb(stack, pcb);
  conn->_stack = nullptr;
  // A failed close falls back to an abort, so the detached block is not left behind.
  if (stack.tcp_close(pcb) != ERR_OK) stack.tcp_abort(pcb);
}

void clwip_tcp_abort(clwip_tcp_conn* conn) {
  if (!attached(conn)) return;
  conn->_glue->waitingForMemory.erase(conn);
  Stack& stack = *conn->_glue->stack;
  tcp_pcb* pcb = conn->_stack;
  conn->_closing = true;
  detachPcb(stack, pcb);
  conn->_stack = nullptr;
  // Resets the peer at once; the record stays in glue.records until clwip_tcp_release.
  stack.tcp_abort(pcb);
}

void clwip_tcp_release(clwip_tcp_conn* conn) {
  if (conn == nullptr) return;
  clwip_tcp_close(conn);
  conn->_closing = true;
  if (conn->_glue != nullptr) {
    conn->_glue->waitingForMemory.erase(conn);
    // Erasing the record destroys it: conn must not be used after this returns.
    conn->_glue->records.erase(conn);
  }
}

}  // namespace wirelark::netstack
