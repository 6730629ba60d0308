/*
 * Decides when the consent sheet and the setup assistant sheet open over the main window and keeps
 * at most one of each alive. Opening is triggered from three places: the constructor when the
 * window is already visible, a deferred call after each Show event on the window, and each change
 * to the consent's answered version. The consent sheet always takes precedence; presentSetup
 * refuses while it is open, and its finished handler offers the assistant afterwards. Each change
 * in open sheets is announced with sheetsChanged.
 */
#include "app/onboarding/onboarding_sheets.h"

#include <QEvent>
#include <QTimer>

#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/onboarding/telemetry_consent_sheet.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"

namespace wirelark {

OnboardingSheets::OnboardingSheets(RootSplitView& window, ProxyController& controller,
                                   TelemetryConsent& consent,
                                   SetupAssistant::Options assistantOptions)
    : QObject(nullptr),
      window_(window),
      controller_(controller),
      consent_(consent),
      assistantOptions_(assistantOptions) {
  window_.installEventFilter(this);
  connect(&consent_, &TelemetryConsent::answeredVersionChanged, this, [this] {
    // Only an answer brings the assistant; a question that opens again does not.
    if (!consent_.isUnanswered() && wantsSetup()) presentSetup();
  });
  // A window that is already showing will send no further Show event, so the first offer is made
  // here directly.
  if (window_.isVisible()) windowAppeared();
}

OnboardingSheets::~OnboardingSheets() {
  window_.removeEventFilter(this);
  // Sheets still open are destroyed with this object; a QPointer whose sheet is already gone
  // yields null, and deleting null does nothing.
  delete setupSheet_.data();
  delete consentSheet_.data();
}

bool OnboardingSheets::setupCompleted() {
  return userDefaults()->value("mac.setupCompleted", false).toBool();
}

bool OnboardingSheets::wantsSetup() const {
  // Setup is wanted only once consent has been answered for some version (above zero) and the
  // completion flag is still unset.
  return !setupCompleted() && consent_.answeredVersion() > 0;
}

bool OnboardingSheets::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_ && event->type() == QEvent::Show) {
    // After the window has finished showing, so the sheets sit over it.
    QTimer::singleShot(0, this, &OnboardingSheets::windowAppeared);
  }
  return QObject::eventFilter(watched, event);
}

void OnboardingSheets::windowAppeared() {
  if (consent_.isUnanswered()) presentConsent();
  if (wantsSetup()) presentSetup();
}

void OnboardingSheets::presentConsent() {
  if (consentSheet_) return;
  consentSheet_ = new TelemetryConsentSheet(consent_, &window_);
  // The pointer is cleared before presentSetup runs so that its consent guard no longer blocks the
  // assistant; deleteLater defers destruction until the dialog's finished signal has returned.
  connect(consentSheet_, &QDialog::finished, this, [this] {
    auto* answered = consentSheet_.data();
    consentSheet_ = nullptr;
    answered->deleteLater();
    // The assistant follows the answer.
    if (wantsSetup()) presentSetup();
    emit sheetsChanged();
  });
  consentSheet_->open();
  emit sheetsChanged();
}

void OnboardingSheets::presentSetup() {
  // While the consent question is open the assistant waits for its answer.
  if (setupSheet_ || consentSheet_) return;
  setupSheet_ = new SetupAssistantSheet(controller_, window_.store(), &window_, assistantOptions_);
  connect(setupSheet_, &QDialog::finished, this, [this] {
    auto* closed = setupSheet_.data();
    setupSheet_ = nullptr;
    closed->deleteLater();
    emit sheetsChanged();
  });
  setupSheet_->open();
  emit sheetsChanged();
}

}  // namespace wirelark
