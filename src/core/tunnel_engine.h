#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_services.h"
#include "core/routing/flow_router.h"
#include "core/tunnel/fake_dns.h"
#include "core/tunnel/udp_proxy.h"
#include "netstack/lwip_stack.h"
#include "shared/base/log.h"
#include "shared/documents/tunnel_status.h"

namespace wirelark {

class MemoryPressureMonitor;
class TCPFlow;

// The packet-level front end of the engine. A tunnel host hands it every IPv4 packet an
// application wrote into the tunnel and writes back every packet it emits. TCP goes into the
// user-space stack, whose connections become flows of the engine's own router (rules,
// interception, capture, as for the listener's connections); DNS is answered by the fake DNS;
// UDP to port 443 is dropped (clients fall back from QUIC to TCP, where we see them); other UDP is
// relayed; everything else is dropped without a reply.
//
// Every operation may be called from any thread and never throws. `writePacket` is called from
// the caller of handleOutbound (DNS answers), the stack's queue and the UDP relay's thread, so it
// must be safe from any thread.
class TunnelEngine {
 public:
  struct Options {
    FakeDNS::Options dns;
    UDPProxy::Options udp;
    netstack::LwIPStack::Options stack;
    FlowRouter::Options router;
    // The sweep: idle UDP sessions and the memory footprint.
    std::chrono::milliseconds sweepInterval{5000};
  };

  using WritePacket = std::function<void(std::string packet)>;

  explicit TunnelEngine(WritePacket writePacket);
  TunnelEngine(WritePacket writePacket, Options options);
  ~TunnelEngine();
  TunnelEngine(const TunnelEngine&) = delete;
  TunnelEngine& operator=(const TunnelEngine&) = delete;

  void start();
  void stop();
  void handleOutbound(std::string packet);
  TunnelStatus status();
  void reloadRules();
  void setCaptureEnabled(bool enabled);
  void clearCapture();
  void resumeBreakpoint(const std::string& id,
                        std::optional<std::vector<std::pair<std::string, std::string>>> headers,
                        std::optional<std::string> bodyBase64, std::optional<std::string> method,
                        std::optional<std::string> path, std::optional<int> statusCode);
  void dropBreakpoint(const std::string& id);

  // The process's memory footprint (resident set, from /proc/self/status); 0 when unreadable.
  static std::uint64_t residentMemoryBytes();

  FlowRouter& router() { return *router_; }
  FakeDNS& dns() { return dns_; }

 private:
  void openRelay(const std::shared_ptr<TCPFlow>& flow);
  void armSweep();

  WritePacket writePacket_;
  Options options_;
  Log log_{Log::engineSubsystem, "TunnelEngine"};
  FakeDNS dns_;
  std::shared_ptr<FlowRouter> router_;
  std::unique_ptr<UDPProxy> udp_;
  std::unique_ptr<netstack::LwIPStack> stack_;

  // The sweep's thread: the 5-second timer and the memory-pressure watch.
  EngineServices services_{"proxy.sweep"};
  asio::steady_timer sweepTimer_;
  std::unique_ptr<MemoryPressureMonitor> pressure_;

  std::mutex lock_;  // guards the three below; never held while another lock is taken
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::int64_t connections_ = 0;
  bool sweeping_ = false;
};

}  // namespace wirelark
