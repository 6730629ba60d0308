#pragma once

#include "persistence/sql/connection.h"

namespace wirelark {

// Keeps the full-text index keyed by its rows. Each index row shares the rowid of its `txn` row,
// so that saving, updating and pruning find it without a scan (the index's `id` column cannot be
// searched). But `txn` has no INTEGER PRIMARY KEY, and SQLite may renumber its rowids: a `.dump`
// and restore (the usual repair) or a VACUUM does. Then saves would overwrite other rows' index
// rows, updates would leave the old words findable, and the index would hold rows of deleted
// exchanges. Every open checks that each index row's rowid names the row of its own transaction
// identifier, and re-keys the index when one does not.
struct SearchIndexKeys {
  // True when every index row sits at the rowid of the `txn` row with its identifier. Reads only
  // the identifier column of the index's own content table, never the indexed texts.
  static bool areConsistent(Connection& db);

  // Inside the caller's write transaction: moves each transaction's index row to that row's
  // rowid. An index row whose transaction is gone is dropped; of several index rows of one
  // transaction, the one at its rowid wins (it was written last), else the newest. The texts are
  // kept as they are, so rows stay indexed as they were saved (with or without body text).
  static void rekey(Connection& db);
};

}  // namespace wirelark
