#include "persistence/capture_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "persistence/body_files.h"
#include "persistence/capture_schema.h"
#include "persistence/record_coding.h"
#include "persistence/search_index_keys.h"
#include "persistence/shared_container.h"
#include "persistence/sql/database_pool.h"
#include "persistence/sql/database_queue.h"
#include "shared/base/log.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

const Log& storeLog() {
  static const Log log(Log::engineSubsystem, "CaptureStore");
  return log;
}

// Newest session first (by its start; a row whose session row is gone ranks by its own start),
// then newest `seq` first within a session.
//
// Start times are stored to the millisecond, so two sessions can share one. Such a tie goes to
// the session row's rowid: every start (a first one, or a restart, which replaces the row) takes
// a rowid above all rows there are, so the later start ranks newer whatever the ids. A VACUUM or a
// dump and restore may renumber rowids but copies rows in rowid order, which keeps that order.
// Rows whose session row is gone have no rowid and rank after sessions of the same start.
constexpr const char* newestFirst =
    " FROM txn LEFT JOIN session ON session.id = txn.sessionId"
    " ORDER BY COALESCE(session.startedAt, txn.startedAt) DESC, session.rowid DESC,"
    " txn.sessionId DESC, txn.seq DESC";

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

// The texts of a row's index row; absent for an active row, which has none. Built before the
// write begins, so reading body files never holds the lock that the window's writes wait on.
std::optional<IndexRow> indexRowFor(const Transaction& t, bool indexBodies,
                                    const std::filesystem::path& bodiesDirectory,
                                    const std::optional<std::string>& requestPrefix,
                                    const std::optional<std::string>& responsePrefix) {
  if (t.state == Transaction::State::active) return std::nullopt;
  IndexRow row{t.url(), SearchIndexer::headersText(t), {}};
  if (indexBodies) {
    if (auto request = SearchIndexer::bodyText(t.requestBody, bodiesDirectory, requestPrefix)) {
      row.body = std::move(*request);
      row.body += '\n';
    }
    if (auto response = SearchIndexer::bodyText(t.responseBody, bodiesDirectory, responsePrefix)) {
      row.body += *response;
    }
  }
  return row;
}

void deleteIndexRows(Connection& db, const std::vector<int64_t>& rowids);

// Upserts every row, then replaces the index rows of the finished ones.
void writeBatch(Connection& db, const std::vector<const Transaction*>& rows,
                const std::vector<std::optional<IndexRow>>& indexRows) {
  // Every row first, then every index row: a statement that may need rolling back opens a
  // savepoint, and at each savepoint FTS5 writes out its pending terms. Interleaved, each upsert
  // would write out the index row before it; this way the index is written once per batch.
  std::vector<int64_t> rowids;
  rowids.reserve(rows.size());
  Statement upsert(db, upsertTransactionSQL());
  for (const Transaction* t : rows) {
    upsert.reset();
    RecordCoding::bindTransaction(upsert, *t);
    if (!upsert.step()) throw DatabaseError(SQLITE_ERROR, "upsert returned no row");
    rowids.push_back(upsert.columnInt64(0));
    upsert.run();
  }
  // Each row's index row comes from its last finished version in the batch (a row listed twice
  // ends as it would after two saves in turn); the index rows it replaces go in one statement.
  std::vector<size_t> chosen;
  std::unordered_set<int64_t> seen;
  for (size_t i = rows.size(); i-- > 0;) {
    if (indexRows[i] && seen.insert(rowids[i]).second) chosen.push_back(i);
  }
  std::reverse(chosen.begin(), chosen.end());
  std::vector<int64_t> indexed;
  indexed.reserve(chosen.size());
  for (size_t i : chosen) indexed.push_back(rowids[i]);
  deleteIndexRows(db, indexed);
  Statement insertIndexRow(
      db, "INSERT INTO txn_fts(rowid, id, url, headers, body) VALUES (?, ?, ?, ?, ?)");
  for (size_t i : chosen) {
    insertIndexRow.reset();
    insertIndexRow.bind(1, rowids[i])
        .bind(2, rows[i]->id)
        .bind(3, indexRows[i]->url)
        .bind(4, indexRows[i]->headers)
        .bind(5, indexRows[i]->body)
        .run();
  }
}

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

