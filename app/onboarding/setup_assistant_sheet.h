#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <memory>

#include "app/kit/card.h"
#include "app/onboarding/setup_assistant.h"

namespace wirelark {

class SheetScroll;
class StepButton;
class StepCard;

// The setup assistant's sheet: header with the step caption and progress rail, one card per step
// with its detail text and actions, and the footer that finishes. Everything shown is a direct
// function of the model; the sheet owns one model per presentation and closes when the model
// finishes. Window-modal.
class SetupAssistantSheet : public QDialog {
  Q_OBJECT

 public:
  SetupAssistantSheet(ProxyController& controller, const TrafficStore& store, QWidget* parent,
                      SetupAssistant::Options options = {});
  ~SetupAssistantSheet() override;

  SetupAssistant& model() { return *model_; }
  static QString title(SetupAssistant::Step step);
  QString detail(SetupAssistant::Step step) const;

  // What tests and screenshots look at.
  QString caption() const { return caption_->text(); }
  std::array<QColor, 3> railColours() const;
  StepCard& card(SetupAssistant::Step step) const;
  QPushButton* skipForNowButton() const { return skipForNow_; }
  QPushButton* finishButton() const { return finish_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void refresh();
  void fitHeight();

  std::unique_ptr<SetupAssistant> model_;
  ProxyController& controller_;
  QLabel* caption_;
  QWidget* rail_;
  std::array<StepCard*, 3> cards_{};
  QPushButton* skipForNow_;
  QPushButton* finish_;
  SheetScroll* scroll_;
};

// One step's card (the kit's card, spacing 0, padding 16): the disc with the number or a checkmark,
// the title, the detail and the step's actions. The sheet fills it; it only draws.
class StepCard : public Card {
  Q_OBJECT

 public:
  // The width of the detail text: the sheet's 560 less its margins, the card's padding and the
  // disc with its spacing.
  static constexpr int textWidth = 560 - 2 * 24 - 2 * 16 - 24 - 12;
  static constexpr int widthSlack = 12;

  StepCard(SetupAssistant::Step step, QWidget* parent = nullptr);

  SetupAssistant::Step step() const { return step_; }
  bool isDone() const { return done_; }
  bool isActive() const { return active_; }
  // 1 when done or current, 0.55 otherwise.
  double drawnOpacity() const { return opacity_; }
  QString detailText() const { return detail_->text(); }

  // Certificate step.
  StepButton* installButton() const { return install_; }
  QPushButton* skipLink() const { return skipLink_; }
  // Capture step.
  StepButton* captureButton() const { return capture_; }
  // Every step: a progress row ("Starting…", "Waiting for the first request…") and a notice.
  QWidget* progressRow() const { return progress_; }
  QString progressText() const { return progressText_->text(); }
  QWidget* notice() const { return notice_; }
  QString noticeText() const { return noticeText_->text(); }
  QColor noticeTint() const { return noticeTint_; }

  void setState(bool done, bool active, bool current);
  void setDetail(const QString& text);
  void showProgress(std::optional<QString> text);
  void showNotice(std::optional<QString> text, const char* symbol, const QColor& tint);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class SetupAssistantSheet;

  SetupAssistant::Step step_;
  bool done_ = false;
  bool active_ = false;
  double opacity_ = 1;
  QWidget* disc_;
  QLabel* title_;
  QLabel* detail_;
  StepButton* install_ = nullptr;
  QPushButton* skipLink_ = nullptr;
  StepButton* capture_ = nullptr;
  QWidget* progress_;
  QLabel* progressText_;
  QWidget* notice_;
  QLabel* noticeIcon_;
  QLabel* noticeText_;
  QColor noticeTint_;
};

}  // namespace wirelark
