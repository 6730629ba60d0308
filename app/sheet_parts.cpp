#include "app/sheet_parts.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainterPath>

#include "app/symbol_icons.h"
#include "app/theme.h"

namespace wirelark {

QPixmap tintedSymbol(std::string_view symbol, int points, const QColor& tint) {
  // The bundled glyph, not the theme's icon: a theme draws in colours of its own, which a tint
  // would flatten into a blot.
  QPixmap source = SymbolIcons::find(symbol)
                       ? QIcon(SymbolIcons::resourcePath(symbol)).pixmap(points, points)
                       : QPixmap();
  if (source.isNull()) return source;
  QPixmap tinted(source.size());
  tinted.setDevicePixelRatio(source.devicePixelRatio());
  tinted.fill(Qt::transparent);
  QPainter painter(&tinted);
  painter.drawPixmap(0, 0, source);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(tinted.rect(), tint);
  return tinted;
}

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
