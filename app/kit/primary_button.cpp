/*
 * Paints the call-to-action button: a rounded rectangle filled with a vertical two-colour gradient
 * chosen by role, then a centred white title with an optional tinted symbol before it. sizeHint
 * and paintEvent measure the content the same way: the title's advance plus, with a symbol, a
 * square icon as tall as the font's line and an 8-pixel gap. The optional action runs on each
 * click.
 */
#include "app/kit/primary_button.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"

namespace wirelark {

namespace {

constexpr int verticalPadding = 15;
constexpr int iconSpacing = 8;
constexpr double radius = 14;

}  // namespace

PrimaryButton::PrimaryButton(const QString& title, const std::optional<QString>& systemImage,
                             Role role, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), systemImage_(systemImage), role_(role) {
  setObjectName("primaryButton");
  setText(title);
  QFont font = QApplication::font();
  font.setPointSizeF(16);
  font.setWeight(QFont::DemiBold);
  setFont(font);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Without an action, no click handler is connected.
  if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

std::pair<QColor, QColor> PrimaryButton::gradient(Role role) {
  // Any role other than go gets the red pair.
  if (role == Role::go) return {Palette::green(), Palette::greenDeep()};
  // A deeper red than any theme token, for the bottom of the stop gradient.
  return {Palette::error(), QColor(185, 28, 28)};
}

QSize PrimaryButton::sizeHint() const {
  QFontMetrics metrics(font());
  // 32 pixels of horizontal room around the content; the height is the font's line plus 15 above
  // and 15 below.
  int width = metrics.horizontalAdvance(text()) + 32;
  if (systemImage_) width += metrics.height() + iconSpacing;
  return {width, metrics.height() + 2 * verticalPadding};
}

void PrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A disabled button is painted whole, fill, icon and title, at 40% opacity.
  if (!isEnabled()) painter.setOpacity(0.4);
  auto [top, bottom] = gradient(role_);
  QLinearGradient fill(0, 0, 0, height());
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius, radius);
  painter.fillPath(shape, fill);

  QFontMetrics metrics(font());
  int textWidth = metrics.horizontalAdvance(text());
  int iconSize = metrics.height();
  int total = textWidth + (systemImage_ ? iconSize + iconSpacing : 0);
  // The icon and title are centred as one block: a 300-pixel button with 120 pixels of content
  // starts it at x 90.
  int x = (width() - total) / 2;
  if (systemImage_) {
    QPixmap icon =
        tintedSymbol(systemImage_->toStdString(), iconSize, Qt::white, devicePixelRatioF());
    painter.drawPixmap(QPoint(x, (height() - iconSize) / 2), icon);
    x += iconSize + iconSpacing;
  }
  painter.setPen(Qt::white);
  painter.setFont(font());
  // The title is left-aligned from x, so it follows the icon instead of centring on its own.
  painter.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace wirelark
