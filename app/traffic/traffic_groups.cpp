/*
 * Builds the sidebar's application and domain lists in one pass over the rows. A hash map from
 * each key to its group's position in the output vector folds every row into one group per key. A
 * stable sort by latest seq, highest first, follows. Both appGroups overloads share one template
 * and differ only in how an entry reaches its Transaction.
 */
#include "app/traffic/traffic_groups.h"

#include <algorithm>
#include <unordered_map>

namespace wirelark {

namespace {

template <typename Row, typename Access>
std::vector<AppGroup> groupApps(const std::vector<Row>& rows, Access access) {
  std::vector<AppGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& entry : rows) {
    const Transaction& row = access(entry);
    if (!row.clientAppID) continue;
    // try_emplace stores the next position only for an unseen ID; for example, IDs a, b, a map to
    // 0, 1, 0 and give counts 2 and 1. The name comes from the first row seen.
    auto [where, added] = index.try_emplace(*row.clientAppID, groups.size());
    if (added) {
      groups.push_back({*row.clientAppID, row.clientApp.value_or(*row.clientAppID), 0, row.seq});
    }
    auto& group = groups[where->second];
    ++group.count;
    group.latestSeq = std::max(group.latestSeq, row.seq);
  }
  // Stable, so groups whose latest seq ties keep the order in which they first appeared.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const AppGroup& a, const AppGroup& b) { return a.latestSeq > b.latestSeq; });
  return groups;
}

}  // namespace

std::vector<AppGroup> appGroups(const std::vector<Transaction>& rows) {
  return groupApps(rows, [](const Transaction& row) -> const Transaction& { return row; });
}

std::vector<AppGroup> appGroups(const std::vector<const Transaction*>& rows) {
  return groupApps(rows, [](const Transaction* row) -> const Transaction& { return *row; });
}

std::vector<DomainGroup> domainGroups(const std::vector<Transaction>& rows) {
  std::vector<DomainGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& row : rows) {
    auto [where, added] = index.try_emplace(row.host, groups.size());
    if (added) {
      DomainGroup group;
      group.host = row.host;
      groups.push_back(std::move(group));
    }
    auto& group = groups[where->second];
    ++group.count;
    if (row.state == Transaction::State::failed || (row.statusCode && *row.statusCode >= 400)) {
      ++group.errorCount;
    }
    // Sizes of zero or below add nothing to the total.
    if (row.responseBodySize > 0) group.bytes += row.responseBodySize;
    group.latestSeq = std::max(group.latestSeq, row.seq);
    // A single row with any other scheme clears httpsOnly for the whole host, and nothing sets it
    // back.
    if (row.scheme != "https") group.httpsOnly = false;
    if (row.note == "ssl-bypass") group.hasSSLBypass = true;
    if (row.isPinningRejected()) group.hasPinned = true;
  }
  std::stable_sort(groups.begin(), groups.end(), [](const DomainGroup& a, const DomainGroup& b) {
    return a.latestSeq > b.latestSeq;
  });
  return groups;
}

}  // namespace wirelark
