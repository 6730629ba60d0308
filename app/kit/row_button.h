#pragma once

#include <QPushButton>

namespace wirelark {

// A plain button whose label is a whole row of widgets laid out inside it (icon tile, title and
// subtitle, trailing marks): no frame or fill of its own, the full row takes clicks, and it is as
// tall as its row needs (at least 44 points).
class RowButton : public QPushButton {
  Q_OBJECT

 public:
  explicit RowButton(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

}  // namespace wirelark
