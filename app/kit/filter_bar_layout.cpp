#include "app/kit/filter_bar_layout.h"

#include <QWidget>
#include <algorithm>

namespace wirelark {

FilterBarLayout::FilterBarLayout(QWidget* parent) : FilterBarLayout(Metrics{}, parent) {}

FilterBarLayout::FilterBarLayout(Metrics metrics, QWidget* parent)
    : QLayout(parent), metrics_(metrics) {
  setContentsMargins(0, 0, 0, 0);
}

FilterBarLayout::~FilterBarLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FilterBarLayout::addWidget(QWidget* widget, bool trailing) {
  addChildWidget(widget);
  entries_.append({new QWidgetItem(widget), trailing});
  invalidate();
}

void FilterBarLayout::addItem(QLayoutItem* item) { entries_.append({item, false}); }

int FilterBarLayout::count() const { return int(entries_.size()); }

QLayoutItem* FilterBarLayout::itemAt(int index) const {
  return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

QLayoutItem* FilterBarLayout::takeAt(int index) {
  if (index < 0 || index >= entries_.size()) return nullptr;
  return entries_.takeAt(index).item;
}

QLayoutItem* FilterBarLayout::search() const {
  return entries_.isEmpty() ? nullptr : entries_.front().item;
}

FilterBarLayout::Groups FilterBarLayout::groups() const {
  Groups result;
  for (qsizetype i = 1; i < entries_.size(); ++i) {
    // A hidden control takes no room.
    if (entries_[i].item->isEmpty()) continue;
    (entries_[i].trailing ? result.trailing : result.leading).append(entries_[i].item);
  }
  return result;
}

int FilterBarLayout::groupWidth(const QList<QLayoutItem*>& group) const {
  if (group.isEmpty()) return 0;
  int width = metrics_.spacing * int(group.size() - 1);
  for (auto* item : group) width += item->sizeHint().width();
  return width;
}

int FilterBarLayout::groupHeight(const QList<QLayoutItem*>& group) {
  int height = 0;
  for (auto* item : group) height = std::max(height, item->sizeHint().height());
  return height;
}

int FilterBarLayout::controlsWidth() const {
  auto parts = groups();
  int leading = groupWidth(parts.leading);
  int trailing = groupWidth(parts.trailing);
  int width = leading + trailing;
  if (!parts.leading.isEmpty() && !parts.trailing.isEmpty()) width += metrics_.spacing;
  return width;
}

int FilterBarLayout::controlsHeight() const {
  auto parts = groups();
  return std::max(groupHeight(parts.leading), groupHeight(parts.trailing));
}

int FilterBarLayout::heightOffered(QLayoutItem* item, int width) {
  if (!item) return 0;
  if (item->hasHeightForWidth()) return item->heightForWidth(width);
  return item->sizeHint().height();
}

bool FilterBarLayout::fitsOnOneRow(int width) const {
  return metrics_.minSearchWidth <= width - controlsWidth() - metrics_.spacing;
}

QSize FilterBarLayout::sizeThatFits(std::optional<int> proposed) const {
  int controls = controlsWidth();
  int width = proposed.value_or(controls + metrics_.spacing + metrics_.maxSearchWidth);
  int searchHeight = heightOffered(search(), metrics_.minSearchWidth);
  if (fitsOnOneRow(width)) return {width, std::max(searchHeight, controlsHeight())};
  return {std::max(controls, width), searchHeight + metrics_.rowSpacing + controlsHeight()};
}

QSize FilterBarLayout::withMargins(QSize size) const {
  QMargins margins = contentsMargins();
  return size.grownBy(margins);
}

QSize FilterBarLayout::sizeHint() const { return withMargins(sizeThatFits(std::nullopt)); }

QSize FilterBarLayout::minimumSize() const {
  // Never narrower than the controls row.
  return withMargins(sizeThatFits(controlsWidth()));
}

int FilterBarLayout::heightForWidth(int width) const {
  QMargins margins = contentsMargins();
  int inner = width - margins.left() - margins.right();
  return sizeThatFits(inner).height() + margins.top() + margins.bottom();
}

void FilterBarLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  QRect bounds = contentsRect();
  auto parts = groups();
  int controls = controlsWidth();
  int width = bounds.width();
  int rowMiddle;
  int x;
  if (fitsOnOneRow(width)) {
    int searchWidth = std::min(width - controls - metrics_.spacing, metrics_.maxSearchWidth);
    rowMiddle = bounds.top() + bounds.height() / 2;
    if (QLayoutItem* field = search()) {
      int height = heightOffered(field, searchWidth);
      field->setGeometry(QRect(bounds.left(), rowMiddle - height / 2, searchWidth, height));
    }
    x = bounds.left() + searchWidth + metrics_.spacing;
  } else {
    int searchHeight = 0;
    if (QLayoutItem* field = search()) {
      searchHeight = heightOffered(field, width);
      field->setGeometry(QRect(bounds.left(), bounds.top(), width, searchHeight));
    }
    rowMiddle = bounds.top() + searchHeight + metrics_.rowSpacing + controlsHeight() / 2;
    x = bounds.left();
  }
  for (auto* item : parts.leading) {
    QSize size = item->sizeHint();
    item->setGeometry(QRect(x, rowMiddle - size.height() / 2, size.width(), size.height()));
    x += size.width() + metrics_.spacing;
  }
  int right = bounds.left() + bounds.width();
  for (auto item = parts.trailing.rbegin(); item != parts.trailing.rend(); ++item) {
    QSize size = (*item)->sizeHint();
    right -= size.width();
    (*item)->setGeometry(QRect(right, rowMiddle - size.height() / 2, size.width(), size.height()));
    right -= metrics_.spacing;
  }
}

}  // namespace wirelark
