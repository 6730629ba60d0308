/*
 * Recolours a symbol icon by rendering it at the given size and pixel ratio, then painting the
 * tint where it is opaque.
 */
#include "app/tinted_icon.h"

#include <QPainter>

#include "app/symbol_icons.h"

namespace wirelark {

QPixmap tintedSymbol(std::string_view symbol, int size, const QColor& tint, double pixelRatio) {
  QPixmap shape = SymbolIcons::icon(symbol).pixmap(QSize(size, size), pixelRatio);
  if (shape.isNull()) return shape;
  QPainter painter(&shape);
  // SourceIn keeps the icon's alpha and replaces its colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(), shape.size()), tint);
  return shape;
}

}  // namespace wirelark
