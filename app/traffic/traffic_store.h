// Room traffic/: the traffic list. The store of recorded exchanges, its filters and groups, the
// table and the actions on selected rows.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/background.h"
#include "persistence/capture_session.h"
#include "persistence/capture_store.h"
#include "persistence/search_indexer.h"
#include "persistence/transaction.h"
#include "shared/base/darwin_notify.h"

namespace wirelark {

// The window's model of captured traffic: the newest 5000 transactions and the capture sessions,
// read from the capture database as reader and re-read when the engine announces new traffic
// (coalesced to one re-read per 200 ms). Main thread; the rows are read and decoded on a worker and
// swapped in here whole, so a reload costs the window a pointer swap. One read runs at a time:
// asked for while one runs, the next read starts when it has landed, so traffic announced faster
// than a read takes still reaches the window, one read after another. Views never see a failure:
// everything that fails degrades to missing data.
class TrafficStore : public QObject {
  Q_OBJECT

 public:
  using Rows = std::vector<Transaction>;

  struct Options {
    int64_t limit = 5000;
    std::chrono::milliseconds reloadDelay{200};
    std::chrono::milliseconds searchDelay{180};
  };

  explicit TrafficStore(QObject* parent = nullptr);
  explicit TrafficStore(Options options, QObject* parent = nullptr);
  ~TrafficStore() override;

  // Oldest first, exactly as the capture store returns them.
  const Rows& transactions() const { return *transactions_; }
  std::shared_ptr<const Rows> transactionsSnapshot() const { return transactions_; }
  const std::map<std::string, SearchHit>& searchHits() const { return searchHits_; }
  const std::vector<SessionSummary>& sessions() const { return sessions_; }
  const std::string& searchQuery() const { return searchQuery_; }
  bool hasStore() const { return store_ != nullptr; }
  bool isObserving() const { return token_ != nullptr; }
  bool reloadPending() const { return reloadPending_; }
  // Re-reads that reached the database (tests count coalescing with it).
  int reloadsStarted() const { return reloadsStarted_; }
  // A read is on a worker now.
  bool isReading() const { return reading_; }
  // Re-reads whose rows reached the model; 0 until the first read after `start` has landed.
  int reloadsApplied() const { return reloadsApplied_; }

  void start();
  void stop();
  // Scopes the rows to one capture session: while `id` names an existing session the rows are that
  // session's newest ones, otherwise (the empty text included) the newest of all sessions. A
  // change re-reads at once.
  void setSessionFilter(std::string id);
  const std::string& sessionFilter() const { return sessionFilter_; }
  // Reads the rows and sessions again; `done` runs once a read that began after this call has
  // landed (right away without a store).
  void reload(std::function<void()> done = {});
  void updateSearch(const std::string& query);
  void deleteSession(const std::string& id);
  void renameSession(const std::string& id, const std::optional<std::string>& name);
  // Stores a session row (a new one, or one that replaces the row with its id) and re-reads the
  // sessions.
  void startSession(const CaptureSession& session);
  Rows sessionTransactions(const std::string& id);
  // Where the capture store keeps body files; nothing without a store.
  std::optional<std::filesystem::path> bodiesDirectory() const;
  // A stored body exactly as stored; nothing when there is no store, the name is not a plain file
  // name, or the file cannot be read.
  std::optional<std::string> storedBody(const BodyRef& ref) const;

 signals:
  void transactionsChanged();
  void searchHitsChanged();
  void sessionsChanged();
  void reloadPendingChanged();
  // After each reload has been applied (also one that changed nothing).
  void reloaded();

 private:
  void scheduleReload();
  void startRead();
  void runSearch(const std::string& query);
  void setTransactions(std::shared_ptr<const Rows> rows);
  void setSearchHits(std::map<std::string, SearchHit> hits);
  void setSessions(std::vector<SessionSummary> sessions);
  void setReloadPending(bool pending);

  Options options_;
  std::shared_ptr<const Rows> transactions_;
  std::map<std::string, SearchHit> searchHits_;
  std::vector<SessionSummary> sessions_;
  std::string searchQuery_;
  std::string sessionFilter_;
  std::shared_ptr<CaptureStore> store_;
  DarwinNotify::TokenPtr token_;
  bool reloadPending_ = false;
  int reloadsStarted_ = 0;
  int reloadsApplied_ = 0;
  // Counts scope changes: a read begun under an older scope is not applied.
  uint64_t reloadGeneration_ = 0;
  bool reading_ = false;
  // Asked for while a read runs: one more read when it lands, then these callbacks.
  bool readAgain_ = false;
  std::vector<std::function<void()>> afterNextRead_;
  QTimer reloadTimer_;
  QTimer searchTimer_;
  std::string delayedSearch_;
};

}  // namespace wirelark
