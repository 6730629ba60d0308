#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <string_view>

#include "persistence/transaction.h"

class QPainter;

namespace wirelark {

// The small capsule badge: an optional symbol and a label in the tint, on the tint at 15%.
class Pill : public QWidget {
  Q_OBJECT

 public:
  Pill(QString text, std::string_view symbol, QColor tint, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  QSize sizeHint() const override;

  static QFont font();
  static QSize sizeFor(const QString& text, std::string_view symbol);
  // Draws the badge with its left edge at `origin.x` and centred on `origin.y`.
  static void paint(QPainter& painter, QPoint origin, const QString& text, std::string_view symbol,
                    const QColor& tint);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  std::string_view symbol_;
  QColor tint_;
};

// The outcome of one exchange at a glance: its status code, a badge saying why it has none, or a
// spinner while it runs. The table's "Status" column and the inspector's header draw it.
struct StatusCell {
  enum class Shape { code, pill, label, spinner };

  Shape shape = Shape::spinner;
  QString text;
  std::string_view symbol;  // empty: none
  QColor colour;
  QString toolTip;  // empty: none

  static StatusCell of(const Transaction& transaction, bool rootTrusted);
  // The colour of a status code: 2xx green, 3xx blue, 4xx orange, 5xx and up red, else secondary.
  static QColor tint(int64_t code);

  // The width of the widest word `of` gives an exchange without a status code ("Encrypted",
  // "Untrusted", ...), as drawn: a column this wide shows every one of them whole.
  static int widestWordWidth();

  static QFont codeFont();
  static QFont labelFont();
  QSize sizeHint() const;
  // Draws the cell left-aligned and vertically centred in `rect`; `phase` turns the spinner.
  void paint(QPainter& painter, const QRect& rect, int phase = 0) const;
};

}  // namespace wirelark
