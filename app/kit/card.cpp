/*
 * Card lays its children out in a top-left aligned column with the given spacing and padding and
 * takes any width offered; paintEvent fills a rounded rectangle in the surface colour and strokes
 * it with the border colour.
 */
#include "app/kit/card.h"

#include <QPainter>
#include <QPainterPath>

#include "app/kit/theme.h"

namespace wirelark {

Card::Card(int spacing, int padding, QWidget* parent) : QWidget(parent) {
  setObjectName("card");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column_ = new QVBoxLayout(this);
  column_->setSpacing(spacing);
  column_->setContentsMargins(padding, padding, padding, padding);
  column_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
}

void Card::addWidget(QWidget* child) { column_->addWidget(child); }

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 1-point stroke is centred on the edge: half of it lies outside the fill's edge.
  QPainterPath shape;
  // Insetting by half a pixel keeps the stroke whole within the widget's rectangle.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
  painter.fillPath(shape, Palette::surface());
  QPen stroke(Palette::border(), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  stroke.setMiterLimit(10);
  painter.setPen(stroke);
  painter.drawPath(shape);
}

}  // namespace wirelark
