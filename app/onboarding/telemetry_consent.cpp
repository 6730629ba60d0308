/*
 * Holds the user's answer to the diagnostics question. The constructor loads the granted flag and
 * answered version from the settings, defaulting to false and 0. The setters change only the
 * model, and record() also writes the store, syncs it, and switches telemetry.
 */
#include "app/onboarding/telemetry_consent.h"

#include "app/onboarding/telemetry.h"

namespace wirelark {

namespace {
constexpr auto grantedKey = "telemetry.consent.granted";
constexpr auto policyVersionKey = "telemetry.consent.policyVersion";
}  // namespace

TelemetryConsent::TelemetryConsent(std::unique_ptr<QSettings> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
  isGranted_ = defaults_->value(grantedKey, false).toBool();
  answeredVersion_ = defaults_->value(policyVersionKey, 0).toInt();
}

void TelemetryConsent::setGranted(bool granted) {
  if (isGranted_ == granted) return;
  isGranted_ = granted;
  emit isGrantedChanged();
}

void TelemetryConsent::setAnsweredVersion(int version) {
  if (answeredVersion_ == version) return;
  answeredVersion_ = version;
  emit answeredVersionChanged();
}

void TelemetryConsent::record(bool granted) {
  setGranted(granted);
  setAnsweredVersion(currentPolicyVersion);
  defaults_->setValue(grantedKey, granted);
  defaults_->setValue(policyVersionKey, currentPolicyVersion);
  defaults_->sync();
  // Consent is applied before the event is logged, so a granted answer becomes the client's first
  // breadcrumb; a refusal sends no event.
  Telemetry::apply(granted);
  if (granted) Telemetry::log(AnalyticsEvent::telemetryConsentAnswered(true));
}

}  // namespace wirelark
