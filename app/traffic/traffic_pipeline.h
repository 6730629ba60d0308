#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/kit/content_kind.h"
#include "app/shell/sidebar_item.h"
#include "app/traffic/traffic_filter.h"

namespace wirelark {

// The traffic table's columns, in their default order.
enum class TrafficColumn {
  seq,
  app,
  status,
  method,
  host,
  path,
  protocol,
  type,
  size,
  time,
  started
};
constexpr int trafficColumnCount = 11;

// The table's sort: one column, one direction. "Type" does not sort.
struct TrafficSort {
  TrafficColumn column = TrafficColumn::seq;
  bool ascending = false;

  static bool isSortable(TrafficColumn column) { return column != TrafficColumn::type; }
  bool operator==(const TrafficSort&) const = default;
};

// Everything in the window that narrows and orders the list.
struct TrafficQuery {
  std::optional<SidebarItem> sidebar = SidebarItem::of(SidebarItem::Case::allTraffic);
  std::optional<std::string> methodFilter;
  TrafficFilter status = TrafficFilter::all;
  std::optional<ContentKind> kind;
  std::string search;
  bool hideEncrypted = true;
  bool hideSystem = true;
  // Whether the rules decrypt everything the selected application sends.
  std::function<bool(const std::string& appID)> isAppDecrypted;
  TrafficSort sort;
};

// The rows the window lists: sidebar scope, method, status, kind, search, noise, sort. Pure; runs
// on the main thread over at most the traffic model's 5000 rows.
class TrafficPipeline {
 public:
  TrafficPipeline() = delete;

  static NoiseFilter::Result filteredRows(const std::vector<Transaction>& transactions,
                                          const TrafficQuery& query,
                                          const std::map<std::string, SearchHit>& hits);
  // No filter control narrows the list (sidebar and noise switches don't count).
  static bool isUnfiltered(const TrafficQuery& query);
  // What the noise filter hides as unread pass-through connections, in the model's order; rows it
  // would count as system traffic are left to that count.
  static TransactionRefs hiddenEncryptedRows(const std::vector<Transaction>& transactions,
                                             bool hideSystem);
  // Each capture run's place in the traffic model's rows, which come oldest run first: a larger
  // number is a newer run. `seq` counts from 1 again in every run, so "#" orders by run, then seq.
  using SessionRanks = std::unordered_map<std::string, int>;
  static SessionRanks sessionRanks(const std::vector<Transaction>& transactions);
  // Stable: rows with equal keys keep their order. A run missing from `ranks` counts as oldest.
  static void sort(TransactionRefs& rows, TrafficSort sort, const SessionRanks& ranks = {});
  // The methods the method picker offers.
  static const std::vector<std::string>& methods();
};

}  // namespace wirelark
