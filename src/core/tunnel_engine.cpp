#include "core/tunnel_engine.h"

#include <pthread.h>

#include <asio/post.hpp>

#include "core/capture_sink.h"
#include "core/memory_pressure_monitor.h"
#include "core/pause_resolution.h"
#include "core/tcp_flow.h"
#include "shared/base/base64.h"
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
      sweepWork_(sweepLoop_.get_executor()),
      sweepTimer_(sweepLoop_) {
  udp_ = std::make_unique<UDPProxy>(
      writePacket_,
      [this](std::uint32_t address) -> std::optional<std::string> {
        if (!dns_.inPool(address)) return std::nullopt;
        return dns_.name(address);
      },
      options_.udp);
  stack_ = std::make_unique<netstack::LwIPStack>(writePacket_, options_.stack);
  stack_->setFlowFactory([queue = stack_->queue()](netstack::clwip_tcp_conn* conn)
                             -> std::shared_ptr<netstack::LwIPStack::Flow> {
    return std::make_shared<TCPFlow>(conn, queue);
  });
  stack_->setOnAccept([this](std::shared_ptr<netstack::LwIPStack::Flow> flow) {
    openRelay(std::static_pointer_cast<TCPFlow>(flow));
  });
  pressure_ = std::make_unique<MemoryPressureMonitor>(
      sweepLoop_, [this](MemoryGuard::Level level, const std::string& reason) {
        if (level == MemoryGuard::Level::normal) {
          // Back to normal follows the footprint thresholds.
          router_->checkFootprint(residentMemoryBytes());
        } else {
          router_->applyMemoryLevel(level, reason);
        }
      });
  sweepThread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "proxy.sweep");
    while (!sweepLoop_.stopped()) {
      try {
        sweepLoop_.run();
      } catch (const std::exception& error) {
        log_.error(std::string("sweep handler threw: ") + error.what());
      }
    }
  });
}

TunnelEngine::~TunnelEngine() {
  stop();
  // The stack first: its flows' relays belong to the router, which goes last.
  stack_.reset();
  udp_.reset();
  pressure_.reset();
  sweepWork_.reset();
  sweepLoop_.stop();
  if (sweepThread_.joinable()) sweepThread_.join();
}

void TunnelEngine::start() {
  {
    std::lock_guard guard(lock_);
    if (startedAt_) return;
    startedAt_ = std::chrono::steady_clock::now();
    connections_ = 0;
    sweeping_ = true;
  }
  router_->start();
  stack_->start();
  asio::post(sweepLoop_, [this] { armSweep(); });
  pressure_->start();
  log_.info("TunnelEngine started (packet path up; MITM warming up)");
  DiagLog::log("eng", "started");
}

void TunnelEngine::armSweep() {
  sweepTimer_.expires_after(options_.sweepInterval);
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
    sweeping_ = false;
  }
  stack_->stop();
  udp_->stop();
  asio::post(sweepLoop_, [this] { sweepTimer_.cancel(); });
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
  if (port == 0) {
    flow->abort();
    return;
  }
  const std::optional<std::string> name = dns_.name(address);
  FlowDestination destination;
  destination.host = (dns_.inPool(address) && name) ? *name : ipv4String(address);
  destination.port = port;
  destination.displayHost = name ? *name : ipv4String(address);
  destination.clientAddress = ipv4String(flow->sourceAddress());
  destination.isPlainHTTP = port == 80;
  destination.diagnostic = "dst=" + ipv4String(address);
  {
    std::lock_guard guard(lock_);
    ++connections_;
  }
  router_->open(flow, std::move(destination));
}

TunnelStatus TunnelEngine::status() {
  bool active = false;
  double uptime = 0;
  std::int64_t flows = 0;
  {
    std::lock_guard guard(lock_);
    active = startedAt_.has_value();
    if (startedAt_) {
      uptime =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - *startedAt_).count();
    }
    flows = connections_;
  }
  const std::size_t relays = router_->relayCount();
  const MemoryGuard::Level level = router_->memoryLevel();
  TunnelStatus status;
  status.isActive = active;
  status.uptimeSeconds = uptime;
  status.flowsHandled = flows;
  status.approxMemoryBytes = residentMemoryBytes();
  status.mode =
      "passthrough (tcp:" + std::to_string(relays) + " udp:" + std::to_string(udp_->count()) + ")";
  status.memoryPressure = std::string(MemoryGuard::rawValue(level));
  status.bodyCapBytes = MemoryGuard::bodyCap(level);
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
  PauseResolution resolution;
  resolution.headers = std::move(headers);
  if (bodyBase64) resolution.body = base64::decode(*bodyBase64);
  resolution.method = std::move(method);
  resolution.uri = std::move(path);
  resolution.statusCode = statusCode;
  router_->breakpoints().resolve(id, std::move(resolution));
}

void TunnelEngine::dropBreakpoint(const std::string& id) {
  PauseResolution resolution;
  resolution.drop = true;
  router_->breakpoints().resolve(id, std::move(resolution));
}

std::uint64_t TunnelEngine::residentMemoryBytes() {
  return TunnelStatus::currentApproxMemoryBytes();
}

}  // namespace wirelark
