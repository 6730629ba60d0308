#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tap/pause_resolution.h"
#include "shared/documents/tunnel_status.h"

namespace wirelark {

class FlowRouter;

// What the two front ends of the engine (the listener's ProxyEngine and the packet path's
// TunnelEngine) share around their router: the services thread that runs the memory-pressure
// watch and the engine's own timers, the window's breakpoint answers, and the status fields that
// come from the router and the process.
class EngineServices {
 public:
  // Starts the thread (named `threadName`, at most 15 bytes shown); it runs until destruction.
  explicit EngineServices(std::string threadName);
  // Stops the loop and joins the thread (also on destruction); handlers still queued are dropped
  // with the context. Objects that hold the context (timers) may be destroyed after this.
  void stop();
  ~EngineServices();
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  asio::io_context& context() { return context_; }

  // The window's answer that resumes a paused message with its edits (an undecodable body counts
  // as absent; `path` is the new request target), and the one that drops it.
  static PauseResolution resumeAnswer(
      std::optional<std::vector<std::pair<std::string, std::string>>> headers,
      std::optional<std::string> bodyBase64, std::optional<std::string> method,
      std::optional<std::string> path, std::optional<int> statusCode);
  static PauseResolution dropAnswer();

  // The status both engines report: running since `startedAt` (absent: stopped), the router's
  // memory level and body cap, the process's footprint; the caller adds its flows and mode.
  static TunnelStatus status(const FlowRouter& router,
                             std::optional<std::chrono::steady_clock::time_point> startedAt);

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace wirelark
