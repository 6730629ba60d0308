#pragma once

#include <QObject>
#include <QSettings>
#include <memory>

namespace wirelark {

// The user's answer to the diagnostics question, kept in the user defaults
// ("telemetry.consent.granted", "telemetry.consent.policyVersion"). Main thread only; a property
// signals only when it changes.
class TelemetryConsent : public QObject {
  Q_OBJECT

 public:
  static constexpr int currentPolicyVersion = 1;

  explicit TelemetryConsent(std::unique_ptr<QSettings> defaults, QObject* parent = nullptr);

  bool isGranted() const { return isGranted_; }
  int answeredVersion() const { return answeredVersion_; }
  bool isUnanswered() const { return answeredVersion_ < currentPolicyVersion; }
  // Change only the model, not the store.
  void setGranted(bool granted);
  void setAnsweredVersion(int version);

  // The user's answer: model, store, the consent switch, and (when granted) the first breadcrumb.
  void record(bool granted);

 signals:
  void isGrantedChanged();
  void answeredVersionChanged();

 private:
  std::unique_ptr<QSettings> defaults_;
  bool isGranted_ = false;
  int answeredVersion_ = 0;
};

}  // namespace wirelark
