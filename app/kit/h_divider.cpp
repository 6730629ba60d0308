/*
 * A one-pixel-high widget that stretches across its container and paints its whole rectangle in
 * the soft border colour.
 */
#include "app/kit/h_divider.h"

#include <QPainter>

#include "app/kit/theme.h"

namespace wirelark {

HDivider::HDivider(QWidget* parent) : QWidget(parent) {
  setObjectName("hDivider");
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Palette::borderSoft());
}

}  // namespace wirelark
