#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/content_kind.h"
#include "persistence/search_indexer.h"
#include "persistence/transaction.h"

namespace wirelark {

// The rows of a list, by reference into the traffic model's snapshot: filtering 5000 rows never
// copies one.
using TransactionRefs = std::vector<const Transaction*>;

TransactionRefs refsOf(const std::vector<Transaction>& transactions);

// The status picker's choices (get and post are not offered there, but filter when set).
enum class TrafficFilter { all, errors, get, post, clientError, serverError };

// Status, content kind and search, in that order; keeps the input order. `hits` are the capture
// store's full-text hits for the same search text.
TransactionRefs filterTransactions(const TransactionRefs& rows, TrafficFilter status,
                                   std::optional<ContentKind> kind, std::string_view query,
                                   const std::map<std::string, SearchHit>& hits);

// Hides what the user usually doesn't want to see under all traffic, and counts it.
struct NoiseFilter {
  bool hideEncrypted = true;
  bool hideSystem = true;

  struct Result {
    TransactionRefs rows;
    int64_t hiddenEncrypted = 0;
    int64_t hiddenSystem = 0;
  };

  Result apply(const TransactionRefs& rows) const;
  // A tunnelled row that is not a certificate refusal: a connection nobody could read.
  static bool isPassThrough(const Transaction& row);
};

// Whether a client application is the machine's own background traffic. Main thread only: the
// verdicts for desktop IDs are cached for the life of the process.
class SystemServices {
 public:
  SystemServices() = delete;

  // No identifier (traffic nobody could attribute) counts as system traffic; otherwise the
  // engine's isSystemService() with what the identifier tells: a desktop-file ID is a service
  // when its entry hides itself (NoDisplay or Hidden), an executable path by its folder.
  static bool isSystemClient(const std::optional<std::string>& appID);

 private:
  static bool isBackgroundEntry(const std::string& desktopID);
};

}  // namespace wirelark
