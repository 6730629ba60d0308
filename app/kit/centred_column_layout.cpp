/*
 * The layout owns its items in items_ and deletes them when destroyed. arrange is the one pass
 * that both measures and places: heightForWidth runs it without placing and caches the height per
 * width, setGeometry runs it to place. addItem, takeAt and invalidate drop the cache so changed
 * blocks are measured again.
 */
#include "app/kit/centred_column_layout.h"

#include <QWidget>
#include <algorithm>

namespace wirelark {

CentredColumnLayout::CentredColumnLayout(QWidget* parent) : QLayout(parent) {}

// takeAt(0) returns null once the list is empty, which ends the loop.
CentredColumnLayout::~CentredColumnLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void CentredColumnLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}

int CentredColumnLayout::count() const { return int(items_.size()); }

QLayoutItem* CentredColumnLayout::itemAt(int index) const {
  // Out-of-range indexes give null, which is how QLayout callers find the end.
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* CentredColumnLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  invalidate();
  return item;
}

void CentredColumnLayout::invalidate() {
  // -1 marks no cached height, so the next heightForWidth measures again.
  cachedWidth_ = -1;
  QLayout::invalidate();
}

int CentredColumnLayout::blockWidth(const QLayoutItem& item, int available) {
  // In a column 800 wide, a block with maximum width 600 gets 600; added with an alignment and a
  // preferred width of 300 it gets 300; with a minimum of 900 it gets 900 and overruns.
  int widest = item.alignment() & Qt::AlignHorizontal_Mask ? item.sizeHint().width()
                                                           : item.maximumSize().width();
  // Never below what the block needs: the page is at least that wide (its minimum size).
  return std::max(std::min(available, widest), item.minimumSize().width());
}

int CentredColumnLayout::blockHeight(const QLayoutItem& item, int width) {
  // A block whose height does not follow its width keeps its preferred height.
  return item.hasHeightForWidth() ? item.heightForWidth(width) : item.sizeHint().height();
}

int CentredColumnLayout::arrange(const QRect& rect, bool apply) const {
  QRect inside = rect.marginsRemoved(contentsMargins());
  int y = inside.top();
  bool first = true;
  for (QLayoutItem* item : items_) {
    // A hidden block takes no room, nor the spacing before it.
    if (item->isEmpty()) continue;
    if (!first) y += std::max(0, spacing());
    first = false;
    int width = blockWidth(*item, inside.width());
    int height = blockHeight(*item, width);
    if (apply) {
      // A 600-wide block in 800 starts 100 in; a block wider than the column starts at its left
      // edge.
      int x = inside.left() + std::max(0, (inside.width() - width) / 2);
      item->setGeometry(QRect(x, y, width, height));
    }
    y += height;
  }
  // Margins are included so heightForWidth reports the whole layout's height.
  return y - inside.top() + contentsMargins().top() + contentsMargins().bottom();
}

int CentredColumnLayout::heightForWidth(int width) const {
  if (width != cachedWidth_) {
    // Only the width counts when measuring; the rectangle's height is unused.
    cachedHeight_ = arrange(QRect(0, 0, width, 0), false);
    cachedWidth_ = width;
  }
  return cachedHeight_;
}

QSize CentredColumnLayout::sizeHint() const {
  int width = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize preferred = item->sizeHint().boundedTo(item->maximumSize());
    width = std::max(width, preferred.width());
  }
  width += contentsMargins().left() + contentsMargins().right();
  return {width, heightForWidth(width)};
}

QSize CentredColumnLayout::minimumSize() const {
  int width = 0;
  int height = 0;
  bool first = true;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width = std::max(width, item->minimumSize().width());
    // Spacing is added only between shown blocks, as in arrange.
    height += item->minimumSize().height() + (first ? 0 : std::max(0, spacing()));
    first = false;
  }
  QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void CentredColumnLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

}  // namespace wirelark
