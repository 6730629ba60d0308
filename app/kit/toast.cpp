/*
 * Shows a pill-shaped label over its parent for the timer's interval, after which the single-shot
 * timer calls clear() to hide it. show() stores the text, restarts the timer, re-places and raises
 * the label. clear() empties the stored text and hides the label. Both emit textChanged.
 */
#include "app/kit/toast.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/kit/theme.h"

namespace wirelark {

Toast::Toast(QWidget* parent, std::chrono::milliseconds duration) : QLabel(parent) {
  setObjectName("toast");
  setFont(Fonts::callout());
  setContentsMargins(14, 8, 14, 8);
  setAlignment(Qt::AlignCenter);
  // Clicks pass through to the widgets underneath, so a toast never blocks the window below it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setSingleShot(true);
  timer_.setInterval(duration);
  connect(&timer_, &QTimer::timeout, this, &Toast::clear);
  hide();
}

void Toast::show(const QString& text) {
  // This return comes before timer_.start(), so showing the same message again does not extend its
  // time.
  if (text_ == text) return;
  text_ = text;
  setText(text);
  timer_.start();
  place();
  QLabel::show();
  raise();
  emit textChanged();
}

void Toast::clear() {
  text_.reset();
  hide();
  emit textChanged();
}

void Toast::place() {
  adjustSize();
  if (!parentWidget()) return;
  auto area = parentWidget()->rect();
  move((area.width() - width()) / 2, area.height() - height() - 18);
}

void Toast::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0,
                         height() / 2.0);
  painter.fillPath(capsule, Palette::surfaceHi());
  painter.setPen(Palette::border());
  painter.drawPath(capsule);
  QLabel::paintEvent(event);
}

}  // namespace wirelark
