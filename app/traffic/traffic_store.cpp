#include "app/traffic/traffic_store.h"

#include <QPointer>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "app/onboarding/telemetry.h"
#include "persistence/body_files.h"
#include "shared/base/app_constants.h"

namespace wirelark {

namespace {

std::string trimSpacesAndTabs(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// User-perceived characters, as the search field counts them.
int graphemeCount(const std::string& text) {
  QString string = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

struct ReadResult {
  std::shared_ptr<const TrafficStore::Rows> rows;
  bool rowsChanged = true;
  std::vector<SessionSummary> sessions;
};

}  // namespace

TrafficStore::TrafficStore(QObject* parent) : TrafficStore(Options{}, parent) {}

TrafficStore::TrafficStore(Options options, QObject* parent)
    : QObject(parent), options_(options), transactions_(std::make_shared<const Rows>()) {
  reloadTimer_.setSingleShot(true);
  reloadTimer_.setInterval(options_.reloadDelay);
  connect(&reloadTimer_, &QTimer::timeout, this, [this] {
    setReloadPending(false);
    reload();
  });
  searchTimer_.setSingleShot(true);
  searchTimer_.setInterval(options_.searchDelay);
  connect(&searchTimer_, &QTimer::timeout, this, [this] { runSearch(delayedSearch_); });
}

TrafficStore::~TrafficStore() { stop(); }

void TrafficStore::start() {
  // A second start must not leave a registration behind that no token can end.
  stop();
  try {
    store_ = CaptureStore::open(CaptureStore::Role::reader);
  } catch (const std::exception&) {
    store_.reset();
  }
  reload();
  QPointer<QObject> self(this);
  token_ = DarwinNotify::observe(AppConstants::Notify::transactionsDidChange, [self] {
    postToMain(self, [self] { static_cast<TrafficStore*>(self.data())->scheduleReload(); });
  });
}

void TrafficStore::stop() {
  if (!token_) return;
  DarwinNotify::stop(token_);
  token_.reset();
}

void TrafficStore::setSessionFilter(std::string id) {
  if (sessionFilter_ == id) return;
  sessionFilter_ = std::move(id);
  // A read still running for the old scope lands unapplied.
  ++reloadGeneration_;
  reload();
}

void TrafficStore::scheduleReload() {
  if (reloadPending_) return;
  setReloadPending(true);
  reloadTimer_.start();
}

void TrafficStore::reload(std::function<void()> done) {
  if (done) afterNextRead_.push_back(std::move(done));
  // A read that overtook the running one would make it stale, and under steady traffic every
  // read would be overtaken before it landed: the list would stand still while reads piled up
  // on the workers. The running read lands first; the next one starts then.
  if (reading_) {
    readAgain_ = true;
    return;
  }
  startRead();
}

void TrafficStore::startRead() {
  readAgain_ = false;
  auto callbacks = std::move(afterNextRead_);
  afterNextRead_.clear();
  // No database to read (none opened, or a restart that could not open it while a read ran):
  // nothing to wait for.
  if (!store_) {
    for (auto& done : callbacks) done();
    return;
  }
  reading_ = true;
  ++reloadsStarted_;
  uint64_t generation = reloadGeneration_;
  auto previous = transactions_;
  runInBackground(
      this,
      [store = store_, previous, limit = options_.limit, scope = sessionFilter_] {
        ReadResult result;
        try {
          result.sessions = store->sessionSummaries();
        } catch (const std::exception&) {
        }
        // A scope naming a session that is gone (deleted, cleared) shows everything again.
        bool scoped = !scope.empty() && std::any_of(result.sessions.begin(), result.sessions.end(),
                                                    [&](const SessionSummary& summary) {
                                                      return summary.session.id == scope;
                                                    });
        std::shared_ptr<Rows> rows;
        try {
          rows = std::make_shared<Rows>(scoped ? store->fetchAll(scope, limit)
                                               : store->fetchAll(limit));
        } catch (const std::exception&) {
          rows = std::make_shared<Rows>();
        }
        // Compared here, off the main thread: a re-read that finds nothing new redraws nothing.
        result.rowsChanged = *rows != *previous;
        result.rows = std::move(rows);
        return result;
      },
      [this, generation, previous, callbacks = std::move(callbacks)](ReadResult result) mutable {
        reading_ = false;
        if (generation == reloadGeneration_) {
          if (transactions_ != previous) {
            result.rowsChanged = *result.rows != *transactions_;
          }
          if (result.rowsChanged) setTransactions(std::move(result.rows));
          if (!transactions_->empty()) {
            Telemetry::logOnce(AnalyticsEvent::firstTransactionCaptured(),
                               "firstTransactionCaptured");
          }
          setSessions(std::move(result.sessions));
          if (!searchQuery_.empty()) runSearch(searchQuery_);
          ++reloadsApplied_;
          emit reloaded();
        } else {
          // Read under a scope that has changed since: the read for the new one answers them.
          afterNextRead_.insert(afterNextRead_.begin(), std::make_move_iterator(callbacks.begin()),
                                std::make_move_iterator(callbacks.end()));
          callbacks.clear();
          readAgain_ = true;
        }
        if (readAgain_) startRead();
        for (auto& done : callbacks) done();
      });
}

void TrafficStore::updateSearch(const std::string& query) {
  std::string trimmed = trimSpacesAndTabs(query);
  if (trimmed == searchQuery_) return;
  searchQuery_ = trimmed;
  searchTimer_.stop();
  if (graphemeCount(trimmed) < 2) {
    setSearchHits({});
    return;
  }
  delayedSearch_ = trimmed;
  searchTimer_.start();
}

void TrafficStore::runSearch(const std::string& query) {
  if (!store_ || graphemeCount(query) < 2) {
    setSearchHits({});
    return;
  }
  runInBackground(
      this,
      [store = store_, query] {
        try {
          return store->search(query);
        } catch (const std::exception&) {
          return std::map<std::string, SearchHit>{};
        }
      },
      [this, query](std::map<std::string, SearchHit> hits) {
        // A result for a query that is no longer current is dropped.
        if (searchQuery_ == query) setSearchHits(std::move(hits));
      });
}

void TrafficStore::deleteSession(const std::string& id) {
  if (!store_) return;
  std::vector<std::string> names;
  try {
    names = store_->deleteSession(id);
  } catch (const std::exception&) {
  }
  BodyFiles::remove(names, store_->bodiesDirectory());
  auto kept = std::make_shared<Rows>();
  for (const auto& row : *transactions_) {
    if (row.sessionId != id) kept->push_back(row);
  }
  setTransactions(std::move(kept));
  std::vector<SessionSummary> summaries;
  try {
    summaries = store_->sessionSummaries();
  } catch (const std::exception&) {
  }
  setSessions(std::move(summaries));
  DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
}

void TrafficStore::renameSession(const std::string& id, const std::optional<std::string>& name) {
  std::vector<SessionSummary> summaries;
  if (store_) {
    try {
      store_->renameSession(id, name);
    } catch (const std::exception&) {
    }
    try {
      summaries = store_->sessionSummaries();
    } catch (const std::exception&) {
    }
  }
  setSessions(std::move(summaries));
}

void TrafficStore::startSession(const CaptureSession& session) {
  std::vector<SessionSummary> summaries;
  if (store_) {
    try {
      store_->startSession(session);
    } catch (const std::exception&) {
    }
    try {
      summaries = store_->sessionSummaries();
    } catch (const std::exception&) {
    }
  }
  setSessions(std::move(summaries));
}

TrafficStore::Rows TrafficStore::sessionTransactions(const std::string& id) {
  if (!store_) return {};
  try {
    return store_->fetchAll(id, options_.limit);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::filesystem::path> TrafficStore::bodiesDirectory() const {
  if (!store_) return std::nullopt;
  return store_->bodiesDirectory();
}

std::optional<std::string> TrafficStore::storedBody(const BodyRef& ref) const {
  if (!store_) return std::nullopt;
  // Only plain file names: whatever the database holds, a read never leaves the bodies folder.
  return BodyFiles::read(ref, store_->bodiesDirectory());
}

void TrafficStore::setTransactions(std::shared_ptr<const Rows> rows) {
  std::shared_ptr<const Rows> previous = std::move(transactions_);
  transactions_ = std::move(rows);
  emit transactionsChanged();
  // Freeing 5000 rows costs the main thread as much as the swap saves: a worker drops the list
  // (unless a view still holds it).
  QThreadPool::globalInstance()->start(
      [previous = std::move(previous)]() mutable { previous.reset(); });
}

void TrafficStore::setSearchHits(std::map<std::string, SearchHit> hits) {
  if (searchHits_ == hits) return;
  searchHits_ = std::move(hits);
  emit searchHitsChanged();
}

void TrafficStore::setSessions(std::vector<SessionSummary> sessions) {
  if (sessions_ == sessions) return;
  sessions_ = std::move(sessions);
  emit sessionsChanged();
}

void TrafficStore::setReloadPending(bool pending) {
  if (reloadPending_ == pending) return;
  reloadPending_ = pending;
  emit reloadPendingChanged();
}

}  // namespace wirelark
