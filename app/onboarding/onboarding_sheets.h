// Room onboarding/: first runs and reports. Consent, the setup assistant, the self-test,
// telemetry and update checks.
#pragma once

#include <QObject>
#include <QPointer>

#include "app/onboarding/setup_assistant.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry_consent_sheet.h"

namespace wirelark {

class ProxyController;
class RootSplitView;
class TelemetryConsent;

// Presents the first-run sheets over the main window: the consent question while the current
// policy is unanswered, then the setup assistant while "mac.setupCompleted" is false. Every
// appearance of the window offers the assistant again until it has been completed; answering the
// consent while the window is open brings it at once.
class OnboardingSheets : public QObject {
  Q_OBJECT

 public:
  OnboardingSheets(RootSplitView& window, ProxyController& controller, TelemetryConsent& consent,
                   SetupAssistant::Options assistantOptions = {});
  ~OnboardingSheets() override;

  TelemetryConsentSheet* consentSheet() const { return consentSheet_; }
  SetupAssistantSheet* setupSheet() const { return setupSheet_; }
  bool wantsSetup() const;
  static bool setupCompleted();

 signals:
  void sheetsChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void windowAppeared();
  void presentConsent();
  void presentSetup();

  RootSplitView& window_;
  ProxyController& controller_;
  TelemetryConsent& consent_;
  SetupAssistant::Options assistantOptions_;
  QPointer<TelemetryConsentSheet> consentSheet_;
  QPointer<SetupAssistantSheet> setupSheet_;
};

}  // namespace wirelark
