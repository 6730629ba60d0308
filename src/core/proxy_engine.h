// The engine's facade (src/core/ itself): the listener's engine here, the packet tunnel's engine
// and the services both share beside it. Everything else of the engine lives in the rooms below.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attribution/client_process_resolver.h"
#include "core/engine_services.h"
#include "core/front/proxy_server.h"
#include "core/routing/flow_router.h"
#include "shared/documents/tunnel_status.h"

namespace wirelark {

class MemoryPressureMonitor;

// The one object through which the window (or the engine runner) drives the loopback proxy: owns
// the flow router, the listener, the client resolver and the services thread with the memory
// pressure monitor; starts and stops them in a fixed order, reports status and forwards commands.
// It holds no traffic logic of its own.
class ProxyEngine {
 public:
  static constexpr std::uint16_t defaultPort = 9191;

  struct Options {
    FlowRouter::Options router;
    ProxyServer::Options server;
    ClientProcessResolver::Options resolver;
  };

  explicit ProxyEngine(bool refusesOwnProcess = true);
  ProxyEngine(bool refusesOwnProcess, Options options);
  ~ProxyEngine();
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  // Set before start(); run on the listener's thread.
  std::function<void(std::uint16_t port)> onListening;
  std::function<void(const std::exception& error)> onFailure;

  // Returns once the listener is started; readiness and failures arrive through the callbacks.
  // Throws (after undoing the router's start) when no listener can be created.
  void start(std::uint16_t port, bool allowRemoteClients);
  // Listener, pressure monitor, router: relays get the router's grace, the capture session ends.
  void stop();

  TunnelStatus status() const;
  std::optional<std::uint16_t> listeningPort() const;
  bool isCaptureReady() const;
  bool isInterceptionReady() const;
  void setCaptureEnabled(bool enabled);
  void clearCapture();
  void reloadRules();
  // The window's answers to a paused message: resume it with the edits given (an undecodable
  // body counts as absent; `path` is the new request target), or drop it.
  void resumeBreakpoint(const std::string& id,
                        std::optional<std::vector<std::pair<std::string, std::string>>> headers,
                        std::optional<std::string> bodyBase64, std::optional<std::string> method,
                        std::optional<std::string> path, std::optional<int> statusCode);
  void dropBreakpoint(const std::string& id);
  void forgetPinned(const std::optional<std::string>& host);
  void allowOwnRequest(const std::string& host);

  FlowRouter& router() { return *router_; }

 private:
  // Declared first, destroyed last and on the owner's thread: whatever still runs on the loops
  // (a connection finishing, a relay's completion) ends before anything it points to.
  std::unique_ptr<RelayLoopPool> loops_;
  std::shared_ptr<FlowRouter> router_;
  std::shared_ptr<ClientProcessResolver> resolver_;
  std::unique_ptr<ProxyServer> server_;

  EngineServices services_{"wl-services"};
  std::unique_ptr<MemoryPressureMonitor> pressure_;

  mutable std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::optional<std::uint16_t> boundPort_;
};

}  // namespace wirelark
