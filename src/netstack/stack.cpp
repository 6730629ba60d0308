/*
 * Sets up and drives the stack's platform layer: it sizes the fixed pools from the options,
 * supplies the clock, diagnostics, random seeds and allocation wrappers, and keeps the ordered
 * list of pending timeouts. sys_check_timeouts pops each due entry and calls its handler; the TCP
 * timer is one such entry, which re-arms itself while connections remain. The single network
 * interface is registered with netif_add and unregistered with netif_remove, which first aborts
 * connections on its address. Teardown frees queued connection data and forgets every list head.
 */
#include "netstack/stack.h"

#include <sys/random.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "netstack/stack_assert.h"
#include "netstack/stack_config.h"

namespace wirelark::netstack {

namespace {

// Size of a buffer record with the payload that follows it aligned.
constexpr std::size_t kPbufHeaderSize = (sizeof(pbuf) + 3) / 4 * 4;

// Each entry gives a pool's name, element size and element count. A buffer-pool element is the
// record rounded up to 4 bytes plus 1600 payload bytes; a 24-byte record on a 64-bit build gives
// 1624.
std::array<MemPools::PoolSpec, MEMP_MAX> poolSpecs(const Stack::Options& limits) {
  return {{
      {"UDP_PCB", sizeof(udp_pcb), limits.udpPcbs},
      {"TCP_PCB", sizeof(tcp_pcb), limits.tcpPcbs},
      {"TCP_PCB_LISTEN", sizeof(tcp_pcb_listen), limits.tcpListeners},
      {"TCP_SEG", sizeof(tcp_seg), limits.tcpSegments},
      {"SYS_TIMEOUT", sizeof(sys_timeo), limits.timeouts},
      {"PBUF_REF/ROM", sizeof(pbuf), limits.pbufRefs},
      {"PBUF_POOL", kPbufHeaderSize + PBUF_POOL_BUFSIZE_ALIGNED, limits.pbufPool},
  }};
}

// Seconds and milliseconds are added in 64 bits and then truncated, so the value wraps about every
// 49.7 days; every comparison goes through timeLessThan, which tolerates the wrap.
std::uint32_t monotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::uint32_t randomSeed() {
  std::uint32_t value = 0;
  // getrandom returns the byte count or -1, so both a failure and a short read fall back to the
  // clock.
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // Only the first local port depends on it; the clock is random enough for that.
    value = monotonicMilliseconds() * 2654435761u;
  }
  return value;
}

// Signed difference of two 32-bit times: true when `t` is before `compareTo`.
bool timeLessThan(std::uint32_t t, std::uint32_t compareTo) {
  // The answer holds while the two times are less than 2^31 ms apart. Example: t = 5 and compareTo
  // = 0xFFFFFFFB give a difference of 10, so t counts as later even though its value is smaller.
  return static_cast<std::int32_t>(t - compareTo) < 0;
}

}  // namespace

// Returns a static string; any value not listed gives "ERR_?".
const char* errName(err_t err) {
  switch (err) {
    case ERR_OK:
      return "ERR_OK";
    case ERR_MEM:
      return "ERR_MEM";
    case ERR_BUF:
      return "ERR_BUF";
    case ERR_TIMEOUT:
      return "ERR_TIMEOUT";
    case ERR_RTE:
      return "ERR_RTE";
    case ERR_INPROGRESS:
      return "ERR_INPROGRESS";
    case ERR_VAL:
      return "ERR_VAL";
    case ERR_WOULDBLOCK:
      return "ERR_WOULDBLOCK";
    case ERR_USE:
      return "ERR_USE";
    case ERR_ALREADY:
      return "ERR_ALREADY";
    case ERR_ISCONN:
      return "ERR_ISCONN";
    case ERR_CONN:
      return "ERR_CONN";
    case ERR_IF:
      return "ERR_IF";
    case ERR_ABRT:
      return "ERR_ABRT";
    case ERR_RST:
      return "ERR_RST";
    case ERR_CLSD:
      return "ERR_CLSD";
    case ERR_ARG:
      return "ERR_ARG";
    default:
      return "ERR_?";
  }
}

