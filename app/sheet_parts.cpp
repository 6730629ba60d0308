#include "app/sheet_parts.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainterPath>

#include "app/theme.h"

namespace wirelark {

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QFont systemFont(double points, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

void fillGoGradient(QPainter& painter, const QRectF& rect, double radius) {
  QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
  gradient.setColorAt(0, Palette::green());
  gradient.setColorAt(1, Palette::greenDeep());
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path, gradient);
}

}  // namespace wirelark
