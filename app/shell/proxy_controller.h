#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/shell/background.h"
#include "core/proxy_engine.h"
#include "shared/base/command_runner.h"
#include "shared/base/log.h"
#include "shared/documents/tunnel_status.h"
#include "system/network_change_watcher.h"
#include "system/proxy_guard.h"
#include "system/system_proxy_manager.h"

namespace wirelark {

// The window's one capture controller: starts and stops the engine together with the desktop's
// proxy settings and publishes where capture stands. Lives on the main thread; every published
// field signals only when its value changes. Blocking work (the engine's start and stop, every
// gsettings run) goes to one serial worker, so it runs in the order it was asked for and the window
// never waits for it.
class ProxyController : public QObject {
  Q_OBJECT

 public:
  struct State {
    enum class Case { running, failed, stopped, starting };
    Case kind = Case::stopped;
    uint16_t port = 0;  // running
    QString message;    // failed

    static State running(uint16_t port) { return {Case::running, port, {}}; }
    static State failed(QString message) { return {Case::failed, 0, std::move(message)}; }
    static State stopped() { return {Case::stopped, 0, {}}; }
    static State starting() { return {Case::starting, 0, {}}; }
    bool isRunning() const { return kind == Case::running; }
    bool operator==(const State&) const = default;
  };

  struct Options {
    // Where "proxy-backup.json" lives.
    std::filesystem::path supportDirectory;
    // Runs gsettings; the seam tests use to make the desktop's tools fail.
    std::unique_ptr<CommandRunner> runner = std::make_unique<ProcessRunner>();
    std::chrono::milliseconds statusInterval{2000};
    std::chrono::milliseconds watcherDebounce{750};
    ProxyEngine::Options engine{};
  };

  static constexpr uint16_t capturePort = 9191;

  explicit ProxyController(const std::filesystem::path& supportDirectory,
                           QObject* parent = nullptr);
  explicit ProxyController(Options options, QObject* parent = nullptr);
  ~ProxyController() override;

  const State& state() const { return state_; }
  const std::optional<TunnelStatus>& lastStatus() const { return lastStatus_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  bool systemProxyEnabled() const { return systemProxyEnabled_; }
  const QStringList& unconfiguredServices() const { return unconfiguredServices_; }
  const QStringList& repairedServices() const { return repairedServices_; }
  bool isStranded() const { return isStranded_; }
  bool hasStatusTimer() const { return statusTimer_.isActive(); }

  ProxyEngine& engine() { return *engine_; }
  const std::shared_ptr<ProxyEngine>& sharedEngine() const { return engine_; }
  const std::shared_ptr<SystemProxyManager>& systemProxy() const { return systemProxy_; }
  const std::shared_ptr<ProxyGuard>& guardian() const { return guardian_; }

  // Each operation returns at once; `done`, when given, runs on the main thread once the operation
  // has finished (also when it changed nothing).
  void start(uint16_t port, bool useSystemProxy, std::function<void()> done = {});
  void stop(std::function<void()> done = {});
  void clearCapture();
  void resetSystemProxy(std::function<void()> done = {});
  void repairAfterUncleanExit(std::function<void()> done = {});

  // The port the launch repair's stranded test looks at: "mac.proxyPort" when it is 1…65535,
  // else 9191.
  static uint16_t storedProxyPort();

  // Runs `work` on the controller's serial worker, after everything queued before it; the quit
  // path uses it so its restore and engine stop wait for a running apply or stop.
  void enqueue(std::function<void()> work, std::function<void()> done);

 signals:
  void stateChanged();
  void lastStatusChanged();
  void lastErrorChanged();
  void systemProxyEnabledChanged();
  void unconfiguredServicesChanged();
  void repairedServicesChanged();
  void isStrandedChanged();

 private:
  struct Binding;

  void bindListener(uint16_t port, uint64_t generation,
                    std::function<void(std::optional<uint16_t>, QString)> resolved);
  void bound(uint64_t generation, uint16_t port, bool useSystemProxy, std::function<void()> done);
  void enterRunning(uint64_t generation, uint16_t port);
  void listenerFailed(uint64_t generation, const QString& message);
  void startStatusTimer();
  void extendTrustToNewStores();
  void watchForNewServices();

  void setState(State state);
  void setLastStatus(std::optional<TunnelStatus> status);
  void setLastError(std::optional<QString> error);
  void setSystemProxyEnabled(bool enabled);
  void setUnconfiguredServices(QStringList services);
  void setRepairedServices(QStringList services);
  void setIsStranded(bool stranded);

  Log log_{Log::desktopSubsystem, "ProxyController"};
  State state_ = State::stopped();
  std::optional<TunnelStatus> lastStatus_;
  std::optional<QString> lastError_;
  bool systemProxyEnabled_ = false;
  QStringList unconfiguredServices_;
  QStringList repairedServices_;
  bool isStranded_ = false;

  std::shared_ptr<ProxyEngine> engine_;
  std::shared_ptr<SystemProxyManager> systemProxy_;
  std::shared_ptr<ProxyGuard> guardian_;
  std::shared_ptr<NetworkChangeWatcher> watcher_;
  QTimer statusTimer_;

  // Bumped by every start and every stop: a start whose generation is no longer current was
  // overtaken by a stop and must not apply the proxy, start the watcher or the timer, or run.
  uint64_t generation_ = 0;
  // A listener failure that arrived while the start was still applying the system proxy.
  std::optional<QString> failureWhileApplying_;
  // Declared last: destroyed first, so queued work ends before what it uses.
  WorkQueue queue_;
};

}  // namespace wirelark
