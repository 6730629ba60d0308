#pragma once

#include <QLabel>
#include <QString>

namespace wirelark {

// The caption over a group of rows: the text in upper case, small, semibold and widely tracked.
class GroupCaption : public QLabel {
  Q_OBJECT

 public:
  explicit GroupCaption(const QString& text, QWidget* parent = nullptr);
};

}  // namespace wirelark
