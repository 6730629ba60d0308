/*
 * Computes the rows the window lists. filteredRows narrows the model's transactions by sidebar
 * scope, then by method, then by the shared status, kind and search filter. It applies the noise
 * filter only to the all-traffic scope and sorts last. Sorting compares one column at a time. The
 * "#" column orders by capture-run rank, then seq, with ranks taken from each run's first
 * appearance in the model's rows.
 */
#include "app/traffic/traffic_pipeline.h"

#include <algorithm>

#include "app/traffic/transaction_presentation.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Case-insensitive, so a row's "get" matches the picker's "GET".
bool sameMethod(const std::string& a, const std::string& b) {
  if (text::isASCII(a) && text::isASCII(b)) return text::asciiEqualsIgnoringCase(a, b);
  return text::equalsIgnoringCase(a, b);
}

// Absent keys sort before present ones.
template <typename T>
int compareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  // For example, a absent and b present gives 0 - 1 = -1; both absent gives 0.
  if (!a || !b) return int(bool(a)) - int(bool(b));
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

template <typename T>
int compareValues(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An unknown session ranks -1, below every rank sessionRanks hands out, since those start at 0.
int rankOf(const TrafficPipeline::SessionRanks& ranks, const std::string& session) {
  auto found = ranks.find(session);
  return found == ranks.end() ? -1 : found->second;
}

int compare(const Transaction& a, const Transaction& b, TrafficColumn column,
            const TrafficPipeline::SessionRanks& ranks) {
  switch (column) {
    case TrafficColumn::seq:
      // seq restarts in every run, so rows from different runs order by run rank alone. With ranks
      // 0 and 1, every row of run 1 follows run 0 when ascending.
      if (a.sessionId != b.sessionId) {
        return compareValues(rankOf(ranks, a.sessionId), rankOf(ranks, b.sessionId));
      }
      return compareValues(a.seq, b.seq);
    case TrafficColumn::app:
      return compareOptional(a.clientApp, b.clientApp);
    case TrafficColumn::status:
      return compareOptional(a.statusCode, b.statusCode);
    case TrafficColumn::method:
      return compareValues(a.method, b.method);
    case TrafficColumn::host:
      return compareValues(a.host, b.host);
    case TrafficColumn::path:
      return compareValues(a.path, b.path);
    case TrafficColumn::protocol:
      return compareValues(a.httpVersion, b.httpVersion);
    case TrafficColumn::type:
      // Type always compares equal; sort() returns before comparing for it anyway.
      return 0;
    case TrafficColumn::size:
      return compareValues(a.responseBodySize, b.responseBodySize);
    case TrafficColumn::time:
      return compareOptional(a.duration(), b.duration());
    case TrafficColumn::started:
      return compareValues(a.startedAt, b.startedAt);
  }
  return 0;
}

}  // namespace

const std::vector<std::string>& TrafficPipeline::methods() {
  static const std::vector<std::string> list{"GET",    "POST", "PUT",    "PATCH",
                                             "DELETE", "HEAD", "OPTIONS"};
  return list;
}

NoiseFilter::Result TrafficPipeline::filteredRows(const std::vector<Transaction>& transactions,
                                                  const TrafficQuery& query,
                                                  const std::map<std::string, SearchHit>& hits) {
  TransactionRefs rows;
  rows.reserve(transactions.size());
  using Case = SidebarItem::Case;
  std::optional<Case> scope;
  if (query.sidebar) scope = query.sidebar->kind;
  if (scope == Case::app) {
    const std::string& id = query.sidebar->id;
    // With encrypted noise hidden and the whole app decrypted, pass-through rows are dropped here,
    // because the noise filter below never runs for an app scope.
    bool dropPassThrough = query.hideEncrypted && query.isAppDecrypted && query.isAppDecrypted(id);
    for (const auto& row : transactions) {
      if (row.clientAppID != id) continue;
      if (dropPassThrough && NoiseFilter::isPassThrough(row)) continue;
      rows.push_back(&row);
    }
  } else if (scope == Case::domain) {
    for (const auto& row : transactions) {
      if (row.host == query.sidebar->id) rows.push_back(&row);
    }
  } else {
    rows = refsOf(transactions);
  }

  if (query.methodFilter) {
    std::erase_if(rows, [&](const Transaction* row) {
      return !sameMethod(row->method, *query.methodFilter);
    });
  }
  rows = filterTransactions(rows, query.status, query.kind, query.search, hits);

  NoiseFilter::Result result;
  // An absent sidebar counts as all traffic. App and domain scopes skip the noise filter, so both
  // hidden counts stay at zero.
  if (!scope || scope == Case::allTraffic) {
    result = NoiseFilter{query.hideEncrypted, query.hideSystem}.apply(rows);
  } else {
    result.rows = std::move(rows);
  }
  // Ranks come from all transactions, not the filtered rows, so a run keeps its rank whatever the
  // filters remove.
  sort(result.rows, query.sort, sessionRanks(transactions));
  return result;
}

bool TrafficPipeline::isUnfiltered(const TrafficQuery& query) {
  // A search of only spaces and tabs counts as none, as it does in trimmedSearch.
  return query.status == TrafficFilter::all && !query.kind && !query.methodFilter &&
         query.search.find_first_not_of(" \t") == std::string::npos;
}

TransactionRefs TrafficPipeline::hiddenEncryptedRows(const std::vector<Transaction>& transactions,
                                                     bool hideSystem) {
  TransactionRefs rows;
  for (const auto& row : transactions) {
    if (!NoiseFilter::isPassThrough(row)) continue;
    // apply() tests the system rule before the pass-through rule, so these rows fall under the
    // system count instead.
    if (hideSystem && SystemServices::isSystemClient(row.clientAppID)) continue;
    rows.push_back(&row);
  }
  return rows;
}

TrafficPipeline::SessionRanks TrafficPipeline::sessionRanks(
    const std::vector<Transaction>& transactions) {
  SessionRanks ranks;
  // try_emplace keeps a session's first rank; for example, sessions A, A, B, A give A rank 0 and B
  // rank 1.
  for (const auto& row : transactions) ranks.try_emplace(row.sessionId, int(ranks.size()));
  return ranks;
}

void TrafficPipeline::sort(TransactionRefs& rows, TrafficSort sort, const SessionRanks& ranks) {
  if (!TrafficSort::isSortable(sort.column)) return;
  std::stable_sort(rows.begin(), rows.end(), [&](const Transaction* a, const Transaction* b) {
    int order = compare(*a, *b, sort.column, ranks);
    // Descending flips the comparison instead of reversing the result, so ties keep their input
    // order in both directions.
    return sort.ascending ? order < 0 : order > 0;
  });
}

}  // namespace wirelark
