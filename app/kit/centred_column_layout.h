#pragma once

#include <QLayout>
#include <QList>

namespace wirelark {

// A page's column of blocks, one under another and each centred: a block is as wide as the page
// allows up to its own maximum width (its preferred width when added with a horizontal
// alignment), and as tall as it needs at that width. A box layout asks each block for its height
// at the whole column's width, so a narrower block whose text wraps into more lines at its real
// width came out short, and the layout squeezed the difference out of a block whose lines then
// ran over one another. The column's own height follows its width (wrapped text), so a scroll
// area that resizes its page gives it all the height its blocks need.
class CentredColumnLayout : public QLayout {
 public:
  explicit CentredColumnLayout(QWidget* parent = nullptr);
  ~CentredColumnLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  void invalidate() override;

  // The width a block takes in a column `available` wide.
  static int blockWidth(const QLayoutItem& item, int available);
  // Its height at `width`.
  static int blockHeight(const QLayoutItem& item, int width);

 private:
  // Places the blocks in `rect` (the layout's whole rectangle, margins included) when `apply`;
  // the height they take, margins included, either way.
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  mutable int cachedWidth_ = -1;
  mutable int cachedHeight_ = -1;
};

}  // namespace wirelark