// pools_ reads options_ in its initialiser, so options_ must stay declared before pools_.
Stack::Stack(Options options) : options_(std::move(options)), pools_(poolSpecs(options_)) {
  if (!options_.clock) options_.clock = monotonicMilliseconds;
  if (!options_.diag) {
    options_.diag = [](std::string_view message) {
      std::fprintf(stderr, "%.*s", static_cast<int>(message.size()), message.data());
    };
  }
  initialise();
}

Stack::~Stack() { teardown(); }

// What the stack's initialisation does: pools all free (the constructor made them so), the
// initial sequence number counter at its start, and both local port counters seeded at random
// inside the automatic range. The TCP timer starts on demand.
void Stack::initialise() {
  iss_ = config::TCP_ISS_START;
  // OR only sets bits, so the 16-bit result is never below the range start.
  tcp_port_ = static_cast<std::uint16_t>(randomSeed() | config::LOCAL_PORT_RANGE_START);
  udp_port_ = static_cast<std::uint16_t>(randomSeed() | config::LOCAL_PORT_RANGE_START);
}

// Only queued data is freed. Control blocks and timeouts are unlinked by clearing the list heads,
// and no callback runs.
void Stack::teardown() {
  auto dropQueues = [this](tcp_pcb* pcb) {
    if (pcb->refused_data) pbuf_free(pcb->refused_data);
    pcb->refused_data = nullptr;
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    tcp_segs_free(pcb->ooseq);
    pcb->unsent = pcb->unacked = pcb->ooseq = nullptr;
  };
  for (tcp_pcb* list : {tcp_active_pcbs_, tcp_tw_pcbs_, tcp_bound_pcbs_}) {
    // dropQueues leaves `next` untouched, so each list can be walked while its blocks are emptied.
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) dropQueues(pcb);
  }
  tcp_active_pcbs_ = tcp_tw_pcbs_ = tcp_bound_pcbs_ = nullptr;
  tcp_listen_pcbs_ = nullptr;
  udp_pcbs_ = nullptr;
  next_timeout_ = nullptr;
}

// The first thread that passes through a checked call becomes the owner, not the constructing one;
// from then on any other thread fails the assertion.
void Stack::checkThread() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_ == std::thread::id{}) owner_ = self;
  NETSTACK_ASSERT("stack used from a second thread", owner_ == self);
}

std::uint32_t Stack::sys_now() const { return options_.clock(); }

void Stack::diag(std::string_view message) const { options_.diag(message); }

// ---- memory

void* Stack::memp_malloc(unsigned type) {
  // An out-of-range type is reported and returns null instead of stopping the process.
  if (type >= MEMP_MAX) {
    diag("memp_malloc: type < MEMP_MAX");
    return nullptr;
  }
  return pools_.allocate(static_cast<memp_t>(type));
}

void Stack::memp_free(unsigned type, void* element) {
  if (type >= MEMP_MAX) {
    diag("memp_free: type < MEMP_MAX");
    return;
  }
  if (element == nullptr) return;
  pools_.release(static_cast<memp_t>(type), element);
}

void* Stack::mem_malloc(std::size_t size) {
  // A size of 0 is raised to 1 byte. A null result also passes the alignment check, so an
  // allocation failure reaches the caller as null.
  void* block = std::malloc(size == 0 ? 1 : size);
  NETSTACK_ASSERT("mem_malloc: block aligned",
                  reinterpret_cast<std::uintptr_t>(block) % config::MEM_ALIGNMENT == 0);
  return block;
}

void* Stack::mem_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  NETSTACK_ASSERT("mem_calloc: block aligned",
                  reinterpret_cast<std::uintptr_t>(block) % config::MEM_ALIGNMENT == 0);
  return block;
}

void Stack::mem_free(void* block) { std::free(block); }

// The system allocator cannot shrink a block in place without moving it; a shorter use of the
// same block is fine.
void* Stack::mem_trim(void* block, std::size_t) { return block; }

// ---- timeouts

