#include "app/shell/proxy_controller.h"

#include <atomic>
#include <exception>

#include "app/shell/user_defaults.h"
#include "ca/root_ca.h"
#include "persistence/body_files.h"
#include "persistence/capture_store.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "system/ca_trust_manager.h"

namespace wirelark {

namespace {

QStringList toStringList(const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& name : names) list << QString::fromStdString(name);
  return list;
}

QString joined(const std::vector<std::string>& names) { return toStringList(names).join(", "); }

QString noServiceMessage(uint16_t port) {
  return QStringLiteral(
             "The proxy is listening on %1, but no network service could be pointed "
             "at it.")
      .arg(port);
}

}  // namespace

// One engine start, resolved exactly once: whichever of ready, failed before ready and failed at
// once comes first wins. A failure after that is a listener failure while capturing. The engine
// calls these from its listener thread; only the flag is touched there.
struct ProxyController::Binding {
  std::atomic<bool> resolved{false};
  bool take() { return !resolved.exchange(true); }
};

ProxyController::ProxyController(const std::filesystem::path& supportDirectory, QObject* parent)
    : ProxyController(Options{.supportDirectory = supportDirectory}, parent) {}

ProxyController::ProxyController(Options options, QObject* parent)
    : QObject(parent),
      engine_(std::make_shared<ProxyEngine>(true, options.engine)),
      systemProxy_(std::make_shared<SystemProxyManager>(options.supportDirectory,
                                                        NetworkSetup(std::move(options.runner)))),
      guardian_(std::make_shared<ProxyGuard>(systemProxy_)),
      watcher_(std::make_shared<NetworkChangeWatcher>(options.watcherDebounce)) {
  statusTimer_.setInterval(options.statusInterval);
  connect(&statusTimer_, &QTimer::timeout, this, [this] { setLastStatus(engine_->status()); });
}

ProxyController::~ProxyController() {
  watcher_->stop();
  queue_.waitForDone();
}

void ProxyController::enqueue(std::function<void()> work, std::function<void()> done) {
  runInBackground(queue_.pool(), this, std::move(work), [done = std::move(done)] {
    if (done) done();
  });
}

void ProxyController::start(uint16_t port, bool useSystemProxy, std::function<void()> done) {
  if (state_.kind == State::Case::running || state_.kind == State::Case::starting) {
    if (done) done();
    return;
  }
  uint64_t generation = ++generation_;
  failureWhileApplying_.reset();
  setState(State::starting());
  setLastError(std::nullopt);
  extendTrustToNewStores();
  bindListener(port, generation,
               [this, generation, useSystemProxy, done = std::move(done)](
                   std::optional<uint16_t> boundPort, QString message) {
                 if (generation != generation_) {
                   // Overtaken by a stop, which has stopped the engine and set the state.
                   if (done) done();
                   return;
                 }
                 if (!boundPort) {
                   setState(State::failed(message));
                   setLastError(message);
                   log_.error("proxy failed to start: " + message.toStdString());
                   // No half-started engine stays behind: the next start begins from scratch.
                   enqueue([engine = engine_] { engine->stop(); }, {});
                   if (done) done();
                   return;
                 }
                 bound(generation, *boundPort, useSystemProxy, done);
               });
}

void ProxyController::extendTrustToNewStores() {
  // A Firefox profile made since the user trusted the root would refuse every leaf: it is
  // covered now, beside the start rather than in front of it (certutil is slow on a busy
  // machine, and the start does not need it). A root never trusted anywhere stays untrusted.
  runInBackground(
      this,
      [log = log_]() -> bool {
        try {
          if (!RootCA::exists()) return false;
          CATrustManager::extendToNewStores(RootCA::load().certificateDER());
        } catch (const std::exception& error) {
          log.error(std::string("could not trust the root in new certificate stores: ") +
                    error.what());
        }
        return true;
      },
      [](bool) {});
}

