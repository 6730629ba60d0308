#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace wirelark {

class ProxyController;

// The capture state at a glance: a tinted dot and a short label; the detail is its tooltip.
class StatusPill : public QWidget {
  Q_OBJECT

 public:
  explicit StatusPill(ProxyController& controller, QWidget* parent = nullptr);

  struct Look {
    QString label;
    QColor tint;
    QString detail;
  };
  // What the pill shows for the controller as it stands now.
  static Look lookOf(ProxyController& controller);

  const Look& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  ProxyController& controller_;
  Look look_;
  QLabel* label_;
};

}  // namespace wirelark
