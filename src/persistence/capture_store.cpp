#include "persistence/capture_store.h"

#include "persistence/capture_schema.h"
#include "persistence/record_coding.h"
#include "persistence/shared_container.h"
#include "persistence/sql/database_pool.h"
#include "persistence/sql/database_queue.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

// Newest session first (by its start; a row whose session row is gone ranks by its own start),
// then newest `seq` first within a session.
constexpr const char* newestFirst =
    " FROM txn LEFT JOIN session ON session.id = txn.sessionId"
    " ORDER BY COALESCE(session.startedAt, txn.startedAt) DESC, txn.sessionId DESC,"
    " txn.seq DESC";

constexpr const char* removeOrphanIndexRows =
    "DELETE FROM txn_fts WHERE id NOT IN (SELECT id FROM txn)";

// Pruning deletes at most this many rows in one go.
constexpr int64_t maxPrunedPerCall = 1000000;

std::string upsertTransactionSQL() {
  const auto& columns = RecordCoding::transactionColumns();
  std::string names, placeholders, updates;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      names += ", ";
      placeholders += ", ";
    }
    names += columns[i];
    placeholders += "?";
    if (columns[i] == "id") continue;
    if (!updates.empty()) updates += ", ";
    updates += columns[i] + " = excluded." + columns[i];
  }
  // An upsert rather than REPLACE: the row is replaced whole but keeps its rowid, which is also
  // the rowid of its full-text row, so updating an index row is a lookup by rowid.
  return "INSERT INTO txn (" + names + ") VALUES (" + placeholders +
         ") ON CONFLICT(id) DO UPDATE SET " + updates + " RETURNING rowid";
}

struct IndexRow {
  std::string url;
  std::string headers;
  std::string body;
};

void appendBodyFileNames(const Statement& row, std::vector<std::string>& names) {
  auto rowNames = RecordCoding::bodyFileNames(row);
  names.insert(names.end(), rowNames.begin(), rowNames.end());
}

std::vector<std::string> readBodyFileNames(Statement& query) {
  std::vector<std::string> names;
  while (query.step()) appendBodyFileNames(query, names);
  return names;
}

std::vector<Transaction> readTransactions(Statement& query) {
  std::vector<Transaction> rows;
  while (query.step()) rows.push_back(RecordCoding::decodeTransaction(query));
  return rows;
}

}  // namespace

std::unique_ptr<CaptureStore> CaptureStore::open(Role role, const FileManager& fileManager) {
  SharedContainer container(fileManager);
  std::unique_ptr<DatabaseWriter> writer;
  if (role == Role::writer) {
    writer = std::make_unique<DatabaseQueue>(container.databaseURL());
  } else {
    writer = std::make_unique<DatabasePool>(container.databaseURL());
  }
  auto migrator = CaptureSchema::migrator();
  writer->withWriterConnection([&](Connection& connection) { migrator.migrate(connection); });
  return std::unique_ptr<CaptureStore>(
      new CaptureStore(std::move(writer), container.bodiesDirectory()));
}

CaptureStore::CaptureStore(std::unique_ptr<DatabaseWriter> writer,
                           std::filesystem::path bodiesDirectory)
    : dbWriter_(std::move(writer)), bodiesDirectory_(std::move(bodiesDirectory)) {}

void CaptureStore::startSession(const CaptureSession& session) {
  dbWriter_->write([&](Connection& db) {
    std::optional<std::string> name = session.name;
    if (!name) {
      Statement stored(db, "SELECT name FROM session WHERE id = ?");
      stored.bind(1, session.id);
      if (stored.step() && !stored.isNull(0)) name = stored.columnText(0);
    }
    Statement insert(db,
                     "INSERT OR REPLACE INTO session (id, startedAt, endedAt, name) "
                     "VALUES (?, ?, ?, ?)");
    insert.bind(1, session.id).bind(2, RecordCoding::encodeDate(session.startedAt));
    if (session.endedAt) {
      insert.bind(3, RecordCoding::encodeDate(*session.endedAt));
    } else {
      insert.bind(3, nullptr);
    }
    insert.bind(4, name).run();
  });
}

void CaptureStore::renameSession(const std::string& id, const std::optional<std::string>& name) {
  std::optional<std::string> trimmed;
  if (name) {
    std::string value = text::trimWhitespaceAndNewlines(*name);
    if (!value.empty()) trimmed = std::move(value);
  }
  dbWriter_->write([&](Connection& db) {
    Statement update(db, "UPDATE session SET name = ? WHERE id = ?");
    update.bind(1, trimmed).bind(2, id).run();
  });
}