void Stack::sys_timeout(std::uint32_t milliseconds, sys_timeout_handler handler, void* arg) {
  // The bound keeps each due time within a quarter of the clock's wrap, where timeLessThan still
  // orders it correctly.
  NETSTACK_ASSERT("Timeout time too long, max is LWIP_UINT32_MAX/4 msecs",
                  milliseconds <= 0xFFFFFFFFu / 4);
  auto* timeout = static_cast<sys_timeo*>(memp_malloc(MEMP_SYS_TIMEOUT));
  NETSTACK_ASSERT("sys_timeout: timeout != NULL, pool MEMP_SYS_TIMEOUT is empty",
                  timeout != nullptr);
  *timeout = sys_timeo{nullptr, sys_now() + milliseconds, handler, arg};
  if (next_timeout_ == nullptr) {
    next_timeout_ = timeout;
    return;
  }
  // An entry due strictly earlier than the head becomes the new head.
  if (timeLessThan(timeout->time, next_timeout_->time)) {
    timeout->next = next_timeout_;
    next_timeout_ = timeout;
    return;
  }
  // After every entry due at the same time or earlier.
  for (sys_timeo* t = next_timeout_; t != nullptr; t = t->next) {
    if (t->next == nullptr || timeLessThan(timeout->time, t->next->time)) {
      timeout->next = t->next;
      t->next = timeout;
      break;
    }
  }
}

// Only the first entry that matches both handler and arg is removed.
void Stack::sys_untimeout(sys_timeout_handler handler, void* arg) {
  sys_timeo* previous = nullptr;
  for (sys_timeo* t = next_timeout_; t != nullptr; previous = t, t = t->next) {
    if (t->h == handler && t->arg == arg) {
      (previous ? previous->next : next_timeout_) = t->next;
      memp_free(MEMP_SYS_TIMEOUT, t);
      return;
    }
  }
}

void Stack::sys_check_timeouts() {
  checkThread();
  // The time is sampled once; an entry is run only when its due time is not after this sample.
  const std::uint32_t now = sys_now();
  for (;;) {
    // A pending reclaim runs before each entry is examined, so handlers that run short of buffers
    // are followed by the reclaim.
    if (pbuf_free_ooseq_pending_) pbuf_free_ooseq();
    sys_timeo* first = next_timeout_;
    if (first == nullptr || timeLessThan(now, first->time)) return;
    // The entry is unlinked and returned to the pool before its handler runs, so the handler can
    // re-arm itself with a fresh element.
    next_timeout_ = first->next;
    sys_timeout_handler handler = first->h;
    void* arg = first->arg;
    memp_free(MEMP_SYS_TIMEOUT, first);
    if (handler) handler(arg);
  }
}

std::uint32_t Stack::sys_timeouts_sleeptime() const {
  if (next_timeout_ == nullptr) return SYS_TIMEOUTS_SLEEPTIME_INFINITE;
  const std::uint32_t now = sys_now();
  // Example: due at 1000 with now at 1200 gives 0; due at 1200 with now at 1000 gives 200.
  if (timeLessThan(next_timeout_->time, now)) return 0;
  return next_timeout_->time - now;
}

void Stack::sys_restart_timeouts() {
  if (next_timeout_ == nullptr) return;
  // Every entry moves by the same modular amount, so the head becomes due now and the gaps are
  // kept. Example: entries due at 500 and 700 with now at 2500 become 2500 and 2700.
  const std::uint32_t shift = sys_now() - next_timeout_->time;
  for (sys_timeo* t = next_timeout_; t != nullptr; t = t->next) t->time += shift;
}

// The buffer pool ran dry: give the out-of-order data of one connection back, the first in the
// active list that holds some. One connection per pass keeps a single flood from costing every
// connection its queue.
void Stack::pbuf_free_ooseq() {
  // The flag is cleared first, so one request frees the queue of at most one connection.
  pbuf_free_ooseq_pending_ = false;
  for (tcp_pcb* pcb = tcp_active_pcbs_; pcb != nullptr; pcb = pcb->next) {
    if (pcb->ooseq != nullptr) {
      tcp_free_ooseq(pcb);
      return;
    }
  }
}

void Stack::tcpTimerHandler(void* arg) noexcept {
  auto* stack = static_cast<Stack*>(arg);
  stack->tcp_tmr();
  // The timer re-arms while active or TIME_WAIT connections remain. Otherwise the cleared flag
  // lets tcp_timer_needed start it again later.
  if (stack->tcp_active_pcbs_ != nullptr || stack->tcp_tw_pcbs_ != nullptr) {
    stack->sys_timeout(config::TCP_TMR_INTERVAL, tcpTimerHandler, stack);
  } else {
    stack->tcp_timer_active_ = false;
  }
}

