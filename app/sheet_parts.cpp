#include "app/sheet_parts.h"

#include <QLinearGradient>
#include <QPainterPath>

#include "app/theme.h"

namespace wirelark {

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour,
                  const char* objectName) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  if (objectName) label->setObjectName(objectName);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QLabel* wrappingTextLabel(const QString& text, const QFont& font, const QColor& colour,
                          const char* objectName) {
  auto* label = textLabel(text, font, colour, objectName);
  label->setWordWrap(true);
  return label;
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