void CaptureStore::endSession(const std::string& id, TimePoint at) {
  dbWriter_->write([&](Connection& db) {
    Statement update(db, "UPDATE session SET endedAt = ? WHERE id = ?");
    update.bind(1, RecordCoding::encodeDate(at)).bind(2, id).run();
  });
}

std::vector<std::string> CaptureStore::deleteSession(const std::string& id) {
  return dbWriter_->write([&](Connection& db) {
    Statement rows(db,
                   "SELECT requestBody, responseBody, webSocketFrames FROM txn "
                   "WHERE sessionId = ?");
    rows.bind(1, id);
    auto names = readBodyFileNames(rows);
    Statement deleteRows(db, "DELETE FROM txn WHERE sessionId = ?");
    deleteRows.bind(1, id).run();
    Statement deleteSessionRow(db, "DELETE FROM session WHERE id = ?");
    deleteSessionRow.bind(1, id).run();
    db.execute(removeOrphanIndexRows);
    return names;
  });
}

void CaptureStore::save(const std::vector<Transaction>& transactions, bool indexBodies) {
  if (transactions.empty()) return;
  // Body files are read and decoded before the write begins, so indexing never holds the
  // database lock that the window's writes wait on.
  std::vector<std::optional<IndexRow>> indexRows;
  indexRows.reserve(transactions.size());
  for (const auto& t : transactions) {
    if (t.state == Transaction::State::active) {
      indexRows.emplace_back();
      continue;
    }
    IndexRow row{t.url(), SearchIndexer::headersText(t), {}};
    if (indexBodies) {
      if (auto request = SearchIndexer::bodyText(t.requestBody, bodiesDirectory_)) {
        row.body = *request + "\n";
      }
      if (auto response = SearchIndexer::bodyText(t.responseBody, bodiesDirectory_)) {
        row.body += *response;
      }
    }
    indexRows.emplace_back(std::move(row));
  }

  dbWriter_->write([&](Connection& db) {
    Statement upsert(db, upsertTransactionSQL());
    Statement removeIndexRow(db, "DELETE FROM txn_fts WHERE rowid = ?");
    Statement insertIndexRow(
        db, "INSERT INTO txn_fts(rowid, id, url, headers, body) VALUES (?, ?, ?, ?, ?)");
    for (size_t i = 0; i < transactions.size(); ++i) {
      const auto& t = transactions[i];
      upsert.reset();
      RecordCoding::bindTransaction(upsert, t);
      if (!upsert.step()) throw DatabaseError(SQLITE_ERROR, "upsert returned no row");
      int64_t rowid = upsert.columnInt64(0);
      upsert.run();
      if (!indexRows[i]) continue;
      removeIndexRow.reset();
      removeIndexRow.bind(1, rowid).run();
      insertIndexRow.reset();
      insertIndexRow.bind(1, rowid)
          .bind(2, t.id)
          .bind(3, indexRows[i]->url)
          .bind(4, indexRows[i]->headers)
          .bind(5, indexRows[i]->body)
          .run();
    }
  });
}

std::vector<std::string> CaptureStore::retain(int64_t maxTransactions) {
  int64_t keep = std::max<int64_t>(maxTransactions, 0);
  return dbWriter_->write([&](Connection& db) -> std::vector<std::string> {
    Statement count(db, "SELECT COUNT(*) FROM txn");
    if (count.step() && count.columnInt64(0) <= keep) return {};
    Statement rows(db, std::string("SELECT txn.id AS id, txn.requestBody AS requestBody,"
                                   " txn.responseBody AS responseBody,"
                                   " txn.webSocketFrames AS webSocketFrames") +
                           newestFirst + " LIMIT ? OFFSET ?");
    rows.bind(1, maxPrunedPerCall).bind(2, keep);
    std::vector<std::string> ids;
    std::vector<std::string> names;
    while (rows.step()) {
      ids.push_back(rows.columnText(0));
      appendBodyFileNames(rows, names);
    }
    if (ids.empty()) return {};
    Statement remove(db, "DELETE FROM txn WHERE id = ?");
    for (const auto& id : ids) {
      remove.reset();
      remove.bind(1, id).run();
    }
    db.execute(removeOrphanIndexRows);
    return names;
  });
}

std::vector<Transaction> CaptureStore::fetchAll(int64_t limit) {
  auto rows = dbWriter_->read([&](Connection& db) {
    Statement query(db, std::string("SELECT txn.*") + newestFirst + " LIMIT ?");
    query.bind(1, limit);
    return readTransactions(query);
  });
  return {rows.rbegin(), rows.rend()};
}

