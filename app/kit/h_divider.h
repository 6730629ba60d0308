#pragma once

#include <QWidget>

namespace wirelark {

// A thin rule between rows: one point high, as wide as its container.
class HDivider : public QWidget {
  Q_OBJECT

 public:
  explicit HDivider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace wirelark
