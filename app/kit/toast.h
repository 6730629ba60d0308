#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

namespace wirelark {

// One transient message at the bottom of the main window: shown for 2 seconds from the moment its
// text was set; a different text replaces it at once and gets its own 2 seconds, the same text
// again does not restart the wait.
class Toast : public QLabel {
  Q_OBJECT

 public:
  explicit Toast(QWidget* parent, std::chrono::milliseconds duration = std::chrono::seconds(2));

  void show(const QString& text);
  const std::optional<QString>& text() const { return text_; }
  // Bottom centre of the parent, 18 points above its edge.
  void place();

 signals:
  void textChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void clear();

  std::optional<QString> text_;
  QTimer timer_;
};

}  // namespace wirelark
