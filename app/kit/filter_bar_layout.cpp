/*
 * Places a search field and a filter bar's controls in one of three arrangements: all on one row,
 * the search field over one row of controls, or the search field over controls wrapped onto
 * several rows. entries_ keeps each item with its trailing flag, the first entry being the search
 * field; groups() splits the visible rest into leading and trailing. sizeThatFits() and
 * setGeometry() choose with the same tests, fitsOnOneRow() and then whether controlsWidth() fits,
 * so reported heights match placement.
 */
#include "app/kit/filter_bar_layout.h"

#include <QWidget>
#include <algorithm>

namespace wirelark {

FilterBarLayout::FilterBarLayout(QWidget* parent) : FilterBarLayout(Metrics{}, parent) {}

FilterBarLayout::FilterBarLayout(Metrics metrics, QWidget* parent)
    : QLayout(parent), metrics_(metrics) {
  setContentsMargins(0, 0, 0, 0);
}

// Deletes the item wrappers only; the widgets were made children of the parent widget by
// addChildWidget() and live on with it.
FilterBarLayout::~FilterBarLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

// Whatever is added first becomes the search field, whatever its trailing flag, since search()
// takes the front entry and groups() skips it.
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
  // Ownership of the taken item passes to the caller; taking index 0 makes the next entry the
  // search field.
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
  // n items have n - 1 gaps: widths 40 and 60 with spacing 6 give 106.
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
  // One more gap between the groups only when both have items: 106 leading plus 50 trailing gives
  // 162.
  if (!parts.leading.isEmpty() && !parts.trailing.isEmpty()) width += metrics_.spacing;
  return width;
}

int FilterBarLayout::widestControl() const {
  auto parts = groups();
  int widest = 0;
  for (auto* item : parts.leading + parts.trailing) {
    widest = std::max(widest, item->sizeHint().width());
  }
  return widest;
}

FilterBarLayout::Flow FilterBarLayout::flow(int width) const {
  struct Row {
    QList<QLayoutItem*> leading;
    QList<QLayoutItem*> trailing;
    int used = 0;  // the leading items' width with their spacing
  };
  auto parts = groups();
  int spacing = metrics_.spacing;
  QList<Row> rows;
  for (auto* item : parts.leading) {
    int itemWidth = item->sizeHint().width();
    // An item opens a new row only when it would overflow the current one, so an item wider than
    // the width still gets a row to itself. Width 120, spacing 6 and three 50-wide items: 50, then
    // 106, then 162 > 120 opens a second row.
    if (rows.isEmpty() || rows.back().used + spacing + itemWidth > width) rows.append(Row{});
    Row& row = rows.back();
    row.used += (row.leading.isEmpty() ? 0 : spacing) + itemWidth;
    row.leading.append(item);
  }
  // The trailing group stays whole beside the last leading row where it fits, else it wraps onto
  // rows of its own, each pinned to the right edge.
  int trailingWidth = groupWidth(parts.trailing);
  if (!parts.trailing.isEmpty() && !rows.isEmpty() &&
      rows.back().used + spacing + trailingWidth <= width) {
    rows.back().trailing = parts.trailing;
  } else {
    int used = 0;
    for (auto* item : parts.trailing) {
      int itemWidth = item->sizeHint().width();
      // In this branch the first trailing item always opens a new row, so wrapped trailing items
      // never share a row with leading ones.
      if (rows.isEmpty() || rows.back().trailing.isEmpty() || used + spacing + itemWidth > width) {
        rows.append(Row{});
        used = 0;
      }
      used += (rows.back().trailing.isEmpty() ? 0 : spacing) + itemWidth;
      rows.back().trailing.append(item);
    }
  }

  Flow result;
  int y = 0;
  for (const Row& row : rows) {
    // Each row is as tall as its tallest item, and every item is centred on the row's middle.
    int height = std::max(groupHeight(row.leading), groupHeight(row.trailing));
    int middle = y + height / 2;
    int x = 0;
    for (auto* item : row.leading) {
      QSize size = item->sizeHint();
      result.places.append(
          {item, QRect(x, middle - size.height() / 2, size.width(), size.height())});
      x += size.width() + spacing;
    }
    int right = width;
    // Walking the trailing items backwards from the right edge keeps them in added order, the last
    // one flush right.
    for (auto item = row.trailing.rbegin(); item != row.trailing.rend(); ++item) {
      QSize size = (*item)->sizeHint();
      right -= size.width();
      result.places.append(
          {*item, QRect(right, middle - size.height() / 2, size.width(), size.height())});
      right -= spacing;
    }
    y += height + metrics_.rowSpacing;
  }
  result.height = rows.isEmpty() ? 0 : y - metrics_.rowSpacing;
  return result;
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
  // With the default metrics and controls 162 wide: width 400 leaves 400 - 162 - 6 = 232, at least
  // 180, so one row; width 300 leaves 132, so not.
  return metrics_.minSearchWidth <= width - controlsWidth() - metrics_.spacing;
}

QSize FilterBarLayout::sizeThatFits(std::optional<int> proposed) const {
  int controls = controlsWidth();
  // Unproposed, the bar asks for the controls plus the widest search field: 162 + 6 + 320 = 488.
  int width = proposed.value_or(controls + metrics_.spacing + metrics_.maxSearchWidth);
  int searchHeight = heightOffered(search(), metrics_.minSearchWidth);
  if (fitsOnOneRow(width)) return {width, std::max(searchHeight, controlsHeight())};
  if (controls <= width) return {width, searchHeight + metrics_.rowSpacing + controlsHeight()};
  // Too narrow for the controls' row: they wrap, down to the widest of them.
  width = std::max({width, widestControl(), metrics_.minSearchWidth});
  return {width, searchHeight + metrics_.rowSpacing + flow(width).height};
}

QSize FilterBarLayout::withMargins(QSize size) const {
  QMargins margins = contentsMargins();
  return size.grownBy(margins);
}

QSize FilterBarLayout::sizeHint() const { return withMargins(sizeThatFits(std::nullopt)); }

QSize FilterBarLayout::minimumSize() const {
  // As narrow as the widest control (the others wrap around it), and as high as the two rows
  // that the bar takes when its column gives it the room it asks for; narrower, the height for
  // the width says how many rows it needs.
  int narrowest = std::max(widestControl(), metrics_.minSearchWidth);
  // Proposing exactly controlsWidth() always fails fitsOnOneRow() but fits the controls, so this
  // is the two-row height.
  return withMargins({narrowest, sizeThatFits(controlsWidth()).height()});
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
    // The search field takes what the controls leave, up to its maximum; the leading group follows
    // it and the trailing group stays pinned right, any slack lying between them.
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
    int controlsTop = bounds.top() + searchHeight + metrics_.rowSpacing;
    // Same test as the wrapping case of sizeThatFits(), so these rows match the height reported
    // for this width.
    if (controls > width) {
      for (const auto& [item, place] : flow(width).places) {
        item->setGeometry(place.translated(bounds.left(), controlsTop));
      }
      // flow() has placed every control, so the single-row placement below is skipped.
      return;
    }
    // One controls row under the search field, its items centred on that row's middle.
    rowMiddle = controlsTop + controlsHeight() / 2;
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