void ProxyController::bindListener(uint16_t port, uint64_t generation,
                                   std::function<void(std::optional<uint16_t>, QString)> resolved) {
  auto binding = std::make_shared<Binding>();
  QPointer<QObject> self(this);
  auto deliver =
      std::make_shared<std::function<void(std::optional<uint16_t>, QString)>>(std::move(resolved));
  // The callbacks are set on the worker, right before the engine starts: no listener thread of
  // an earlier run can be reading them then. The failure callback stays installed while running,
  // so a listener failure is handled before the system proxy is applied.
  queue_.pool().start([this, self, binding, deliver, port, generation, engine = engine_]() {
    engine->onListening = [self, binding, deliver](uint16_t boundPort) {
      if (!binding->take()) return;
      postToMain(self, [deliver, boundPort] { (*deliver)(boundPort, {}); });
    };
    engine->onFailure = [this, self, binding, deliver, generation](const std::exception& error) {
      QString message = QString::fromUtf8(error.what());
      if (binding->take()) {
        postToMain(self, [deliver, message] { (*deliver)(std::nullopt, message); });
      } else {
        postToMain(self, [this, generation, message] { listenerFailed(generation, message); });
      }
    };
    try {
      engine->start(port, false);
    } catch (const std::exception& error) {
      if (binding->take()) {
        QString message = QString::fromUtf8(error.what());
        postToMain(self, [deliver, message] { (*deliver)(std::nullopt, message); });
      }
    }
  });
}

void ProxyController::bound(uint64_t generation, uint16_t port, bool useSystemProxy,
                            std::function<void()> done) {
  if (!useSystemProxy) {
    enterRunning(generation, port);
    if (done) done();
    return;
  }
  runInBackground(
      queue_.pool(), this, [manager = systemProxy_, port] { return manager->apply(port); },
      [this, generation, port, done = std::move(done)](SystemProxyManager::Outcome outcome) {
        if (generation != generation_) {
          // A stop came while the tools ran; it restores what this apply recorded (it runs after
          // the apply on the same worker and finds the manager active).
          if (done) done();
          return;
        }
        setSystemProxyEnabled(!outcome.applied.empty());
        setUnconfiguredServices(toStringList(outcome.failed));
        if (outcome.applied.empty()) setLastError(noServiceMessage(port));
        watchForNewServices();
        if (failureWhileApplying_) {
          // The listener failed while the tools ran: capture never ran, and the stop restores.
          QString message = *failureWhileApplying_;
          failureWhileApplying_.reset();
          setLastError(message);
          setState(State::failed(message));
          log_.error("listener failed while capturing: " + message.toStdString());
          stop(std::move(done));
          return;
        }
        enterRunning(generation, port);
        if (done) done();
      });
}

void ProxyController::enterRunning(uint64_t generation, uint16_t port) {
  if (generation != generation_) return;
  setState(State::running(port));
  startStatusTimer();
  log_.notice("capturing on 127.0.0.1:" + std::to_string(port));
}

void ProxyController::listenerFailed(uint64_t generation, const QString& message) {
  if (generation != generation_) return;
  if (state_.kind == State::Case::starting) {
    failureWhileApplying_ = message;
    return;
  }
  if (state_.kind != State::Case::running) return;
  setLastError(message);
  setState(State::failed(message));
  log_.error("listener failed while capturing: " + message.toStdString());
  QMetaObject::invokeMethod(
      this, [this] { stop(); }, Qt::QueuedConnection);
}

void ProxyController::startStatusTimer() { statusTimer_.start(); }

void ProxyController::watchForNewServices() {
  watcher_->start([manager = systemProxy_] { manager->applyToNewServices(); });
}

