#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace wirelark {

// One key/value line of a card: the key at the top left, the value at the right, wrapping over
// several lines when long; the value (not the key) can be selected and copied.
class KVRow : public QWidget {
  Q_OBJECT

 public:
  KVRow(const QString& key, const QString& value, bool mono = false,
        const QColor& valueColor = QColor(), QWidget* parent = nullptr);

  QLabel* keyLabel() const { return key_; }
  QLabel* valueLabel() const { return value_; }

 private:
  QLabel* key_;
  QLabel* value_;
};

}  // namespace wirelark
