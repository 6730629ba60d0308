#pragma once

#include <QAbstractButton>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "app/kit/binding.h"

namespace wirelark {

// The drawing and the presses of a segmented tab bar, by segment index. `SegmentedTabs` adds the
// values and the binding.
class SegmentedTabsBar : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedTabsBar(const std::vector<QString>& labels, QWidget* parent = nullptr);

  // The segment drawn as selected; none when the bound value belongs to no segment.
  std::optional<int> selectedIndex() const { return selected_; }
  QAbstractButton* segment(int index) const { return segments_.at(static_cast<size_t>(index)); }
  int count() const { return static_cast<int>(segments_.size()); }
  // The highlight's move to a newly pressed segment (0.15 seconds, easing out).
  const QVariantAnimation& selectionAnimation() const { return animation_; }

 signals:
  void segmentPressed(int index);

 protected:
  void showSelection(std::optional<int> index, bool animated);
  void paintEvent(QPaintEvent* event) override;

 private:
  QRectF highlightRect() const;

  std::vector<QAbstractButton*> segments_;
  std::optional<int> selected_;
  std::optional<int> previous_;
  QVariantAnimation animation_;
};

// A segmented tab bar over values of one type: one segment per item (label, value), values
// distinct; the selected segment is the one whose value the caller's binding holds, and pressing
// a segment writes its value through the binding (also when it is already selected).
template <typename Value>
class SegmentedTabs : public SegmentedTabsBar {
 public:
  SegmentedTabs(std::vector<std::pair<QString, Value>> items, Binding<Value> selection,
                QWidget* parent = nullptr)
      : SegmentedTabsBar(labels(items), parent),
        items_(std::move(items)),
        selection_(std::move(selection)) {
    refresh(false);
    connect(this, &SegmentedTabsBar::segmentPressed, this, [this](int index) {
      selection_.set(items_[static_cast<size_t>(index)].second);
      refresh(true);
    });
  }

  // Reads the binding again (its owner changed the value).
  void refresh(bool animated = false) {
    std::optional<int> index;
    auto current = selection_.get();
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].second == current) index = static_cast<int>(i);
    }
    showSelection(index, animated);
  }

 private:
  static std::vector<QString> labels(const std::vector<std::pair<QString, Value>>& items) {
    std::vector<QString> result;
    for (const auto& item : items) result.push_back(item.first);
    return result;
  }

  std::vector<std::pair<QString, Value>> items_;
  Binding<Value> selection_;
};

}  // namespace wirelark
