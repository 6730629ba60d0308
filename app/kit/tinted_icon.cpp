#include "app/kit/tinted_icon.h"

#include <QPainter>

#include "app/kit/symbol_icons.h"

namespace wirelark {

QPixmap tintedSymbol(std::string_view symbol, int size, const QColor& tint, double pixelRatio) {
  // The bundled image, not the icon theme's: a theme draws in colours and shades of its own,
  // which the tint would flatten into a blot.
  if (!SymbolIcons::find(symbol)) return {};
  QPixmap shape = QIcon(SymbolIcons::resourcePath(symbol)).pixmap(QSize(size, size), pixelRatio);
  if (shape.isNull()) return shape;
  QPainter painter(&shape);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(), shape.size()), tint);
  return shape;
}

}  // namespace wirelark
