#include "app/sheet_parts.h"

#include <QLayout>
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
  // The width its row offers, also in a left-aligned column: at its own preferred width it would
  // break early and be given the height of fewer lines than it needs.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

void keepTallEnoughForText(QWidget& window) {
  QLayout* layout = window.layout();
  if (!layout || !layout->hasHeightForWidth()) return;
  int needed = layout->totalHeightForWidth(window.width());
  if (needed > window.minimumHeight()) window.setMinimumHeight(needed);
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
