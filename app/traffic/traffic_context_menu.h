#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/traffic/traffic_action.h"
#include "app/traffic/traffic_filter.h"

class QMenu;
class QWidget;

namespace wirelark {

// The traffic table's context menu for the rows a right-click applies to. The menu changes
// nothing itself: each item hands its TrafficAction to the callback.
class TrafficContextMenu {
 public:
  struct Item {
    QString title;  // empty for a separator
    std::optional<TrafficAction> action;

    bool isSeparator() const { return !action; }
  };

  TrafficContextMenu() = delete;

  // `rows` are the table's current rows; an empty set gives no items.
  static std::vector<Item> items(const std::set<std::string>& ids, const TransactionRefs& rows);
  // A menu of those items, or none when there are no items (a click on blank space).
  static QMenu* build(const std::vector<Item>& items,
                      const std::function<void(const TrafficAction&)>& action, QWidget* parent);
};

}  // namespace wirelark
