/*
 * Sizes a flat, transparent, left-aligned push button from the layout placed inside it when there
 * is one, else from the button's own hints, and never lower than 44 pixels.
 */
#include "app/kit/row_button.h"

#include <QLayout>

namespace wirelark {

namespace {

constexpr int minimumRowHeight = 44;

}  // namespace

RowButton::RowButton(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // It takes all the width offered; its height can grow past the hint but not shrink below it.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  setStyleSheet("QPushButton { border: none; background: transparent; text-align: left; }");
}

QSize RowButton::sizeHint() const {
  QSize size = layout() ? layout()->sizeHint() : QPushButton::sizeHint();
  return size.expandedTo(QSize(0, minimumRowHeight));
}

QSize RowButton::minimumSizeHint() const {
  QSize size = layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
  return size.expandedTo(QSize(0, minimumRowHeight));
}

}  // namespace wirelark
