#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/capture_session.h"
#include "persistence/record_coding.h"
#include "persistence/search_indexer.h"
#include "persistence/sql/database_writer.h"
#include "persistence/transaction.h"
#include "shared/base/shared_storage.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

// The handle on "capture.sqlite" in the shared directory. The engine opens it as writer (one
// serial connection), the window as reader (a pool: concurrent snapshot reads, serialized writes).
// Operations that delete transactions never touch files: they return the body file names of the
// deleted rows, and the caller removes them with BodyFiles::remove.
//
// Rows of several capture sessions are ranked newest session first (by the session's start),
// then by `seq` within a session: `seq` starts at 1 again in every session, so it cannot rank
// rows of different sessions on its own.
class CaptureStore {
 public:
  enum class Role { writer, reader };

  // Builds the shared layout, opens the database in WAL mode and runs the migrations. Throws
  // SharedContainer::Failure, std::system_error or DatabaseError. The writer, when no other writer
  // has the store open, first repairs what a run that died left behind (repairAfterCrash).
  static std::unique_ptr<CaptureStore> open(Role role, const FileManager& fileManager = {});

  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  DatabaseWriter& dbWriter() const { return *dbWriter_; }
  const std::filesystem::path& bodiesDirectory() const { return bodiesDirectory_; }

  // What repairAfterCrash found and mended.
  struct Repair {
    int64_t sessionsEnded = 0;
    int64_t rowsFailed = 0;
    int64_t orphanFilesRemoved = 0;

    bool operator==(const Repair&) const = default;
  };
  static constexpr std::string_view endedUnexpectedly = "capture ended unexpectedly";

  // A writer that was killed leaves its session without an end, rows that stay active for good
  // and body files that no row names (written before their row's batch was committed). This ends
  // every session still open at its last row's time, records every active row as failed
  // (`endedUnexpectedly`, its body references cut to what reached the disk) and deletes the body
  // files no row names. Only sound while no writer is capturing: open() runs it when it holds the
  // writer lock alone.
  Repair repairAfterCrash();
  // What the open as writer repaired; absent when it did not run (another writer had the store).
  const std::optional<Repair>& repairedAtOpen() const { return repairedAtOpen_; }

  void startSession(const CaptureSession& session);
  void renameSession(const std::string& id, const std::optional<std::string>& name);
  void endSession(const std::string& id, TimePoint at);
  std::vector<std::string> deleteSession(const std::string& id);

  // One exchange as the capture sink hands it over for saving.
  struct Entry {
    Transaction transaction;
    // What the flow capture kept of each stored body (BodyWriter::keepPrefix/takePrefix): the
    // body text is indexed from these bytes when they cover what the index would read from the
    // file (its first min(storedSize, SearchIndexer::prefixBytes) bytes); otherwise, or when
    // absent, from the file.
    std::optional<std::string> requestBodyPrefix;
    std::optional<std::string> responseBodyPrefix;
    // False leaves the body texts out of this row's index row (url and headers only), as a
    // body cap of 0 does for a whole batch: the sink's way to shed indexing work under overload.
    bool indexBodies = true;
    // The whole response body when its file is not written yet (BodyWriter::finishHeld): the
    // capture sink holds small bodies of finished exchanges and writes the file only for a row it
    // keeps, before saving it. save() never reads it: the file must be there by then.
    std::optional<std::string> responseBodyHeld;
  };

  // Saves the whole batch in one write transaction, or nothing of it. Finished transactions get
  // their full-text row; their index texts (and body files) are read before the write begins.
  void save(const std::vector<Transaction>& transactions, bool indexBodies);
  // The same for entries: each entry says whether its bodies are indexed and may carry the body
  // bytes its flow capture kept, so indexing reads no file.
  void save(const std::vector<Entry>& entries);

  // Keeps the newest `maxTransactions` rows and returns the body file names of the rest.
  std::vector<std::string> retain(int64_t maxTransactions);

  // The newest `limit` rows, oldest of them first.
  std::vector<Transaction> fetchAll(int64_t limit);
  std::vector<Transaction> fetchAll(const std::string& sessionID, int64_t limit);
  std::optional<Transaction> fetch(const std::string& id);
  std::vector<CaptureSession> fetchSessions();
  std::vector<SessionSummary> sessionSummaries();

  std::vector<std::string> deleteTransactions(const std::vector<std::string>& ids);
  std::vector<std::string> clearAll();

  // Every word of `text` must match as a prefix; each hit names the columns that matched.
  std::map<std::string, SearchHit> search(const std::string& text);

  // The FTS5 query for `text`: each token (ASCII letters and digits and non-ASCII characters,
  // ASCII letters lower-cased) quoted as a prefix term. Absent when there is no token.
  static std::optional<std::string> searchPattern(const std::string& text);

 private:
  CaptureStore(std::unique_ptr<DatabaseWriter> writer, std::filesystem::path bodiesDirectory);
  void takeWriterLock(const std::filesystem::path& lockPath);

  std::unique_ptr<DatabaseWriter> dbWriter_;
  std::filesystem::path bodiesDirectory_;
  // A writer holds "capture.writer.lock" shared for as long as it is open; an open that gets it
  // exclusively knows that no writer of another handle is capturing, so whatever is unfinished
  // was left by one that died. The kernel lets go of the lock when a process dies.
  UniqueFd writerLock_;
  std::optional<Repair> repairedAtOpen_;
};

}  // namespace wirelark