void Stack::tcp_timer_needed() {
  // The flag prevents a second timer entry from being queued while one is already pending.
  if (!tcp_timer_active_ && (tcp_active_pcbs_ != nullptr || tcp_tw_pcbs_ != nullptr)) {
    tcp_timer_active_ = true;
    sys_timeout(config::TCP_TMR_INTERVAL, tcpTimerHandler, this);
  }
}

// ---- network interface

namespace {
// Output used until the init function installs a real one; every send fails with ERR_IF.
err_t netifNullOutput(netif*, pbuf*, const ip4_addr_t*) noexcept { return ERR_IF; }
}  // namespace

netif* Stack::netif_add(netif* interface, const ip4_addr_t* address, const ip4_addr_t* netmask,
                        const ip4_addr_t* gateway, void* state, netif_init_fn init,
                        netif_input_fn input) {
  checkThread();
  // The assertion tests the default interface, which netif_add itself never sets.
  NETSTACK_ASSERT("single netif already set", netif_default_ == nullptr);
  if (interface == nullptr) {
    diag("netif_add: invalid netif");
    return nullptr;
  }
  if (init == nullptr) {
    diag("netif_add: No init function given");
    return nullptr;
  }
  interface->ip_addr = interface->netmask = interface->gw = IP4_ADDR_ANY;
  interface->output = netifNullOutput;
  interface->mtu = 0;
  interface->flags = 0;
  interface->state = state;
  interface->num = 0;
  interface->input = input;
  interface->netmask = netmask ? *netmask : IP4_ADDR_ANY;
  interface->gw = gateway ? *gateway : IP4_ADDR_ANY;
  interface->ip_addr = address ? *address : IP4_ADDR_ANY;
  // If init fails, the interface is not listed and null is returned.
  if (init(interface) != ERR_OK) return nullptr;
  netif_list_ = interface;
  return interface;
}

void Stack::netif_remove(netif* interface) {
  checkThread();
  if (interface == nullptr) return;
  // Connections on the old address are aborted before the interface is taken down and unlinked.
  if (!ip4_addr_isany(&interface->ip_addr)) netifAddressRemoved(interface->ip_addr);
  if (netif_is_up(interface)) netif_set_down(interface);
  if (netif_default_ == interface) netif_set_default(nullptr);
  if (netif_list_ == interface) netif_list_ = nullptr;
}

// Connections and bound blocks on the address that goes away are aborted; listeners stay.
void Stack::netifAddressRemoved(ip4_addr_t oldAddress) {
  for (tcp_pcb** list : {&tcp_active_pcbs_, &tcp_bound_pcbs_}) {
    tcp_pcb* pcb = *list;
    while (pcb != nullptr) {
      // `next` is read before tcp_abort, so the walk no longer touches pcb after the abort.
      tcp_pcb* next = pcb->next;
      if (pcb->local_ip == oldAddress) tcp_abort(pcb);
      pcb = next;
    }
  }
}

void Stack::netif_set_default(netif* interface) { netif_default_ = interface; }
void Stack::netif_set_up(netif* interface) { interface->flags |= NETIF_FLAG_UP; }
void Stack::netif_set_down(netif* interface) {
  // The cast is needed because ~ promotes the flag to int.
  interface->flags &= static_cast<std::uint8_t>(~NETIF_FLAG_UP);
}
void Stack::netif_set_link_up(netif* interface) { interface->flags |= NETIF_FLAG_LINK_UP; }
void Stack::netif_set_link_down(netif* interface) {
  interface->flags &= static_cast<std::uint8_t>(~NETIF_FLAG_LINK_UP);
}

netif* Stack::netif_get_by_index(std::uint8_t index) const {
  // Only the single listed interface can match, and NETIF_NO_INDEX never does.
  if (index != NETIF_NO_INDEX && netif_list_ != nullptr && netif_get_index(netif_list_) == index) {
    return netif_list_;
  }
  return nullptr;
}

const char* tcp_debug_state_str(tcp_state state) {
  static constexpr const char* names[] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                          "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                          "CLOSING",     "LAST_ACK",   "TIME_WAIT"};
  // The names are indexed by the enum value and must follow tcp_state's order from CLOSED to
  // TIME_WAIT; larger values give "?".
  return state <= TIME_WAIT ? names[state] : "?";
}

}  // namespace wirelark::netstack
