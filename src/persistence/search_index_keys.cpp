#include "persistence/search_index_keys.h"

#include "persistence/sql/statement.h"

namespace wirelark {

bool SearchIndexKeys::areConsistent(Connection& db) {
  // "txn_fts_content" is FTS5's table of the index's own copy of its texts: "id" is the rowid and
  // "c0" the first declared column, the transaction identifier.
  Statement mismatch(db,
                     "SELECT EXISTS (SELECT 1 FROM txn_fts_content AS f"
                     " LEFT JOIN txn ON txn.rowid = f.id WHERE txn.id IS NOT f.c0)");
  return mismatch.step() && mismatch.columnInt64(0) == 0;
}

void SearchIndexKeys::rekey(Connection& db) {
  // The rows are staged in a table of the database itself rather than a temporary one, which
  // SQLite would spill into the shared temporary directory. It lives only inside this
  // transaction: created, used and dropped before the commit, so no reader ever sees it.
  db.execute(
      "CREATE TABLE txn_fts_rekey (newRowid INTEGER PRIMARY KEY, id, url, headers, body);"
      "INSERT INTO txn_fts_rekey (newRowid, id, url, headers, body)"
      " SELECT newRowid, id, url, headers, body FROM ("
      "  SELECT txn.rowid AS newRowid, f.id AS id, f.url AS url, f.headers AS headers,"
      "   f.body AS body, ROW_NUMBER() OVER (PARTITION BY txn.rowid"
      "    ORDER BY f.rowid = txn.rowid DESC, f.rowid DESC) AS rank"
      "  FROM txn_fts AS f JOIN txn ON txn.id = f.id)"
      " WHERE rank = 1;"
      "DELETE FROM txn_fts;"
      "INSERT INTO txn_fts (rowid, id, url, headers, body)"
      " SELECT newRowid, id, url, headers, body FROM txn_fts_rekey;"
      "DROP TABLE txn_fts_rekey;");
}

}  // namespace wirelark
