#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/base/log.h"
#include "system/system_proxy_manager.h"

namespace wirelark {

// Makes sure the desktop is not left pointing at a proxy that is gone: repairs what an unclean
// exit left behind at launch, and on SIGTERM, SIGINT or SIGHUP restores the system proxy and ends
// the process with 128 + the signal number. All real work is the manager's.
class ProxyGuard {
 public:
  static constexpr std::array<int, 3> handledSignals = {SIGTERM, SIGINT, SIGHUP};

  explicit ProxyGuard(std::shared_ptr<SystemProxyManager> systemProxy);
  ~ProxyGuard();
  ProxyGuard(const ProxyGuard&) = delete;
  ProxyGuard& operator=(const ProxyGuard&) = delete;

  // Runs the manager's crash repair when a backup file was left behind; otherwise runs nothing.
  SystemProxyManager::Outcome repairAtLaunch();
  // The manager's restore, synchronously.
  SystemProxyManager::Outcome restoreNow();
  // The first call installs the handlers (and ignores SIGPIPE process-wide); later calls do
  // nothing. From then on the three signals no longer end the process by their default action.
  void installSignalHandlers();
  bool handlersInstalled() const;

 private:
  [[noreturn]] void handle(int signalNumber);

  Log log_{Log::desktopSubsystem, "ProxyGuard"};
  std::shared_ptr<SystemProxyManager> systemProxy_;
  mutable std::mutex lock_;
  std::unique_ptr<asio::io_context> context_;
  std::unique_ptr<asio::signal_set> signalSources_;
  std::thread thread_;
};

}  // namespace wirelark
