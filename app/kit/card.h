#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace wirelark {

// A rounded card on the surface colour with a thin border; its children stand in a column,
// `spacing` apart, `padding` inside the border, and it takes the full width it is offered.
class Card : public QWidget {
  Q_OBJECT

 public:
  explicit Card(int spacing = 12, int padding = 16, QWidget* parent = nullptr);

  void addWidget(QWidget* child);
  QVBoxLayout* contentLayout() const { return column_; }

  static constexpr double cornerRadius = 16;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* column_;
};

}  // namespace wirelark
