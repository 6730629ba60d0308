/*
 * Tracks the three-step setup assistant (certificate, capture, first request) by watching the
 * proxy controller, the traffic store and a background trust check. Each watched change goes
 * through observedChanged, which recomputes the current step, logs a step the first time it is
 * reported, and emits change signals. appear must run when the sheet shows; until then step
 * changes are not logged and new traffic cannot close the sheet. The first transaction captured
 * after appearing starts a single-shot timer that ends in finish, which records completion in user
 * defaults.
 */
#include "app/onboarding/setup_assistant.h"

#include "app/onboarding/telemetry.h"
#include "app/shell/background.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_store.h"
#include "ca/root_ca.h"
#include "system/ca_trust_manager.h"

namespace wirelark {

namespace {

constexpr auto completedKey = "mac.setupCompleted";

}  // namespace

std::optional<SetupAssistant::Step> SetupAssistant::stepFromRaw(int raw) {
  // Only raw values 1 through 3 are cast to a Step; anything else, including 0, names no step.
  if (raw < 1 || raw > 3) return std::nullopt;
  return static_cast<Step>(raw);
}

AnalyticsEvent::OnboardingStep SetupAssistant::reported(Step step) {
  // Every step other than certificate, including firstRequest, is reported as capture.
  return step == Step::certificate ? AnalyticsEvent::OnboardingStep::certificate
                                   : AnalyticsEvent::OnboardingStep::capture;
}

SetupAssistant::SetupAssistant(ProxyController& controller, const TrafficStore& store,
                               Options options, QObject* parent)
    : QObject(parent), controller_(controller), store_(store), options_(options) {
  // Baselines taken at construction so the first observedChanged reports only a real step change;
  // appear takes them again.
  lastCurrent_ = current();
  hadTransactions_ = hasTransactions();
  closeTimer_.setSingleShot(true);
  closeTimer_.setInterval(options_.closeDelay);
  connect(&closeTimer_, &QTimer::timeout, this, &SetupAssistant::finish);
  connect(&controller_, &ProxyController::stateChanged, this, &SetupAssistant::observedChanged);
  connect(&controller_, &ProxyController::systemProxyEnabledChanged, this,
          &SetupAssistant::observedChanged);
  connect(&controller_, &ProxyController::unconfiguredServicesChanged, this,
          &SetupAssistant::observedChanged);
  connect(&store_, &TrafficStore::transactionsChanged, this, [this] {
    bool has = hasTransactions();
    // Only the list going from empty to not empty after the sheet appeared closes it; what was
    // there when it opened does not.
    if (appeared_ && !awaitingFirstRead_ && has && !hadTransactions_ && !closeTimer_.isActive()) {
      closeTimer_.start();
    }
    hadTransactions_ = has;
    observedChanged();
  });
  connect(&store_, &TrafficStore::reloaded, this, [this] { awaitingFirstRead_ = false; });
  connect(this, &SetupAssistant::trustChanged, this, &SetupAssistant::observedChanged);
}

bool SetupAssistant::hasTransactions() const { return !store_.transactions().empty(); }

bool SetupAssistant::captureDone() const {
  return controller_.state().isRunning() && controller_.systemProxyEnabled();
}

SetupAssistant::Step SetupAssistant::current() const {
  // Example: the certificate is trusted but the proxy is stopped, so this test fails and, with
  // capture not done, the step is capture; a running proxy also skips the certificate step even
  // while trust is unknown.
  if (trust_ != TrustCheck::State::trusted && !controller_.state().isRunning()) {
    return Step::certificate;
  }
  return captureDone() ? Step::firstRequest : Step::capture;
}

bool SetupAssistant::isDone(Step step) const {
  switch (step) {
    case Step::certificate:
      return trust_ == TrustCheck::State::trusted;
    case Step::capture:
      return captureDone();
    case Step::firstRequest:
      return hasTransactions();
  }
  return false;
}

void SetupAssistant::appear() {
  if (appeared_) return;
  appeared_ = true;
  hadTransactions_ = hasTransactions();
  // With a backing store that has applied no reload yet, transactions appearing before the first
  // reload are treated as loaded history rather than new capture and do not start the close timer.
  awaitingFirstRead_ = store_.hasStore() && store_.reloadsApplied() == 0;
  lastCurrent_ = current();
  log(AnalyticsEvent::OnboardingStep::welcome);
  refreshTrust();
}

void SetupAssistant::refreshTrust() {
  runInBackground(
      this, [] { return TrustCheck::check(); },
      [this](TrustCheck::Report report) {
        setTrust(report);
        Telemetry::record(report.state);
      });
}

void SetupAssistant::installCertificate() {
  if (busy_) return;
  setBusy(true);
  setProblem(std::nullopt);
  // certutil and the key generation run on a worker; there is no authorization prompt to wait
  // for on this desktop, so the window never blocks.
  runInBackground(
      this,
      []() -> std::optional<QString> {
        try {
          RootCA root = RootCA::loadOrCreate();
          CATrustManager::install(root.certificateDER());
          return std::nullopt;
        } catch (const CATrustManager::Failure& failure) {
          if (failure.kind() == CATrustManager::Failure::Kind::cancelledByUser) {
            // A cancellation becomes the fixed cancelled text instead of the manager's
            // description.
            return QString(cancelledText);
          }
          return QString::fromStdString(failure.errorDescription());
        } catch (const std::exception& error) {
          return QString::fromUtf8(error.what());
        }
      },
      [this](std::optional<QString> problem) {
        if (problem) setProblem(problem);
        // Trust is checked again whether or not installation failed, and busy stays set until that
        // check has reported.
        runInBackground(
            this, [] { return TrustCheck::check(); },
            [this](TrustCheck::Report report) {
              setTrust(report);
              Telemetry::record(report.state);
              setBusy(false);
            });
      });
}

void SetupAssistant::start() { controller_.start(capturePort, true); }

void SetupAssistant::restart() {
  // The controller is the application's and outlives this model; the restart runs to its end
  // even when the sheet has closed.
  ProxyController* controller = &controller_;
  controller_.stop([controller] { controller->start(capturePort, true); });
}

void SetupAssistant::finish() {
  // Stopped because finish can also be called directly while the close timer is still pending.
  closeTimer_.stop();
  // With traffic present the final step is done; otherwise the step in progress is reported.
  log(hasTransactions() ? AnalyticsEvent::OnboardingStep::done : reported(current()));
  auto defaults = userDefaults();
  defaults->setValue(completedKey, true);
  // Written through at once so that OnboardingSheets::setupCompleted sees the flag on its next
  // read.
  defaults->sync();
  finished_ = true;
  emit finishRequested();
}

void SetupAssistant::log(AnalyticsEvent::OnboardingStep step) {
  // Each step is sent at most once for the life of this object; a repeated step is dropped.
  if (!loggedSteps_.insert(step).second) return;
  Telemetry::log(AnalyticsEvent::onboardingStepViewed(step));
}

void SetupAssistant::observedChanged() {
  Step now = current();
  if (now != lastCurrent_) {
    lastCurrent_ = now;
    // Before appear the step is tracked and currentChanged still fires, but nothing is logged.
    if (appeared_) log(reported(now));
    emit currentChanged();
  }
  emit changed();
}

void SetupAssistant::setTrust(const TrustCheck::Report& report) {
  bool detailChanged = untrustedStores_ != report.untrustedStores || installed_ != report.installed;
  untrustedStores_ = report.untrustedStores;
  installed_ = report.installed;
  // A new untrusted-store list or installed flag with an unchanged state would be swallowed by the
  // state overload's early return, so trustChanged is emitted here directly.
  if (detailChanged && trust_ == report.state) {
    emit trustChanged();
    return;
  }
  setTrust(report.state);
}

void SetupAssistant::setTrust(TrustCheck::State trust) {
  if (trust_ == trust) return;
  trust_ = trust;
  // trustChanged is connected to observedChanged, so a new trust state also recomputes the current
  // step.
  emit trustChanged();
}

void SetupAssistant::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
  emit changed();
}

void SetupAssistant::setProblem(std::optional<QString> problem) {
  if (problem_ == problem) return;
  problem_ = std::move(problem);
  emit problemChanged();
  emit changed();
}

}  // namespace wirelark
