#pragma once

#include <QLabel>
#include <QString>

namespace wirelark {

// A small block of selectable code in the small monospaced font on a rounded, raised panel; the
// Scripts screen's explanation and the test runner's rewritten body use it.
class CodeSample : public QLabel {
  Q_OBJECT

 public:
  explicit CodeSample(const QString& text, QWidget* parent = nullptr);
};

}  // namespace wirelark