// The sessions that own rows, ranked as the store ranks rows (newest start first, a tie to the
// later start), with their row counts. Within a session `txn_session_seq` gives the order, so
// listing and pruning walk that index instead of sorting the table. Absent when some row's session
// row is gone: such rows rank by their own start, one by one, and only the full sort can place
// them.
struct SessionRows {
  std::string sessionId;
  int64_t count = 0;
};

std::optional<std::vector<SessionRows>> rankedSessions(Connection& db) {
  Statement query(db,
                  "SELECT g.sessionId, g.n, session.startedAt IS NULL"
                  " FROM (SELECT sessionId, COUNT(*) AS n FROM txn GROUP BY sessionId) AS g"
                  " LEFT JOIN session ON session.id = g.sessionId"
                  " ORDER BY session.startedAt DESC, session.rowid DESC, g.sessionId DESC");
  std::vector<SessionRows> sessions;
  while (query.step()) {
    if (query.columnInt64(2) != 0) return std::nullopt;
    sessions.push_back({query.columnText(0), query.columnInt64(1)});
  }
  return sessions;
}

// Rows chosen for deletion: their rowids (which are also their index rows' rowids) and the names
// of their body files.
struct DoomedRows {
  std::vector<int64_t> rowids;
  std::vector<std::string> bodyFileNames;

  void take(const Statement& row) {
    rowids.push_back(row.columnInt64(0));
    appendBodyFileNames(row, bodyFileNames);
  }
};

constexpr const char* doomedColumns =
    "SELECT txn.rowid, txn.requestBody AS requestBody, txn.responseBody AS responseBody,"
    " txn.webSocketFrames AS webSocketFrames";

// A list of rowids as one JSON array, so that one statement handles them all (`json_each`).
std::string rowidList(const std::vector<int64_t>& rowids) {
  std::string list = "[";
  for (int64_t rowid : rowids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(rowid);
  }
  list += ']';
  return list;
}

// Deletes the index rows of these rowids in one statement. Each statement that writes to the
// index opens a savepoint, and at every savepoint FTS5 writes out its pending terms; one
// statement per row would write the index out once per row instead of once per batch.
void deleteIndexRows(Connection& db, const std::vector<int64_t>& rowids) {
  if (rowids.empty()) return;
  Statement remove(db, "DELETE FROM txn_fts WHERE rowid IN (SELECT value FROM json_each(?))");
  remove.bind(1, rowidList(rowids)).run();
}

// Deletes the rows and then their index rows, by rowid: no statement here scans a table.
void deleteRows(Connection& db, const DoomedRows& doomed) {
  if (doomed.rowids.empty()) return;
  std::string list = rowidList(doomed.rowids);
  Statement removeRows(db, "DELETE FROM txn WHERE rowid IN (SELECT value FROM json_each(?))");
  removeRows.bind(1, list).run();
  deleteIndexRows(db, doomed.rowids);
}

// Keeps the newest `maxTransactions` rows; returns the body file names of the rest.
std::vector<std::string> pruneTo(Connection& db, int64_t maxTransactions) {
  int64_t keep = std::max<int64_t>(maxTransactions, 0);
  DoomedRows doomed;
  if (auto sessions = rankedSessions(db)) {
    // Walk each session's rows newest first by `txn_session_seq`; only the rows past the kept
    // count are read, so a flush on a full table costs its few pruned rows, not a sort of all.
    Statement beyond(db, std::string(doomedColumns) +
                             " FROM txn WHERE sessionId = ? ORDER BY seq DESC LIMIT ? OFFSET ?");
    int64_t remaining = keep;
    for (const auto& session : *sessions) {
      if (session.count <= remaining) {
        remaining -= session.count;
        continue;
      }
      int64_t room = maxPrunedPerCall - static_cast<int64_t>(doomed.rowids.size());
      if (room <= 0) break;
      beyond.reset();
      beyond.bind(1, session.sessionId).bind(2, room).bind(3, remaining);
      while (beyond.step()) doomed.take(beyond);
      remaining = 0;
    }
  } else {
    Statement rows(db, std::string(doomedColumns) + newestFirst + " LIMIT ? OFFSET ?");
    rows.bind(1, maxPrunedPerCall).bind(2, keep);
    while (rows.step()) doomed.take(rows);
  }
  if (doomed.rowids.empty()) return {};
  deleteRows(db, doomed);
  return std::move(doomed.bodyFileNames);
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
  if (!writer->read([](Connection& db) { return SearchIndexKeys::areConsistent(db); })) {
    bool rekeyed = writer->write([](Connection& db) {
      // Another handle may have mended it meanwhile.
      if (SearchIndexKeys::areConsistent(db)) return false;
      SearchIndexKeys::rekey(db);
      return true;
    });
    if (rekeyed) storeLog().notice("search index re-keyed to its rows (their rowids had changed)");
  }
  auto store = std::unique_ptr<CaptureStore>(
      new CaptureStore(std::move(writer), container.bodiesDirectory()));
  if (role == Role::writer) store->takeWriterLock(container.root() / "capture.writer.lock");
  return store;
}

