#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QRectF>
#include <QScrollArea>
#include <QString>

namespace wirelark {

// Small text and drawing helpers the window's views share.

// A label in the given font and colour, shown verbatim (no rich text from outside input), named
// for tests and the accessibility tree when `objectName` is given.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour,
                  const char* objectName = nullptr);
// The same, wrapping at word boundaries.
QLabel* wrappingTextLabel(const QString& text, const QFont& font, const QColor& colour,
                          const char* objectName = nullptr);

// The top-to-bottom green gradient of the window's go buttons, filling a rounded rectangle.
void fillGoGradient(QPainter& painter, const QRectF& rect, double radius);

// Makes a dialog read as a sheet over its window: an edge of its own (nothing else frames it
// where no window manager draws one) and, while it is shown, a veil that dims the window behind.
void dressAsSheet(QWidget& sheet);
// The veil over `window` while one of its sheets is shown; null otherwise.
QWidget* sheetVeil(QWidget& window);

// The part of a sheet that scrolls where the screen is too short for the whole sheet (a small
// laptop's): the sheet's buttons go below it, outside it, and stay in reach. As tall as its
// content at its width while the screen has the room; transparent, frameless, never sideways.
class SheetScroll : public QScrollArea {
  Q_OBJECT

 public:
  explicit SheetScroll(QWidget* content, QWidget* parent = nullptr);

  // The content's whole height at `width`.
  int naturalHeight(int width) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The least the scrolling part keeps on a very short screen.
  static constexpr int leastHeight = 120;

 private:
  // The scroll bar's width while the content is cut short: the content keeps its own width
  // beside it rather than lose its right edge.
  int barRoom() const;
};

// The height a sheet may take: its screen's free height, less the title bar a window manager
// puts on it (its own once shown, else its window's, the same manager's).
int sheetRoomOnScreen(const QWidget& sheet);
// `wanted`, or the room on the sheet's screen where that is less: for a sheet whose own parts
// scroll (or stretch) and whose buttons stay in its top or bottom bar.
int sheetHeightOnScreen(const QWidget& sheet, int wanted);
// The height `sheet` takes at its width: what its layout needs, where the screen has the room;
// else the screen's room, `scroll` giving up the difference (its maximum height is set to that).
int fitSheetOnScreen(QWidget& sheet, SheetScroll& scroll);

}  // namespace wirelark
