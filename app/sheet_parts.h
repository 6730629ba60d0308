#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QRectF>
#include <QString>

namespace wirelark {

// Small drawing helpers the onboarding sheets share.

// A label in the given font and colour, shown verbatim (no rich text from outside input).
QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour,
                  QWidget* parent = nullptr);

// The system font at a size and weight.
QFont systemFont(double points, QFont::Weight weight);

// The top-to-bottom green gradient of the window's go buttons, filling a rounded rectangle.
void fillGoGradient(QPainter& painter, const QRectF& rect, double radius);

}  // namespace wirelark
