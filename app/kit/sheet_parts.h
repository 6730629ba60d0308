#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QRectF>
#include <QString>

namespace wirelark {

// Small text and drawing helpers the window's views share.

// A label in the given font and colour, shown verbatim (no rich text from outside input), named
// for tests and the accessibility tree when `objectName` is given.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour,
                  const char* objectName = nullptr);
// The same, wrapping at word boundaries.
QLabel* wrappingTextLabel(const QString& text, const QFont& font, const QColor& colour,
                          const char* objectName = nullptr);

// The top-to-bottom green gradient of the window's go buttons, filling a rounded rectangle.
void fillGoGradient(QPainter& painter, const QRectF& rect, double radius);

// A window's minimum height follows its width so that its wrapping texts are shown whole: a
// window is first sized for its texts at their preferred width, and narrower they need more lines.
// Called from the window's resize handler.
void keepTallEnoughForText(QWidget& window);

// Makes a dialog read as a sheet over its window: an edge of its own (nothing else frames it
// where no window manager draws one) and, while it is shown, a veil that dims the window behind.
void dressAsSheet(QWidget& sheet);
// The veil over `window` while one of its sheets is shown; null otherwise.
QWidget* sheetVeil(QWidget& window);

}  // namespace wirelark
