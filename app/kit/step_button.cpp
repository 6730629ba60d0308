/*
 * Draws the step button itself rather than through the style: a rounded green gradient, then an
 * optional 12-pixel glyph and white text, centred together. While busy, the glyph is a spinning
 * arc, otherwise the tinted symbol. `setBusy` disables the button and runs an 80 ms timer; each
 * tick turns the spinner 30 degrees and repaints. `paintEvent` takes the content width from
 * `sizeHint`, so the hint and the drawing place the glyph and text the same way.
 */
#include "app/kit/step_button.h"

#include <QPainter>
#include <QTimerEvent>

#include "app/kit/sheet_parts.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"

namespace wirelark {

namespace {

// All sizes are in pixels; `glyph` is the side of the square symbol or spinner.
constexpr int buttonHeight = 32;
constexpr int horizontalPadding = 16;
constexpr int spacing = 7;
constexpr int glyph = 12;

}  // namespace

StepButton::StepButton(const QString& title, std::optional<std::string> systemImage,
                       QWidget* parent)
    : QPushButton(title, parent), systemImage_(std::move(systemImage)) {
  setFont(systemFont(13, QFont::DemiBold));
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StepButton::setBusy(bool busy) {
  // Repeated calls do nothing, so a second timer is never started.
  if (busy_ == busy) return;
  busy_ = busy;
  setEnabled(!busy);
  if (busy && spinnerTimer_ == 0) spinnerTimer_ = startTimer(80);
  if (!busy && spinnerTimer_ != 0) {
    killTimer(spinnerTimer_);
    spinnerTimer_ = 0;
  }
  // The hinted width changes when the spinner appears or goes, so the layout is asked to
  // re-measure.
  updateGeometry();
  update();
}

void StepButton::setSystemImage(std::optional<std::string> systemImage) {
  if (systemImage_ == systemImage) return;
  systemImage_ = std::move(systemImage);
  updateGeometry();
  update();
}

QSize StepButton::sizeHint() const {
  int width = fontMetrics().horizontalAdvance(text());
  if (busy_ || systemImage_) width += glyph + spacing;
  return {width + 2 * horizontalPadding, buttonHeight};
}

void StepButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(drawnOpacity());
  fillGoGradient(painter, QRectF(rect()), 10);
  // Example: 80 pixels of text plus glyph and spacing gives 99; on a 200-wide button x = (200 −
  // 99) / 2 = 50.
  int contentWidth = sizeHint().width() - 2 * horizontalPadding;
  int x = (width() - contentWidth) / 2;
  // Centred in the 32-pixel height: y = (32 − 12) / 2 = 10.
  QRect glyphRect(x, (buttonHeight - glyph) / 2, glyph, glyph);
  painter.setPen(Qt::white);
  if (busy_) {
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, 2);
    painter.setPen(pen);
    // Qt arc angles are in sixteenths of a degree. A 270-degree arc leaves a quarter-circle gap
    // that turns as `spinnerAngle_` changes.
    painter.drawArc(glyphRect.adjusted(1, 1, -1, -1), spinnerAngle_ * 16, 270 * 16);
    painter.setPen(Qt::white);
    x += glyph + spacing;
  } else if (systemImage_) {
    painter.drawPixmap(glyphRect,
                       tintedSymbol(*systemImage_, glyph, Qt::white, devicePixelRatioF()));
    x += glyph + spacing;
  }
  painter.setFont(font());
  painter.drawText(QRect(x, 0, width() - x, buttonHeight), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
}

void StepButton::timerEvent(QTimerEvent* event) {
  // Timers other than the spinner's go on to QPushButton unchanged.
  if (event->timerId() != spinnerTimer_) {
    QPushButton::timerEvent(event);
    return;
  }
  // C++ `%` keeps the sign, so the angle steps 0, −30, … −330, then back to 0. Decreasing angles
  // turn the gap clockwise.
  spinnerAngle_ = (spinnerAngle_ - 30) % 360;
  update();
}

}  // namespace wirelark
