#pragma once

#include <QPushButton>
#include <optional>
#include <string>

namespace wirelark {

// The setup assistant's main action on a step: white text, with a symbol or (while busy) a
// spinner before it, on the green gradient; dimmed and not clickable while busy.
class StepButton : public QPushButton {
  Q_OBJECT

 public:
  StepButton(const QString& title, std::optional<std::string> systemImage,
             QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  void setBusy(bool busy);
  const std::optional<std::string>& systemImage() const { return systemImage_; }
  void setSystemImage(std::optional<std::string> systemImage);
  // 0.6 while busy, else 1.
  double drawnOpacity() const { return busy_ ? 0.6 : 1.0; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  std::optional<std::string> systemImage_;
  bool busy_ = false;
  int spinnerTimer_ = 0;
  int spinnerAngle_ = 0;
};

}  // namespace wirelark
