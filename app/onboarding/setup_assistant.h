#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/onboarding/analytics_event.h"
#include "ca/trust_check.h"

namespace wirelark {

class ProxyController;
class TrafficStore;

// The first-run assistant's model: three steps (trust the root, capture with the desktop's proxy
// pointed at the listener, see the first request), derived from the capture controller, the last
// trust check and the window's traffic model, never stored. Main thread; trust checks and the
// certificate install run on workers and land here. One model per presentation of the sheet.
class SetupAssistant : public QObject {
  Q_OBJECT

 public:
  enum class Step { certificate = 1, capture = 2, firstRequest = 3 };
  static constexpr std::array<Step, 3> allSteps{Step::certificate, Step::capture,
                                                Step::firstRequest};
  // 1, 2 and 3 name the steps; anything else names none.
  static std::optional<Step> stepFromRaw(int raw);
  static AnalyticsEvent::OnboardingStep reported(Step step);

  struct Options {
    // From the first captured exchange to the sheet closing by itself.
    std::chrono::milliseconds closeDelay{900};
  };

  static constexpr uint16_t capturePort = 9191;
  static constexpr auto cancelledText =
      "Authorization was cancelled, so the certificate is not trusted yet.";

  SetupAssistant(ProxyController& controller, const TrafficStore& store, Options options,
                 QObject* parent = nullptr);
  SetupAssistant(ProxyController& controller, const TrafficStore& store, QObject* parent = nullptr)
      : SetupAssistant(controller, store, Options{}, parent) {}

  TrustCheck::State trust() const { return trust_; }
  // Some certificate store holds the root: untrusted then means refused, not "not installed yet".
  bool installed() const { return installed_; }
  // The browser certificate stores that do not trust the root (empty unless untrusted).
  const std::vector<std::string>& untrustedStores() const { return untrustedStores_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& problem() const { return problem_; }
  bool captureDone() const;
  Step current() const;
  bool isDone(Step step) const;
  bool isActive(Step step) const { return current() == step && !isDone(step); }
  bool hasTransactions() const;
  bool finished() const { return finished_; }

  // The sheet is on screen: reports welcome and checks trust once. Later changes of the step are
  // reported, and the first exchange to arrive closes the sheet shortly after.
  void appear();
  void refreshTrust();
  void installCertificate();
  void start();
  void restart();
  // Reports where the user got to, records "mac.setupCompleted" and asks the sheet to close.
  void finish();

 signals:
  void trustChanged();
  void busyChanged();
  void problemChanged();
  // Any observed value changed: the controller, the traffic list or the trust state. Views redraw.
  void changed();
  void currentChanged();
  void finishRequested();

 private:
  void log(AnalyticsEvent::OnboardingStep step);
  void observedChanged();
  void setTrust(TrustCheck::State trust);
  void setTrust(const TrustCheck::Report& report);
  void setBusy(bool busy);
  void setProblem(std::optional<QString> problem);

  ProxyController& controller_;
  const TrafficStore& store_;
  Options options_;
  TrustCheck::State trust_ = TrustCheck::State::noCA;
  bool installed_ = false;
  std::vector<std::string> untrustedStores_;
  bool busy_ = false;
  std::optional<QString> problem_;
  std::set<AnalyticsEvent::OnboardingStep> loggedSteps_;
  bool appeared_ = false;
  bool hadTransactions_ = false;
  // The window's list was still being read for the first time when the sheet appeared: what that
  // read brings is what the list held at appearance, not a new exchange.
  bool awaitingFirstRead_ = false;
  bool finished_ = false;
  Step lastCurrent_ = Step::certificate;
  QTimer closeTimer_;
};

}  // namespace wirelark
