/*
 * Sorts each outbound IPv4 packet onto one path: TCP into the user-space stack, whose accepted
 * connections openRelay turns into router flows; DNS to the fake DNS, answered straight back
 * through writePacket; other UDP not bound for port 443 to the UDP proxy. A separate services
 * thread runs a repeating sweep timer and the memory-pressure monitor, both feeding the router's
 * memory handling. start() and stop() change the shared state under lock_ and then start or stop
 * each part outside it.
 */
#include "core/tunnel_engine.h"

#include <asio/post.hpp>

#include "core/capture/capture_sink.h"
#include "core/memory/memory_pressure_monitor.h"
#include "core/tunnel/tcp_flow.h"
#include "shared/base/diag_log.h"

namespace wirelark {

namespace {

constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint16_t kQUICPort = 443;

}  // namespace

TunnelEngine::TunnelEngine(WritePacket writePacket)
    : TunnelEngine(std::move(writePacket), Options{}) {}

TunnelEngine::TunnelEngine(WritePacket writePacket, Options options)
    : writePacket_(std::move(writePacket)),
      options_(std::move(options)),
      dns_(options_.dns),
      // No HTTP/2 towards the client: the tunnel's flows are relayed as HTTP/1 or raw; and the
      // engine's own process is not refused, since nothing of ours runs inside the tunnel.
      router_(std::make_shared<FlowRouter>(false, false, options_.router)),
      sweepTimer_(services_.context()) {
  // Only addresses of the fake DNS pool are looked up by name; any other destination is connected
  // by address.
  udp_ = std::make_unique<UDPProxy>(
      writePacket_,
      [this](std::uint32_t address) -> std::optional<std::string> {
        if (!dns_.inPool(address)) return std::nullopt;
        return dns_.name(address);
      },
      options_.udp);
  stack_ = std::make_unique<netstack::LwIPStack>(writePacket_, options_.stack);
  // Every accepted connection becomes a TCPFlow on the stack's queue, which is why the accept
  // handler can cast the flow back to TCPFlow.
  stack_->setFlowFactory([queue = stack_->queue()](netstack::clwip_tcp_conn* conn)
                             -> std::shared_ptr<netstack::LwIPStack::Flow> {
    return std::make_shared<TCPFlow>(conn, queue);
  });
  stack_->setOnAccept([this](std::shared_ptr<netstack::LwIPStack::Flow> flow) {
    openRelay(std::static_pointer_cast<TCPFlow>(flow));
  });
  pressure_ = std::make_unique<MemoryPressureMonitor>(
      services_.context(), [this](MemoryGuard::Level level, const std::string& reason) {
        if (level == MemoryGuard::Level::normal) {
          // Back to normal follows the footprint thresholds.
          router_->checkFootprint(residentMemoryBytes());
        } else {
          router_->applyMemoryLevel(level, reason);
        }
      });
}

// stop() runs first, halting every part before any is destroyed.
TunnelEngine::~TunnelEngine() {
  stop();
  // The stack first: its flows' relays belong to the router, which goes last.
  stack_.reset();
  udp_.reset();
  pressure_.reset();
  services_.stop();
}

void TunnelEngine::start() {
  {
    std::lock_guard guard(lock_);
    // A second start() while running does nothing; the flow counter restarts at zero on each
    // start.
    if (startedAt_) return;
    startedAt_ = std::chrono::steady_clock::now();
    connections_ = 0;
    sweeping_ = true;
  }
  router_->start();
  stack_->start();
  // The timer is armed on the services thread, the one its handlers run on.
  asio::post(services_.context(), [this] { armSweep(); });
  pressure_->start();
  log_.info("TunnelEngine started (packet path up; MITM warming up)");
  DiagLog::log("eng", "started");
}

void TunnelEngine::armSweep() {
  sweepTimer_.expires_after(options_.sweepInterval);
  // Re-arms after each tick; a cancelled wait or a cleared sweeping_ ends the chain. Each tick
  // drops idle UDP sessions and lets the router check the current footprint.
  sweepTimer_.async_wait([this](const std::error_code& error) {
    if (error) return;
    {
      std::lock_guard guard(lock_);
      if (!sweeping_) return;
    }
    udp_->sweep();
    router_->checkFootprint(residentMemoryBytes());
    armSweep();
  });
}

void TunnelEngine::stop() {
  {
    std::lock_guard guard(lock_);
    if (!startedAt_) return;
    startedAt_.reset();
    // Cleared under the lock before the timer is cancelled, so a tick already running does not
    // re-arm.
    sweeping_ = false;
  }
  stack_->stop();
  udp_->stop();
  asio::post(services_.context(), [this] { sweepTimer_.cancel(); });
  pressure_->stop();
  router_->stop();
  log_.info("TunnelEngine stopped");
  DiagLog::log("eng", "stopped");
}

void TunnelEngine::handleOutbound(std::string bytes) {
  auto packet = IPv4Packet::parse(std::move(bytes));
  if (!packet) return;
  switch (packet->proto()) {
    case IPv4Packet::protocolTCP:
      // The stack parses the rest (and drops fragments and malformed segments itself).
      stack_->receive(std::move(*packet).raw());
      return;
    case IPv4Packet::protocolUDP: {
      // A fragment carries no whole datagram: reading it as one would relay or answer garbage.
      if (packet->isFragment()) return;
      const auto ports = packet->udpPorts();
      if (!ports) return;
      if (ports->destination == kQUICPort) return;
      if (ports->destination == kDNSPort) {
        // A query the fake DNS cannot answer gets no reply.
        if (auto answer = dns_.answer(*packet)) writePacket_(std::move(*answer));
        return;
      }
      udp_->handle(*packet);
      return;
    }
    default:
      return;
  }
}

void TunnelEngine::openRelay(const std::shared_ptr<TCPFlow>& flow) {
  const std::uint32_t address = flow->destinationAddress();
  const std::uint16_t port = flow->destinationPort();
  // Port 0 cannot be relayed, so the connection is reset at once.
  if (port == 0) {
    flow->abort();
    return;
  }
  const std::optional<std::string> name = dns_.name(address);
  FlowDestination destination;
  // A name is the host only for pool addresses, whose real address is unknown; an outside address
  // keeps its dotted form even when a name is known, which then shows only in displayHost.
  destination.host = (dns_.inPool(address) && name) ? *name : ipv4String(address);
  destination.port = port;
  destination.displayHost = name ? *name : ipv4String(address);
  destination.clientAddress = ipv4String(flow->sourceAddress());
  destination.isPlainHTTP = port == 80;
  destination.diagnostic = "dst=" + ipv4String(address);
  {
    std::lock_guard guard(lock_);
    // Once per relay opened; status() reports it as flowsHandled.
    ++connections_;
  }
  router_->open(flow, std::move(destination));
}

// Fields are copied under lock_ and the router and UDP proxy asked after releasing it;
// udp_->count() waits for the proxy's thread.
TunnelStatus TunnelEngine::status() {
  std::optional<std::chrono::steady_clock::time_point> startedAt;
  std::int64_t flows = 0;
  {
    std::lock_guard guard(lock_);
    startedAt = startedAt_;
    flows = connections_;
  }
  TunnelStatus status = EngineServices::status(*router_, startedAt);
  status.flowsHandled = flows;
  status.mode = "passthrough (tcp:" + std::to_string(router_->relayCount()) +
                " udp:" + std::to_string(udp_->count()) + ")";
  return status;
}

void TunnelEngine::reloadRules() { router_->reloadRules(); }

void TunnelEngine::setCaptureEnabled(bool enabled) { router_->setCaptureEnabled(enabled); }

void TunnelEngine::clearCapture() {
  if (auto sink = router_->captureSink()) sink->clear();
}

void TunnelEngine::resumeBreakpoint(
    const std::string& id, std::optional<std::vector<std::pair<std::string, std::string>>> headers,
    std::optional<std::string> bodyBase64, std::optional<std::string> method,
    std::optional<std::string> path, std::optional<int> statusCode) {
  router_->breakpoints().resolve(
      id, EngineServices::resumeAnswer(std::move(headers), std::move(bodyBase64), std::move(method),
                                       std::move(path), statusCode));
}

void TunnelEngine::dropBreakpoint(const std::string& id) {
  router_->breakpoints().resolve(id, EngineServices::dropAnswer());
}

std::uint64_t TunnelEngine::residentMemoryBytes() {
  return TunnelStatus::currentApproxMemoryBytes();
}

}  // namespace wirelark
