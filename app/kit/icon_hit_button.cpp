/*
 * A fixed 44-pixel square button that runs an optional callback on click and paints a tinted
 * symbol centred in it, dimmed when disabled.
 */
#include "app/kit/icon_hit_button.h"

#include <QPainter>
#include <cmath>

#include "app/kit/tinted_icon.h"

namespace wirelark {

IconHitButton::IconHitButton(const QString& systemImage, const QString& label, const QColor& tint,
                             double fontSize, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), systemImage_(systemImage), tint_(tint), fontSize_(fontSize) {
  setObjectName("iconHitButton");
  setFixedSize(side, side);
  setAccessibleName(label);
  setFocusPolicy(Qt::TabFocus);
  if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

void IconHitButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(0.4);
  // A symbol at a font size fills about the height of that font's capitals and ascenders.
  int size = std::max(1, static_cast<int>(std::lround(fontSize_ * logicalDpiY() / 72.0)));
  QPixmap icon = tintedSymbol(systemImage_.toStdString(), size, tint_, devicePixelRatioF());
  painter.drawPixmap(QPoint((side - size) / 2, (side - size) / 2), icon);
}

}  // namespace wirelark
