/*
 * Runs one asio loop on its own thread for as long as the object lives. It also builds plain
 * values that both engines share: the breakpoint answers that resume a paused message with edits
 * or drop it, and a status snapshot read from the router's memory guard and capture sink.
 */
#include "core/engine_services.h"

#include "core/capture/capture_sink.h"
#include "core/relays/relay_loop_pool.h"
#include "core/routing/flow_router.h"
#include "shared/base/base64.h"

namespace wirelark {

// The work guard is made before the thread starts, so the context does not run out of work while
// no handler is queued.
EngineServices::EngineServices(std::string threadName) : work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this, name = std::move(threadName)] { runLoop(context_, name); });
}

EngineServices::~EngineServices() { stop(); }

void EngineServices::stop() {
  // Releasing the guard would only let the loop end once its queue drains, so context_.stop() ends
  // it at once. The joinable check means that calling stop() and then the destructor joins the
  // thread only once.
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

PauseResolution EngineServices::resumeAnswer(
    std::optional<std::vector<std::pair<std::string, std::string>>> headers,
    std::optional<std::string> bodyBase64, std::optional<std::string> method,
    std::optional<std::string> path, std::optional<int> statusCode) {
  PauseResolution resolution;
  resolution.headers = std::move(headers);
  if (bodyBase64) resolution.body = base64::decode(*bodyBase64);
  resolution.method = std::move(method);
  resolution.uri = std::move(path);
  resolution.statusCode = statusCode;
  return resolution;
}

PauseResolution EngineServices::dropAnswer() {
  PauseResolution resolution;
  resolution.drop = true;
  return resolution;
}

TunnelStatus EngineServices::status(
    const FlowRouter& router, std::optional<std::chrono::steady_clock::time_point> startedAt) {
  TunnelStatus status;
  status.isActive = startedAt.has_value();
  if (startedAt) {
    // Uptime is in fractional seconds: a start 1.5 s ago gives 1.5.
    status.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *startedAt).count();
  }
  status.approxMemoryBytes = TunnelStatus::currentApproxMemoryBytes();
  const MemoryGuard::Level level = router.memoryLevel();
  status.memoryPressure = std::string(MemoryGuard::rawValue(level));
  status.bodyCapBytes = MemoryGuard::bodyCap(level);
  if (auto sink = router.captureSink()) status.captureNotSaved = sink->saveProblem();
  return status;
}

}  // namespace wirelark
