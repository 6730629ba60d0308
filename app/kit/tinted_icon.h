#pragma once

#include <QColor>
#include <QPixmap>
#include <string_view>

namespace wirelark {

// A symbol drawn in one colour at `size` × `size` device-independent pixels (the bundled symbol
// images are monochrome shapes; the colour replaces theirs).
QPixmap tintedSymbol(std::string_view symbol, int size, const QColor& tint, double pixelRatio);

}  // namespace wirelark