namespace {

bool lockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void CaptureStore::takeWriterLock(const std::filesystem::path& lockPath) {
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    storeLog().error("writer lock unavailable: " +
                     std::error_code(errno, std::generic_category()).message());
    return;
  }
  if (lockFile(lock.get(), LOCK_EX | LOCK_NB)) {
    // No other writer has the store open: what is unfinished was left by one that died.
    try {
      Repair repair = repairAfterCrash();
      if (repair != Repair{}) {
        storeLog().notice(
            "repaired after an unfinished run: " + std::to_string(repair.sessionsEnded) +
            " sessions ended, " + std::to_string(repair.rowsFailed) + " active rows failed, " +
            std::to_string(repair.orphanFilesRemoved) + " body files without a row removed");
      }
      repairedAtOpen_ = repair;
    } catch (const std::exception& error) {
      storeLog().error(std::string("repair after an unfinished run failed: ") + error.what());
    }
  }
  // Shared from now on: other writers may open beside this one, but none repairs under it.
  lockFile(lock.get(), LOCK_SH);
  writerLock_ = std::move(lock);
}

namespace {

// A reference made before its file was written: make it tell what reached the disk.
void cutToDisk(std::optional<BodyRef>& ref, const std::filesystem::path& bodiesDirectory) {
  if (!ref) return;
  struct stat info {};
  if (!BodyFiles::isPlainName(ref->fileName) ||
      ::lstat((bodiesDirectory / ref->fileName).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    ref.reset();
    return;
  }
  if (info.st_size < ref->storedSize) {
    ref->storedSize = info.st_size;
    ref->truncated = true;
  }
}

}  // namespace

CaptureStore::Repair CaptureStore::repairAfterCrash() {
  return dbWriter_->write([&](Connection& db) {
    Repair repair;
    // The last row's time is the last moment the run is known to have been capturing.
    db.execute(
        "UPDATE session SET endedAt = MAX(startedAt, COALESCE((SELECT MAX(COALESCE(txn.endedAt,"
        " txn.firstByteAt, txn.startedAt)) FROM txn WHERE txn.sessionId = session.id),"
        " startedAt)) WHERE endedAt IS NULL");
    repair.sessionsEnded = db.changes();

    Statement active(db, "SELECT * FROM txn WHERE state = 'active'");
    std::vector<Transaction> rows = readTransactions(active);
    if (!rows.empty()) {
      std::vector<const Transaction*> pointers;
      std::vector<std::optional<IndexRow>> indexRows;
      for (auto& row : rows) {
        row.state = Transaction::State::failed;
        row.stateDetail = std::string(endedUnexpectedly);
        row.endedAt = row.firstByteAt.value_or(row.startedAt);
        // Its files were still being written: a name may have no file, or a shorter one.
        cutToDisk(row.requestBody, bodiesDirectory_);
        cutToDisk(row.responseBody, bodiesDirectory_);
        cutToDisk(row.webSocketFrames, bodiesDirectory_);
      }
      for (const auto& row : rows) {
        pointers.push_back(&row);
        indexRows.push_back(indexRowFor(row, true, bodiesDirectory_, std::nullopt, std::nullopt));
      }
      writeBatch(db, pointers, indexRows);
      repair.rowsFailed = static_cast<int64_t>(rows.size());
    }

    // Files written before their row's batch was committed. Listed under the write lock, so no
    // row that names one can be committed meanwhile.
    Statement named(db, "SELECT requestBody, responseBody, webSocketFrames FROM txn");
    auto names = readBodyFileNames(named);
    std::unordered_set<std::string> kept(names.begin(), names.end());
    std::error_code error;
    for (std::filesystem::directory_iterator it(bodiesDirectory_, error), end; !error && it != end;
         it.increment(error)) {
      std::string name = it->path().filename().string();
      std::error_code typeError;
      if (kept.count(name) || !it->is_regular_file(typeError)) continue;
      if (::unlink(it->path().c_str()) == 0) ++repair.orphanFilesRemoved;
    }
    return repair;
  });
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
    DoomedRows doomed;
    Statement rows(db, std::string(doomedColumns) + " FROM txn WHERE sessionId = ?");
    rows.bind(1, id);
    while (rows.step()) doomed.take(rows);
    deleteRows(db, doomed);
    Statement deleteSessionRow(db, "DELETE FROM session WHERE id = ?");
    deleteSessionRow.bind(1, id).run();
    return std::move(doomed.bodyFileNames);
  });
}