void ProxyController::stop(std::function<void()> done) {
  ++generation_;
  failureWhileApplying_.reset();
  watcher_->stop();
  statusTimer_.stop();
  bool wasEnabled = systemProxyEnabled_;
  runInBackground(
      queue_.pool(), this,
      [manager = systemProxy_, engine = engine_,
       wasEnabled]() -> std::optional<SystemProxyManager::Outcome> {
        std::optional<SystemProxyManager::Outcome> outcome;
        // Also when every service failed during the apply: the manager may still have taken
        // services over (and recorded them), and only a restore hands them back.
        if (wasEnabled || manager->isActive()) outcome = manager->restore();
        engine->stop();
        return outcome;
      },
      [this, done = std::move(done)](std::optional<SystemProxyManager::Outcome> outcome) {
        if (outcome) {
          setSystemProxyEnabled(false);
          if (!outcome->failed.empty()) {
            setLastError("Could not restore: " + joined(outcome->failed));
          }
        }
        setUnconfiguredServices({});
        setState(State::stopped());
        setLastStatus(std::nullopt);
        if (done) done();
      });
}

void ProxyController::clearCapture() {
  if (state_.isRunning()) {
    engine_->clearCapture();
    return;
  }
  std::unique_ptr<CaptureStore> store;
  try {
    store = CaptureStore::open(CaptureStore::Role::reader);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> names;
  try {
    names = store->clearAll();
  } catch (const std::exception&) {
  }
  BodyFiles::remove(names, store->bodiesDirectory());
  DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
}

void ProxyController::resetSystemProxy(std::function<void()> done) {
  runInBackground(
      queue_.pool(), this, [manager = systemProxy_] { return manager->disableEverywhere(); },
      [this, done = std::move(done)](SystemProxyManager::Outcome outcome) {
        setSystemProxyEnabled(false);
        setUnconfiguredServices(toStringList(outcome.failed));
        setIsStranded(false);
        if (done) done();
      });
}

uint16_t ProxyController::storedProxyPort() {
  bool ok = false;
  qlonglong stored = userDefaults()->value("mac.proxyPort", 0).toLongLong(&ok);
  if (!ok || stored < 1 || stored > 65535) return capturePort;
  return static_cast<uint16_t>(stored);
}

void ProxyController::repairAfterUncleanExit(std::function<void()> done) {
  runInBackground(
      queue_.pool(), this, [guardian = guardian_] { return guardian->repairAtLaunch(); },
      [this, done = std::move(done)](SystemProxyManager::Outcome outcome) mutable {
        setRepairedServices(toStringList(outcome.applied));
        if (!outcome.failed.empty()) {
          setLastError("Could not restore the system proxy for: " + joined(outcome.failed));
        }
        guardian_->installSignalHandlers();
        uint16_t port = storedProxyPort();
        runInBackground(
            queue_.pool(), this,
            [manager = systemProxy_, port] { return manager->isStranded(port); },
            [this, done = std::move(done)](bool stranded) {
              setIsStranded(stranded);
              if (done) done();
            });
      });
}

void ProxyController::setState(State state) {
  if (state_ == state) return;
  state_ = std::move(state);
  emit stateChanged();
}

void ProxyController::setLastStatus(std::optional<TunnelStatus> status) {
  if (lastStatus_ == status) return;
  lastStatus_ = std::move(status);
  emit lastStatusChanged();
}

void ProxyController::setLastError(std::optional<QString> error) {
  if (lastError_ == error) return;
  lastError_ = std::move(error);
  emit lastErrorChanged();
}

void ProxyController::setSystemProxyEnabled(bool enabled) {
  if (systemProxyEnabled_ == enabled) return;
  systemProxyEnabled_ = enabled;
  emit systemProxyEnabledChanged();
}

void ProxyController::setUnconfiguredServices(QStringList services) {
  if (unconfiguredServices_ == services) return;
  unconfiguredServices_ = std::move(services);
  emit unconfiguredServicesChanged();
}

void ProxyController::setRepairedServices(QStringList services) {
  if (repairedServices_ == services) return;
  repairedServices_ = std::move(services);
  emit repairedServicesChanged();
}

void ProxyController::setIsStranded(bool stranded) {
  if (isStranded_ == stranded) return;
  isStranded_ = stranded;
  emit isStrandedChanged();
}

}  // namespace wirelark
