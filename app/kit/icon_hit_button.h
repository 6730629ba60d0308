#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <functional>

namespace wirelark {

// A small icon button for dense rows: the symbol drawn small, but the whole 44 × 44 square takes
// clicks. The label is for accessibility only (not shown, not a tooltip).
class IconHitButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int side = 44;

  IconHitButton(const QString& systemImage, const QString& label, const QColor& tint,
                double fontSize, std::function<void()> action, QWidget* parent = nullptr);

  QString systemImage() const { return systemImage_; }
  QColor tint() const { return tint_; }

  QSize sizeHint() const override { return {side, side}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString systemImage_;
  QColor tint_;
  double fontSize_;
};

}  // namespace wirelark
