#include "core/proxy_engine.h"

#include <malloc.h>

#include <mutex>

#include "core/attribution/client_process_resolver.h"
#include "core/capture/capture_sink.h"
#include "core/memory/memory_pressure_monitor.h"
#include "shared/base/diag_log.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

const Log& engineLog() {
  static const Log log(Log::engineSubsystem, "ProxyEngine");
  return log;
}

// The relays read into a loop's scratch buffer and hand each chunk on as a string of up to 64 KiB
// that is freed once sent. With glibc's default 128 KiB trim threshold, two such frees at the top
// of a loop thread's arena give the memory back (madvise and a TLB flush) and the next chunk
// faults it in again, page by page: perf showed that costing about 40% of bulk throughput. The
// thresholds are fixed instead, so freed chunks stay mapped for reuse; what an arena keeps unused
// is bounded by the trim threshold, and the relays bound what is in flight. A message held whole
// for a rule (up to 4 MiB, copied a few times by the transform) stays below the mapping threshold
// too: mapped and unmapped per copy, held 1 MiB answers went at 20 a second.
void keepRelayChunksMapped() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  });
#endif
}

}  // namespace

ProxyEngine::ProxyEngine(bool refusesOwnProcess) : ProxyEngine(refusesOwnProcess, Options{}) {}

ProxyEngine::ProxyEngine(bool refusesOwnProcess, Options options)
    : loops_(std::make_unique<RelayLoopPool>(options.router.loopThreads)),
      router_(std::make_shared<FlowRouter>(true, refusesOwnProcess, options.router, loops_.get())),
      resolver_(std::make_shared<ClientProcessResolver>(options.resolver)),
      server_(std::make_unique<ProxyServer>(router_, resolver_, options.server)) {
  keepRelayChunksMapped();
  server_->onReady = [this](std::uint16_t port) {
    {
      std::lock_guard guard(lock_);
      boundPort_ = port;
    }
    if (onListening) onListening(port);
  };
  server_->onFailure = [this](const std::exception& error) {
    if (onFailure) onFailure(error);
  };
}

ProxyEngine::~ProxyEngine() {
  stop();
  server_.reset();
  services_.stop();
  router_.reset();
  // Joins the loops; handlers still queued there are destroyed here, on this thread.
  loops_.reset();
}

void ProxyEngine::start(std::uint16_t port, bool allowRemoteClients) {
  {
    std::lock_guard guard(lock_);
    startedAt_ = std::chrono::steady_clock::now();
  }
  pressure_ = std::make_unique<MemoryPressureMonitor>(
      services_.context(), [weak = std::weak_ptr<FlowRouter>(router_)](MemoryGuard::Level level,
                                                                       const std::string& reason) {
        if (auto router = weak.lock()) router->applyMemoryLevel(level, reason);
      });
  // The capture sink bounds its own backlog: it drops what the retention deletes anyway and
  // sheds bodies itself as a last resort, saying so in the rows. Its level is only noted here;
  // the body cap follows the kernel's memory pressure alone.
  router_->onCaptureBacklog = [](MemoryGuard::Level level) {
    DiagLog::log("mem", "capture backlog " + std::string(MemoryGuard::rawValue(level)));
  };
  router_->start();
  server_->firstPort = port;
  server_->allowRemoteClients = allowRemoteClients;
  try {
    server_->bind(port, allowRemoteClients);
  } catch (...) {
    router_->stop();
    pressure_.reset();
    std::lock_guard guard(lock_);
    startedAt_.reset();
    throw;
  }
  pressure_->start();
  engineLog().info("ProxyEngine started");
  DiagLog::log("eng", "proxy engine started");
}

void ProxyEngine::stop() {
  server_->stop();
  if (pressure_) pressure_->stop();
  {
    std::lock_guard guard(lock_);
    startedAt_.reset();
    boundPort_.reset();
  }
  router_->stop();
  // The sink that reported its backlog to the monitor is gone with the router's stop.
  pressure_.reset();
  engineLog().info("ProxyEngine stopped");
  DiagLog::log("eng", "proxy engine stopped");
}

TunnelStatus ProxyEngine::status() const {
  std::optional<std::chrono::steady_clock::time_point> startedAt;
  std::optional<std::uint16_t> port;
  {
    std::lock_guard guard(lock_);
    startedAt = startedAt_;
    port = boundPort_;
  }
  TunnelStatus status = EngineServices::status(*router_, startedAt);
  auto relays = static_cast<std::int64_t>(router_->relayCount());
  status.flowsHandled = relays;
  status.mode = "proxy 127.0.0.1:" + (port ? std::to_string(*port) : std::string("-")) +
                " (tcp:" + std::to_string(relays) + ")";
  return status;
}

std::optional<std::uint16_t> ProxyEngine::listeningPort() const {
  std::lock_guard guard(lock_);
  return boundPort_;
}

bool ProxyEngine::isCaptureReady() const { return router_->captureSink() != nullptr; }

bool ProxyEngine::isInterceptionReady() const { return router_->isInterceptionReady(); }

void ProxyEngine::setCaptureEnabled(bool enabled) { router_->setCaptureEnabled(enabled); }

void ProxyEngine::clearCapture() {
  if (auto sink = router_->captureSink()) sink->clear();
}

void ProxyEngine::resumeBreakpoint(
    const std::string& id, std::optional<std::vector<std::pair<std::string, std::string>>> headers,
    std::optional<std::string> bodyBase64, std::optional<std::string> method,
    std::optional<std::string> path, std::optional<int> statusCode) {
  router_->breakpoints().resolve(
      id, EngineServices::resumeAnswer(std::move(headers), std::move(bodyBase64), std::move(method),
                                       std::move(path), statusCode));
}

void ProxyEngine::dropBreakpoint(const std::string& id) {
  router_->breakpoints().resolve(id, EngineServices::dropAnswer());
}

void ProxyEngine::reloadRules() { router_->reloadRules(); }

void ProxyEngine::forgetPinned(const std::optional<std::string>& host) {
  router_->forgetPinned(host);
}

void ProxyEngine::allowOwnRequest(const std::string& host) { router_->allowOwnRequest(host); }

}  // namespace wirelark
