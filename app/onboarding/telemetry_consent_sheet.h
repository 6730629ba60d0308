#pragma once

#include <QDialog>
#include <QPushButton>

namespace wirelark {

class SheetScroll;
class TelemetryConsent;

// The one-time question about anonymous diagnostics: what is never collected, what is collected
// with consent, and that nothing serves advertising; "Allow" or "Not now". A window-modal sheet
// that only its two buttons close: Escape and the window's close button do nothing. The answer is
// recorded before the sheet closes, so whoever presents it sees the question answered.
class TelemetryConsentSheet : public QDialog {
  Q_OBJECT

 public:
  TelemetryConsentSheet(TelemetryConsent& consent, QWidget* parent);

  QAbstractButton* allowButton() const { return allow_; }
  QPushButton* notNowButton() const { return notNow_; }

 public slots:
  // Escape lands here: the question stays open.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void answer(bool granted);
  void fitOnScreen();

  static constexpr int leastWidth = 440;

  TelemetryConsent& consent_;
  QAbstractButton* allow_;
  QPushButton* notNow_;
  SheetScroll* scroll_;
  bool answered_ = false;
};

}  // namespace wirelark