std::vector<Transaction> CaptureStore::fetchAll(const std::string& sessionID, int64_t limit) {
  auto rows = dbWriter_->read([&](Connection& db) {
    Statement query(db, "SELECT * FROM txn WHERE sessionId = ? ORDER BY seq DESC LIMIT ?");
    query.bind(1, sessionID).bind(2, limit);
    return readTransactions(query);
  });
  return {rows.rbegin(), rows.rend()};
}

std::optional<Transaction> CaptureStore::fetch(const std::string& id) {
  return dbWriter_->read([&](Connection& db) -> std::optional<Transaction> {
    Statement query(db, "SELECT * FROM txn WHERE id = ?");
    query.bind(1, id);
    if (!query.step()) return std::nullopt;
    return RecordCoding::decodeTransaction(query);
  });
}

namespace {

std::vector<CaptureSession> readSessions(Connection& db) {
  Statement query(db, "SELECT * FROM session ORDER BY startedAt DESC");
  std::vector<CaptureSession> sessions;
  while (query.step()) sessions.push_back(RecordCoding::decodeSession(query));
  return sessions;
}

}  // namespace

std::vector<CaptureSession> CaptureStore::fetchSessions() {
  return dbWriter_->read([](Connection& db) { return readSessions(db); });
}

std::vector<SessionSummary> CaptureStore::sessionSummaries() {
  return dbWriter_->read([](Connection& db) {
    auto sessions = readSessions(db);
    Statement totals(db,
                     "SELECT sessionId, COUNT(*) AS n, "
                     "COALESCE(SUM(requestBodySize + responseBodySize), 0) AS bytes\n"
                     "FROM txn GROUP BY sessionId");
    std::map<std::string, std::pair<int64_t, int64_t>> bySession;
    while (totals.step()) {
      bySession[totals.columnText(0)] = {totals.columnInt64(1), totals.columnInt64(2)};
    }
    std::vector<SessionSummary> summaries;
    summaries.reserve(sessions.size());
    for (auto& session : sessions) {
      auto found = bySession.find(session.id);
      int64_t count = found == bySession.end() ? 0 : found->second.first;
      int64_t bytes = found == bySession.end() ? 0 : found->second.second;
      summaries.push_back({std::move(session), count, bytes});
    }
    return summaries;
  });
}

std::vector<std::string> CaptureStore::deleteTransactions(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return dbWriter_->write([&](Connection& db) -> std::vector<std::string> {
    Statement row(db, "SELECT requestBody, responseBody, webSocketFrames FROM txn WHERE id = ?");
    Statement remove(db, "DELETE FROM txn WHERE id = ?");
    std::vector<std::string> names;
    bool found = false;
    for (const auto& id : ids) {
      row.reset();
      row.bind(1, id);
      if (!row.step()) continue;
      found = true;
      appendBodyFileNames(row, names);
      row.reset();
      remove.reset();
      remove.bind(1, id).run();
    }
    if (!found) return {};
    db.execute(removeOrphanIndexRows);
    return names;
  });
}

std::vector<std::string> CaptureStore::clearAll() {
  return dbWriter_->write([](Connection& db) {
    Statement rows(db, "SELECT requestBody, responseBody, webSocketFrames FROM txn");
    auto names = readBodyFileNames(rows);
    db.execute("DELETE FROM txn; DELETE FROM session; DELETE FROM txn_fts;");
    return names;
  });
}

std::optional<std::string> CaptureStore::searchPattern(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool tokenChar =
        byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (tokenChar) {
      current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  if (tokens.empty()) return std::nullopt;
  // Each token is an FTS5 string: no token can be read as an operator (NOT, OR, NEAR) or a column
  // filter, whatever the user typed. Tokens never hold '"', which is a separator.
  std::string pattern;
  for (const auto& token : tokens) {
    if (!pattern.empty()) pattern += ' ';
    pattern += '"' + token + "\"*";
  }
  return pattern;
}

std::map<std::string, SearchHit> CaptureStore::search(const std::string& text) {
  auto pattern = searchPattern(text);
  if (!pattern) return {};
  return dbWriter_->read([&](Connection& db) {
    std::map<std::string, SearchHit> hits;
    Statement query(db, "SELECT id FROM txn_fts WHERE txn_fts MATCH ?");
    for (SearchField field : SearchFieldInfo::allCases) {
      std::string expression =
          std::string(SearchFieldInfo::rawValue(field)) + " : (" + *pattern + ")";
      query.reset();
      query.bind(1, expression);
      while (query.step()) hits[query.columnText(0)].fields.insert(field);
    }
    return hits;
  });
}

}  // namespace wirelark