void CaptureStore::save(const std::vector<Transaction>& transactions, bool indexBodies) {
  if (transactions.empty()) return;
  std::vector<const Transaction*> rows;
  std::vector<std::optional<IndexRow>> indexRows;
  rows.reserve(transactions.size());
  indexRows.reserve(transactions.size());
  for (const auto& t : transactions) {
    rows.push_back(&t);
    indexRows.push_back(indexRowFor(t, indexBodies, bodiesDirectory_, std::nullopt, std::nullopt));
  }
  dbWriter_->write([&](Connection& db) { writeBatch(db, rows, indexRows); });
}

void CaptureStore::save(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::vector<const Transaction*> rows;
  std::vector<std::optional<IndexRow>> indexRows;
  rows.reserve(entries.size());
  indexRows.reserve(entries.size());
  for (const auto& entry : entries) {
    rows.push_back(&entry.transaction);
    indexRows.push_back(indexRowFor(entry.transaction, entry.indexBodies, bodiesDirectory_,
                                    entry.requestBodyPrefix, entry.responseBodyPrefix));
  }
  dbWriter_->write([&](Connection& db) { writeBatch(db, rows, indexRows); });
}

std::vector<std::string> CaptureStore::retain(int64_t maxTransactions) {
  return dbWriter_->write([&](Connection& db) { return pruneTo(db, maxTransactions); });
}

std::vector<Transaction> CaptureStore::fetchAll(int64_t limit) {
  auto rows = dbWriter_->read([&](Connection& db) {
    auto sessions = rankedSessions(db);
    if (!sessions) {
      Statement query(db, std::string("SELECT txn.*") + newestFirst + " LIMIT ?");
      query.bind(1, limit);
      return readTransactions(query);
    }
    // A negative limit lists everything, as SQLite's LIMIT does.
    const int64_t wanted = limit < 0 ? std::numeric_limits<int64_t>::max() : limit;
    std::vector<Transaction> rows;
    Statement query(db, "SELECT * FROM txn WHERE sessionId = ? ORDER BY seq DESC LIMIT ?");
    for (const auto& session : *sessions) {
      int64_t remaining = wanted - static_cast<int64_t>(rows.size());
      if (remaining <= 0) break;
      query.reset();
      query.bind(1, session.sessionId).bind(2, remaining);
      while (query.step()) rows.push_back(RecordCoding::decodeTransaction(query));
    }
    return rows;
  });
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<Transaction> CaptureStore::fetchAll(const std::string& sessionID, int64_t limit) {
  auto rows = dbWriter_->read([&](Connection& db) {
    Statement query(db, "SELECT * FROM txn WHERE sessionId = ? ORDER BY seq DESC LIMIT ?");
    query.bind(1, sessionID).bind(2, limit);
    return readTransactions(query);
  });
  std::reverse(rows.begin(), rows.end());
  return rows;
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
  // Ranked as rows are (`newestFirst`): a tie in the stored start goes to the later start.
  Statement query(db, "SELECT * FROM session ORDER BY startedAt DESC, rowid DESC");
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
    DoomedRows doomed;
    Statement row(db, std::string(doomedColumns) + " FROM txn WHERE id = ?");
    std::unordered_set<int64_t> taken;
    for (const auto& id : ids) {
      row.reset();
      row.bind(1, id);
      // An identifier listed twice names one row: its files are returned once.
      if (row.step() && taken.insert(row.columnInt64(0)).second) doomed.take(row);
    }
    if (doomed.rowids.empty()) return {};
    deleteRows(db, doomed);
    return std::move(doomed.bodyFileNames);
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
