// Capture store benchmark.
//
// Records exchanges through the real CaptureStore the way the capture sink does (batches of
// finished exchanges, each with two body files, saved in one write, then retain(5000) and the
// pruned files removed), and in the same run measures what SQLite and the file system do on their
// own with the same schema and the same data: plain rows, rows plus full-text rows (with and
// without body text), and body file creation. Every store figure is printed as a ratio to its
// ceiling, so runs on a busy machine stay comparable.
//
//   capture_store_bench [--exchanges N] [--batch N] [--body-bytes N] [--keep N] [--trickle N]
//                       [--rounds N] [--dir PATH] [--read-bodies-back] [--store-only]

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "persistence/body_files.h"
#include "persistence/body_writer.h"
#include "persistence/capture_schema.h"
#include "persistence/capture_store.h"
#include "persistence/record_coding.h"
#include "persistence/search_indexer.h"
#include "persistence/sql/connection.h"
#include "persistence/sql/wal_checkpointer.h"
#include "shared/base/shared_storage.h"

namespace wirelark::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds as a double, read from the monotonic steady clock so clock
// adjustments cannot skew a figure.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Defaults give 30000 exchanges in flushes of 500, two 1024-byte bodies each, and a 5000-exchange
// window; every field except trickleFlushes can be changed from the command line.
struct Options {
  int64_t exchanges = 30000;
  int64_t batch = 500;
  size_t bodyBytes = 1024;
  int64_t keep = 5000;
  // Exchanges per flush in the light-traffic phase that measures the prune on a full store.
  int64_t trickle = 25;
  // Number of light-traffic flushes; with the default trickle of 25 that is 1000 extra exchanges.
  // No option sets it.
  int64_t trickleFlushes = 40;
  // Each figure is the best of this many runs (the machine is shared and noisy).
  int rounds = 1;
  std::optional<fs::path> dir;
  // Index body text by reading the files back, as a store without held bodies does.
  bool readBodiesBack = false;
  // Only the store (for profiling it).
  bool storeOnly = false;
};

// Reads the flags in any order, and a repeated flag overwrites the earlier value. Non-numeric
// values make std::stoll or std::stoi throw, and main reports that the same way as an unknown
// option.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the flag and advances i past it, so the loop never reads a value as
    // a flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--exchanges") {
      options.exchanges = std::stoll(value());
    } else if (arg == "--batch") {
      options.batch = std::stoll(value());
    } else if (arg == "--body-bytes") {
      options.bodyBytes = std::stoul(value());
    } else if (arg == "--keep") {
      options.keep = std::stoll(value());
    } else if (arg == "--trickle") {
      options.trickle = std::stoll(value());
    } else if (arg == "--rounds") {
      options.rounds = std::stoi(value());
    } else if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--store-only") {
      options.storeOnly = true;
    } else if (arg == "--read-bodies-back") {
      options.readBodiesBack = true;
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  // The body size is not checked here: zero is allowed and gives exchanges without bodies.
  if (options.exchanges <= 0 || options.batch <= 0 || options.keep <= 0 || options.trickle <= 0 ||
      options.rounds <= 0) {
    throw std::invalid_argument("counts must be positive");
  }
  return options;
}

// A private scratch directory, removed at the end.
class ScratchDir {
 public:
  // The parent is created first because mkdtemp needs an existing directory. mkdtemp rewrites the
  // six X characters inside pattern's own buffer, which is why pattern.data() is passed and
  // pattern is then used as the path.
  explicit ScratchDir(const std::optional<fs::path>& parent) {
    fs::path base = parent.value_or(fs::current_path());
    fs::create_directories(base);
    std::string pattern = (base / "capture-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    path_ = pattern;
  }
  // Removal goes through an error_code, so a failure is ignored and the destructor never throws.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One exchange as a browser session produces it: realistic headers, a JSON request and response
// body of the configured size. Every body holds the word "payload" (the common-word search) and a
// token unique to the exchange (the one-word search).
struct Exchange {
  Transaction transaction;
  std::string requestBody;
  std::string responseBody;
};

class Workload {
 public:
  // Each Workload is seeded with 42, so the same options produce the same exchanges on every run.
  // The vocabulary is 4096 words of two to four syllables, spelled from the base-16 digits of i.
  Workload(const Options& options, std::string sessionId)
      : options_(options), sessionId_(std::move(sessionId)), random_(42) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "shi", "vo",
                                      "pe", "da", "gu", "ri", "zo", "be", "fa",  "xu"};
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      int n = 2 + i % 3;
      int v = i;
      // Worked example for i = 0 (two syllables): the first syllable is syllables[0] "ka" and v
      // stays 0, so v restarts at 0+0+7 = 7 and the second syllable is "vo", giving "kavo". The
      // restart keeps short indexes from repeating the first syllable.
      for (int s = 0; s < n; ++s) {
        word += syllables[v % 16];
        v /= 16;
        if (v == 0) v = i + s + 7;
      }
      vocabulary_.push_back(word);
    }
  }

  // The per-exchange token that only exchange n carries, e.g. n = 12 gives "zq12x". The search
  // benchmark looks it up again by recomputing it from n.
  static std::string uniqueWord(int64_t n) { return "zq" + std::to_string(n) + "x"; }

  // n fixes the host (n % 5) and the method: every fifth exchange is a POST, the rest are GETs.
  // Header values and path words come from the shared random stream, so they depend on how many
  // exchanges this Workload has already made.
  Exchange make(int64_t n) {
    static const char* hosts[] = {"api.example.com", "cdn.example.net", "www.example.org",
                                  "static.example.com", "auth.example.io"};
    Transaction t(idFor(n), sessionId_, n, currentTime(), "https", n % 5 == 0 ? "POST" : "GET",
                  hosts[n % 5], hosts[n % 5], path(n), "2",
                  "127.0.0.1:5" + std::to_string(n % 9999));
    t.requestHeaders = {
        {"Host", t.host},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "en-GB,en;q=0.7"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Referer", "https://www.example.org/app/" + word() + "/" + word()},
        {"Cookie", "sid=" + std::to_string(random_()) + "; theme=dark; region=" + word()},
        {"Content-Type", "application/json"},
    };
    t.responseHeaders = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", std::to_string(options_.bodyBytes)},
        {"Date", "Tue, 04 Jun 2024 10:00:00 GMT"},
        {"Server", "nginx"},
        {"Cache-Control", "private, max-age=0"},
        {"ETag", "\"" + std::to_string(random_()) + "\""},
        {"Vary", "Accept-Encoding"},
        {"X-Request-Id", idFor(n + 1'000'000'000)},
    };
    t.statusCode = 200;
    t.reasonPhrase = "OK";
    t.firstByteAt = t.startedAt + std::chrono::duration<double>(0.02);
    t.endedAt = t.startedAt + std::chrono::duration<double>(0.05);
    t.serverAddress = "203.0.113.7";
    t.clientApp = "Firefox";
    t.clientAppID = "firefox";
    t.state = Transaction::State::completed;
    Exchange exchange{std::move(t), {}, {}};
    // Body sizes are set only when there are bodies; with bodyBytes 0 both bodies stay empty and
    // body() is never called.
    if (options_.bodyBytes > 0) {
      exchange.requestBody = body(n, "request");
      exchange.responseBody = body(n, "response");
      exchange.transaction.requestBodySize = static_cast<int64_t>(exchange.requestBody.size());
      exchange.transaction.responseBodySize = static_cast<int64_t>(exchange.responseBody.size());
    }
    return exchange;
  }

  // The first field is n multiplied by a fixed constant and reduced modulo 4294967296, in eight
  // hex digits; the last field is n itself in twelve hex digits. Because n appears unchanged,
  // different n give different ids, e.g. n = 1 ends in 000000000001.
  static std::string idFor(int64_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%08llX-0000-4000-8000-%012llX",
                  static_cast<unsigned long long>(n * 2654435761ULL % 4294967296ULL),
                  static_cast<unsigned long long>(n));
    return text;
  }

 private:
  const std::string& word() { return vocabulary_[random_() % vocabulary_.size()]; }

  std::string path(int64_t n) {
    return "/v2/" + word() + "/" + word() + "?page=" + std::to_string(n % 40) + "&q=" + word();
  }

  // JSON as APIs send it: the same keys in every record, values from a large vocabulary.
  std::string body(int64_t n, const char* kind) {
    std::string text = "{\"payload\":{\"kind\":\"" + std::string(kind) + "\",\"token\":\"" +
                       uniqueWord(n) + "\",\"items\":[";
    while (text.size() + 96 < options_.bodyBytes) {
      text += "{\"id\":" + std::to_string(random_() % 100000) + ",\"name\":\"" + word() + " " +
              word() + "\",\"status\":\"" + word() + "\",\"enabled\":true},";
    }
    text += "{}]}}";
    text.resize(options_.bodyBytes, ' ');
    return text;
  }

  // A reference, so the Options passed in must outlive the Workload. run() keeps both its options
  // and its bodyless copy alive for the whole run.
  const Options& options_;
  std::string sessionId_;
  std::mt19937_64 random_;
  std::vector<std::string> vocabulary_;
};

// ---------------------------------------------------------------------------------------------
// The ceilings: SQLite and the file system alone, with the store's schema, rows and texts.

using Value = std::variant<std::nullptr_t, int64_t, std::string>;

// An empty optional becomes SQL NULL; otherwise the value is stored in the variant as it is.
template <typename T>
Value optionalValue(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Value(*value);
}

// Body references and dates go through RecordCoding so the raw rows hold the same encoded text the
// store writes.
Value optionalRef(const std::optional<BodyRef>& ref) {
  if (!ref) return nullptr;
  return RecordCoding::encodeBodyRef(*ref);
}

Value optionalDate(const std::optional<TimePoint>& date) {
  if (!date) return nullptr;
  return RecordCoding::encodeDate(*date);
}

// The column values of one row, already encoded, in RecordCoding::transactionColumns() order.
std::vector<Value> columnValues(const Transaction& t) {
  // The order must match RecordCoding::transactionColumns(), because the insert binds these values
  // by position; any mismatch stores values in the wrong columns.
  return {t.id,
          t.sessionId,
          t.seq,
          RecordCoding::encodeDate(t.startedAt),
          optionalDate(t.firstByteAt),
          optionalDate(t.endedAt),
          t.scheme,
          t.httpVersion,
          t.method,
          t.host,
          t.authority,
          t.path,
          optionalValue(t.statusCode),
          optionalValue(t.reasonPhrase),
          RecordCoding::encodeHeaders(t.requestHeaders),
          RecordCoding::encodeHeaders(t.responseHeaders),
          t.requestBodySize,
          t.responseBodySize,
          optionalRef(t.requestBody),
          optionalRef(t.responseBody),
          t.clientAddress,
          optionalValue(t.serverAddress),
          std::string(Transaction::rawValue(t.state)),
          optionalValue(t.stateDetail),
          optionalValue(t.note),
          optionalRef(t.webSocketFrames),
          optionalValue(t.clientApp),
          optionalValue(t.clientAppID)};
}

// Values are bound without a copy, so they live here until the run ends.
struct RawRow {
  // id, url, headers and body are the four texts bound into the full-text row beside the encoded
  // columns.
  std::vector<Value> columns;
  Value id;
  Value url;
  Value headers;
  Value body;
};

// sqlite3_step reports success as SQLITE_DONE or SQLITE_ROW, so those count as success alongside
// SQLITE_OK. Any other code throws with the connection's last error message.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
}

class RawStatement {
 public:
  RawStatement(sqlite3* db, const std::string& sql) : db_(db) {
    // Preparing once and reusing the statement for every row keeps SQL parsing out of the timed
    // loop.
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr));
  }
  ~RawStatement() { sqlite3_finalize(stmt_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  // Integers are bound by value, so a temporary number is fine here, unlike text.
  void bind(int index, int64_t number) { sqlite3_bind_int64(stmt_, index, number); }
  // Text is bound without a copy: the value must outlive the step, so never a temporary.
  void bind(int index, Value&&) = delete;
  void bind(int index, const Value& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
      sqlite3_bind_null(stmt_, index);
    } else if (auto* number = std::get_if<int64_t>(&value)) {
      sqlite3_bind_int64(stmt_, index, *number);
    } else {
      const auto& text = std::get<std::string>(value);
      // SQLITE_STATIC means SQLite reads the caller's buffer directly instead of copying it.
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
  }
  void run() {
    check(db_, sqlite3_step(stmt_));
    // Resetting lets the same statement run again; the bindings stay in place until they are
    // rebound, so each run rebinds every parameter.
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class IndexKind { none, withoutBodies, withBodies };

struct RawSettings {
  IndexKind index = IndexKind::withBodies;
  // Delete what falls beyond `keep` (a rolling window, as the store's retention does).
  bool rolling = true;
  // Checkpoints on another thread, as the store's writer does, instead of SQLite's automatic
  // checkpoint on commit.
  bool checkpointsOffCommit = false;
};

// Rows (and index rows) inserted batch by batch, one transaction per batch, the oldest beyond
// `keep` deleted in the same transaction by rowid range: as direct as SQLite gets for a rolling
// window of `keep` exchanges with the store's schema and its writer's connection settings.
double rawRowsPerSecond(const fs::path& directory, const std::vector<RawRow>& rows,
                        RawSettings settings, const Options& options) {
  // The counter gives each call its own database file (raw-1, raw-2, …) in the directory, so every
  // measurement starts from an empty table.
  static int runs = 0;
  fs::path file = directory / ("raw-" + std::to_string(++runs) + ".sqlite");
  Connection connection(file, Connection::Options{});
  configureWAL(connection);
  configureWriterCache(connection);
  CaptureSchema::migrator().migrate(connection);
  std::optional<WALCheckpointer> checkpointer;
  // Only when checkpointsOffCommit is set is a WALCheckpointer built on the file and attached to
  // this connection.
  if (settings.checkpointsOffCommit) checkpointer.emplace(file).attach(connection);
  sqlite3* db = connection.handle();
  const IndexKind index = settings.index;
  const bool rolling = settings.rolling;

  const auto& names = RecordCoding::transactionColumns();
  std::string columns, placeholders;
  // Builds "a, b, c" and "?, ?, ?" with one entry per name, so the insert covers exactly the
  // columns that columnValues fills.
  for (size_t i = 0; i < names.size(); ++i) {
    columns += (i ? ", " : "") + names[i];
    placeholders += i ? ", ?" : "?";
  }
  RawStatement insertRow(db, "INSERT INTO txn (" + columns + ") VALUES (" + placeholders + ")");
  RawStatement insertIndex(db,
                           "INSERT INTO txn_fts(rowid, id, url, headers, body) "
                           "VALUES (?, ?, ?, ?, ?)");
  RawStatement deleteRows(db, "DELETE FROM txn WHERE rowid <= ?");
  RawStatement deleteIndex(db, "DELETE FROM txn_fts WHERE rowid <= ?");
  const Value empty = std::string();
  // Bound without a copy: every value outlives the step that reads it.

  auto start = Clock::now();
  int64_t inserted = 0;
  // One transaction per batch of options.batch rows; the last batch may be shorter.
  for (size_t first = 0; first < rows.size(); first += static_cast<size_t>(options.batch)) {
    size_t last = std::min(rows.size(), first + static_cast<size_t>(options.batch));
    // IMMEDIATE takes the write lock when the transaction begins, not at the first write.
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    // Rowids are assumed to be 1, 2, 3 … in this fresh file. The full-text rows reuse those
    // numbers, so a single cut removes matching rows from both tables.
    int64_t firstRowid = inserted + 1;
    for (size_t i = first; i < last; ++i) {
      for (size_t c = 0; c < rows[i].columns.size(); ++c) {
        insertRow.bind(static_cast<int>(c + 1), rows[i].columns[c]);
      }
      insertRow.run();
    }
    if (index != IndexKind::none) {
      for (size_t i = first; i < last; ++i) {
        insertIndex.bind(1, firstRowid + static_cast<int64_t>(i - first));
        insertIndex.bind(2, rows[i].id);
        insertIndex.bind(3, rows[i].url);
        insertIndex.bind(4, rows[i].headers);
        // withoutBodies binds the empty text instead of the bodies, so the index is built without
        // body words.
        insertIndex.bind(5, index == IndexKind::withBodies ? rows[i].body : empty);
        insertIndex.run();
      }
    }
    inserted += static_cast<int64_t>(last - first);
    // Worked example with keep 5000 and batch 500: after the eleventh batch inserted is 5500, cut
    // is 500, and rowids 1 to 500 are deleted in the same transaction, leaving the newest 5000.
    if (rolling && inserted > options.keep) {
      int64_t cut = inserted - options.keep;
      if (index != IndexKind::none) {
        deleteIndex.bind(1, cut);
        deleteIndex.run();
      }
      deleteRows.bind(1, cut);
      deleteRows.run();
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  // Rows per second over the whole loop, deletes and commits included.
  return static_cast<double>(rows.size()) / secondsSince(start);
}

// Two body files per exchange created (O_EXCL, 0600), written and closed; the files of exchanges
// beyond `keep` removed.
double rawFilesPerSecond(const fs::path& directory, const std::vector<Exchange>& exchanges,
                         const Options& options) {
  fs::path folder = directory / "raw-bodies";
  fs::create_directories(folder);
  // Names in creation order; the front holds the oldest files.
  std::deque<std::string> live;
  auto start = Clock::now();
  for (const auto& exchange : exchanges) {
    for (const auto* kind : {".req", ".res"}) {
      std::string name = exchange.transaction.id + kind;
      const std::string& bytes = kind[2] == 'e' ? exchange.requestBody : exchange.responseBody;
      // O_EXCL fails if the name already exists. Names come from unique exchange ids in a fresh
      // folder for each round.
      int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create " + name);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        throw std::runtime_error("short write");
      }
      ::close(fd);
      live.push_back(std::move(name));
    }
    // Two files per exchange, so 2 × keep names stay. With keep 5000, the 5001st exchange brings
    // the count to 10002 and the two oldest files are unlinked.
    while (static_cast<int64_t>(live.size()) > 2 * options.keep) {
      ::unlink((folder / live.front()).c_str());
      live.pop_front();
    }
  }
  return static_cast<double>(exchanges.size()) / secondsSince(start);
}

// ---------------------------------------------------------------------------------------------
// The store, driven as the capture sink drives it.

struct StoreRun {
  // Exchanges divided by the sum of file, save and prune time, not by wall time.
  double exchangesPerSecond = 0;      // everything: body files, save, retain, file removal
  double sinkExchangesPerSecond = 0;  // the sink's share: save, retain, file removal
  double fileSeconds = 0;
  double saveSeconds = 0;
  double pruneSeconds = 0;
  // Only flushes that begin after keep exchanges are already saved, so each one prunes as many
  // rows as it adds.
  std::vector<double> steadyPruneMilliseconds;  // flushes on a full table
  // Largest size of the write-ahead log seen after any flush.
  uintmax_t largestLogBytes = 0;
};

// One batch as the sink saves it: the flow captures have streamed each body into its file (and
// kept its first bytes), the sink saves the rows, prunes and removes the pruned files.
struct Flush {
  double fileSeconds = 0;
  double saveSeconds = 0;
  // Timed from before retain to after file removal, so it includes removeSeconds.
  double pruneSeconds = 0;   // retain and file removal
  double removeSeconds = 0;  // file removal alone
};

Flush flush(CaptureStore& store, const std::vector<Exchange>& exchanges, size_t first, size_t last,
            const Options& options, bool bodies) {
  Flush timing;
  auto filesStart = Clock::now();
  std::vector<CaptureStore::Entry> batch;
  batch.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const auto& exchange = exchanges[i];
    // Each entry starts from a copy of the exchange's transaction; the body references are filled
    // in below.
    CaptureStore::Entry entry{exchange.transaction, {}, {}, true, {}};
    if (bodies) {
      auto& t = entry.transaction;
      BodyWriter request(store.bodiesDirectory(), t.id, "req", 5 * 1024 * 1024);
      BodyWriter response(store.bodiesDirectory(), t.id, "res", 5 * 1024 * 1024);
      // Unless bodies are to be read back, each writer keeps the first SearchIndexer::prefixBytes
      // bytes. Those prefixes go into the entry so the store can index body text without opening
      // the files.
      if (!options.readBodiesBack) {
        request.keepPrefix(SearchIndexer::prefixBytes);
        response.keepPrefix(SearchIndexer::prefixBytes);
      }
      request.append(exchange.requestBody);
      // finish returns the body reference, which is stored on the entry's own copy of the
      // transaction so the saved row points at the file just written.
      t.requestBody = request.finish({}, "application/json");
      response.append(exchange.responseBody);
      t.responseBody = response.finish({}, "application/json; charset=utf-8");
      if (!options.readBodiesBack) {
        entry.requestBodyPrefix = request.takePrefix();
        entry.responseBodyPrefix = response.takePrefix();
      }
    }
    batch.push_back(std::move(entry));
  }
  timing.fileSeconds = secondsSince(filesStart);

  auto saveStart = Clock::now();
  store.save(batch);
  timing.saveSeconds = secondsSince(saveStart);

  auto pruneStart = Clock::now();
  // retain keeps the newest options.keep exchanges and returns the body file names to delete.
  // Those files are then removed from the store's bodies folder.
  auto names = store.retain(options.keep);
  auto removeStart = Clock::now();
  BodyFiles::remove(names, store.bodiesDirectory());
  timing.removeSeconds = secondsSince(removeStart);
  timing.pruneSeconds = secondsSince(pruneStart);
  return timing;
}

// The store's write-ahead log lives beside the database as capture.sqlite-wal. A missing file
// reads as 0 instead of throwing.
uintmax_t logBytes(const fs::path& root) {
  std::error_code ec;
  auto size = fs::file_size(root / "capture.sqlite-wal", ec);
  return ec ? 0 : size;
}

StoreRun runStore(CaptureStore& store, const fs::path& root, const std::vector<Exchange>& exchanges,
                  const Options& options, bool bodies) {
  StoreRun run;
  int64_t saved = 0;
  for (size_t first = 0; first < exchanges.size(); first += static_cast<size_t>(options.batch)) {
    size_t last = std::min(exchanges.size(), first + static_cast<size_t>(options.batch));
    Flush timing = flush(store, exchanges, first, last, options, bodies);
    run.fileSeconds += timing.fileSeconds;
    run.saveSeconds += timing.saveSeconds;
    run.pruneSeconds += timing.pruneSeconds;
    // saved counts what was saved before this flush. With keep 5000 and batch 500, the first flush
    // recorded is the eleventh.
    if (saved >= options.keep) run.steadyPruneMilliseconds.push_back(timing.pruneSeconds * 1000);
    saved += static_cast<int64_t>(last - first);
    run.largestLogBytes = std::max(run.largestLogBytes, logBytes(root));
  }
  double total = run.fileSeconds + run.saveSeconds + run.pruneSeconds;
  // The sink's rate leaves out file time, because the flow captures write the body files before
  // the sink receives the batch.
  run.exchangesPerSecond = static_cast<double>(exchanges.size()) / total;
  run.sinkExchangesPerSecond =
      static_cast<double>(exchanges.size()) / (run.saveSeconds + run.pruneSeconds);
  return run;
}

struct Prunes {
  std::vector<double> milliseconds;  // retain and file removal, per flush
  std::vector<double> removeMilliseconds;
};

// Light traffic on a full store: small flushes, each pruning as many rows as it adds.
Prunes trickle(CaptureStore& store, const std::vector<Exchange>& exchanges,
               const Options& options) {
  Prunes prunes;
  // With the defaults this is 40 flushes of 25 exchanges on top of a store already filled by
  // runStore.
  for (size_t first = 0; first < exchanges.size(); first += static_cast<size_t>(options.trickle)) {
    size_t last = std::min(exchanges.size(), first + static_cast<size_t>(options.trickle));
    Flush timing = flush(store, exchanges, first, last, options, true);
    prunes.milliseconds.push_back(timing.pruneSeconds * 1000);
    prunes.removeMilliseconds.push_back(timing.removeSeconds * 1000);
  }
  return prunes;
}

// Runs body repeats times and returns the middle time after sorting; with 5 runs that is the third
// fastest.
double medianMilliseconds(const std::function<void()>& body, int repeats = 5) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    body();
    times.push_back(secondsSince(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Nearest-rank on the sorted copy: index = round(p × (n − 1)). For 40 values and p 0.95, 0.95 × 39
// + 0.5 = 37.55, giving index 37. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void printRate(const char* label, double perSecond, const char* unit) {
  std::printf("  %-50s %8.0f %s\n", label, perSecond, unit);
}

// A ceiling of zero or less means no ceiling was measured (as with --store-only), so only the rate
// is printed. Otherwise the ratio follows, e.g. 4000 against 8000 prints 0.50.
void printRatio(const char* label, double perSecond, double ceiling, const char* ceilingName) {
  if (ceiling <= 0) {
    std::printf("  %-50s %8.0f exchanges/s\n", label, perSecond);
    return;
  }
  std::printf("  %-50s %8.0f exchanges/s  %.2f of %s\n", label, perSecond, perSecond / ceiling,
              ceilingName);
}

void printPrunes(const char* label, const std::vector<double>& prunes) {
  std::printf("  %-50s mean %.1f ms, p50 %.1f, p95 %.1f, max %.1f (%zu flushes)\n", label,
              mean(prunes), percentile(prunes, 0.5), percentile(prunes, 0.95),
              percentile(prunes, 1.0), prunes.size());
}

struct Ceilings {
  double plainRows = 0;
  double indexNoBody = 0;
  double indexBody = 0;
  double indexBodyOffCommit = 0;
  double indexBodyInsertOnly = 0;
  double files = 0;

  // Best of rounds.
  void keepBest(const Ceilings& other) {
    plainRows = std::max(plainRows, other.plainRows);
    indexNoBody = std::max(indexNoBody, other.indexNoBody);
    indexBody = std::max(indexBody, other.indexBody);
    indexBodyOffCommit = std::max(indexBodyOffCommit, other.indexBodyOffCommit);
    indexBodyInsertOnly = std::max(indexBodyInsertOnly, other.indexBodyInsertOnly);
    files = std::max(files, other.files);
  }
};

Ceilings measureCeilings(const fs::path& directory, const std::vector<RawRow>& rows,
                         const std::vector<Exchange>& exchanges, const Options& options) {
  Ceilings c;
  // The settings are {index kind, rolling, checkpoints off commit}. Only the last run turns the
  // rolling window off.
  c.plainRows = rawRowsPerSecond(directory, rows, {IndexKind::none, true, false}, options);
  c.indexNoBody =
      rawRowsPerSecond(directory, rows, {IndexKind::withoutBodies, true, false}, options);
  c.indexBody = rawRowsPerSecond(directory, rows, {IndexKind::withBodies, true, false}, options);
  c.indexBodyOffCommit =
      rawRowsPerSecond(directory, rows, {IndexKind::withBodies, true, true}, options);
  c.indexBodyInsertOnly =
      rawRowsPerSecond(directory, rows, {IndexKind::withBodies, false, false}, options);
  c.files = rawFilesPerSecond(directory, exchanges, options);
  return c;
}

int run(const Options& options) {
  ScratchDir scratch(options.dir);
  const std::string sessionId = "BENCH-SESSION";
  // A copy with bodyBytes 0 drives the store run without bodies and is compared against the index
  // ceiling without body text.
  Options bodyless = options;
  bodyless.bodyBytes = 0;

  Workload withBodies(options, sessionId);
  Workload withoutBodies(bodyless, sessionId);
  std::vector<Exchange> exchanges, plainExchanges, trickleExchanges;
  for (int64_t n = 1; n <= options.exchanges; ++n) {
    exchanges.push_back(withBodies.make(n));
    plainExchanges.push_back(withoutBodies.make(n));
  }
  // Numbered after the main exchanges, so their ids and unique tokens never match any exchange
  // already saved.
  for (int64_t n = 1; n <= options.trickle * options.trickleFlushes; ++n) {
    trickleExchanges.push_back(withBodies.make(options.exchanges + n));
  }

  std::printf(
      "capture store: %lld exchanges, flushes of %lld, keep %lld, 2 bodies of %zu B, best of %d\n",
      static_cast<long long>(options.exchanges), static_cast<long long>(options.batch),
      static_cast<long long>(options.keep), options.bodyBytes, options.rounds);

  // The ceilings get the texts the store would index (body refs as the writers would set them).
  std::vector<RawRow> rows;
  rows.reserve(exchanges.size());
  for (const auto& exchange : exchanges) {
    // A copy, so the exchange keeps no body references. The references added here use the same
    // names, sizes and content types that flush's writers give the store.
    Transaction t = exchange.transaction;
    t.requestBody = BodyRef{t.id + ".req",
                            static_cast<int64_t>(exchange.requestBody.size()),
                            {},
                            false,
                            "application/json"};
    t.responseBody = BodyRef{t.id + ".res",
                             static_cast<int64_t>(exchange.responseBody.size()),
                             {},
                             false,
                             "application/json; charset=utf-8"};
    // The body text is the request and response joined by a newline: the full-text body column of
    // the heaviest ceiling.
    rows.push_back({columnValues(t), t.id, t.url(), SearchIndexer::headersText(t),
                    exchange.requestBody + "\n" + exchange.responseBody});
  }

  Ceilings ceilings;
  StoreRun plainRun, bodiesRun;
  Prunes tricklePrunes;
  // Replaced each round, so after the loop it holds the last round's store, full from the trickle
  // phase, for the read timings.
  std::unique_ptr<CaptureStore> store;  // the last round's store with bodies, for the reads
  for (int round = 0; round < options.rounds; ++round) {
    fs::path roundDir = scratch.path() / ("round-" + std::to_string(round));
    fs::create_directories(roundDir);
    if (!options.storeOnly) {
      ceilings.keepBest(measureCeilings(roundDir, rows, exchanges, options));
    }
    {
      fs::path root = roundDir / "store-plain";
      fs::create_directories(root);
      // The root is set before opening, and logBytes reads the write-ahead log from root, so the
      // store's files are expected under this directory.
      SharedStorage::setRoot(root);
      auto plainStore = CaptureStore::open(CaptureStore::Role::writer);
      plainStore->startSession({sessionId, currentTime(), {}, {}});
      auto run = runStore(*plainStore, root, plainExchanges, bodyless, false);
      // Runs without bodies are ranked by their overall rate; runs with bodies are ranked by the
      // sink's share instead.
      if (run.exchangesPerSecond > plainRun.exchangesPerSecond) plainRun = run;
    }
    fs::path root = roundDir / "store-bodies";
    fs::create_directories(root);
    SharedStorage::setRoot(root);
    // The previous round's store is closed before a new one is opened.
    store.reset();
    store = CaptureStore::open(CaptureStore::Role::writer);
    store->startSession({sessionId, currentTime(), {}, {}});
    auto run = runStore(*store, root, exchanges, options, true);
    if (run.sinkExchangesPerSecond > bodiesRun.sinkExchangesPerSecond) bodiesRun = run;
    auto prunes = trickle(*store, trickleExchanges, options);
    // The first trickle result is always kept; after that, only a round with a lower mean prune
    // time replaces it.
    if (tricklePrunes.milliseconds.empty() ||
        mean(prunes.milliseconds) < mean(tricklePrunes.milliseconds)) {
      tricklePrunes = prunes;
    }
  }

  if (!options.storeOnly) {
    std::printf("ceilings (SQLite and the file system alone, same schema, data and settings):\n");
    printRate("plain rows, rolling window", ceilings.plainRows, "rows/s");
    printRate("rows + full-text rows, no body text", ceilings.indexNoBody, "rows/s");
    printRate("rows + full-text rows, 2 bodies of text", ceilings.indexBody, "rows/s");
    printRate("  same, checkpoints on another thread", ceilings.indexBodyOffCommit, "rows/s");
    printRate("  same, insert only (no window)", ceilings.indexBodyInsertOnly, "rows/s");
    printRate("body files (2 per exchange)", ceilings.files, "exchanges/s");
  }
  // Per-exchange times add up: with 10000 rows/s and 20000 exchanges/s of files, 1 / (0.0001 +
  // 0.00005) ≈ 6667 exchanges/s. Without measured ceilings the value is 0, and printRatio then
  // prints the rate alone.
  double withFiles =
      ceilings.files > 0 ? 1.0 / (1.0 / ceilings.indexBody + 1.0 / ceilings.files) : 0;
  double withFilesOffCommit =
      ceilings.files > 0 ? 1.0 / (1.0 / ceilings.indexBodyOffCommit + 1.0 / ceilings.files) : 0;

  std::printf("store (each flush saved, retain(%lld), pruned files removed):\n",
              static_cast<long long>(options.keep));
  printRatio("without bodies", plainRun.exchangesPerSecond, ceilings.indexNoBody,
             "rows + full-text rows, no body text");
  printRatio("with bodies, sink's share (save, retain, remove)", bodiesRun.sinkExchangesPerSecond,
             ceilings.indexBody, "rows + full-text rows, 2 bodies");
  if (ceilings.indexBodyOffCommit > 0) {
    // The empty label and width fields line this ratio up under the rate printed just above it.
    std::printf("  %-50s %8s              %.2f of the same, checkpoints on another thread\n", "",
                "", bodiesRun.sinkExchangesPerSecond / ceilings.indexBodyOffCommit);
  }
  printRatio("with bodies, files written too", bodiesRun.exchangesPerSecond, withFiles,
             "rows + full-text rows + files");
  if (withFilesOffCommit > 0) {
    std::printf("  %-50s %8s              %.2f of the same, checkpoints on another thread\n", "",
                "", bodiesRun.exchangesPerSecond / withFilesOffCommit);
  }
  std::printf("  %-50s files %.2f s, save %.2f s, retain+remove %.2f s\n", "time split",
              bodiesRun.fileSeconds, bodiesRun.saveSeconds, bodiesRun.pruneSeconds);
  std::printf("  %-50s %.1f MiB\n", "largest write-ahead log",
              static_cast<double>(bodiesRun.largestLogBytes) / (1024.0 * 1024.0));
  std::printf("prune per flush on a full store (retain + file removal):\n");
  printPrunes(("flushes of " + std::to_string(options.batch)).c_str(),
              bodiesRun.steadyPruneMilliseconds);
  printPrunes(("flushes of " + std::to_string(options.trickle)).c_str(),
              tricklePrunes.milliseconds);
  std::printf("  %-50s mean %.1f ms\n", "  of which file removal",
              mean(tricklePrunes.removeMilliseconds));

  std::printf("reads on the full store (%lld rows):\n", static_cast<long long>(options.keep));
  size_t listed = 0;
  // Lists up to keep rows, the whole window on a full store; the median of five runs is reported.
  double listing = medianMilliseconds([&] { listed = store->fetchAll(options.keep).size(); });
  std::printf("  %-50s %8.1f ms (%zu rows)\n", "listing the newest rows", listing, listed);
  size_t oneHits = 0, commonHits = 0;
  // This is the token of trickle exchange number exchanges + trickle, the last exchange of the
  // first trickle flush.
  std::string rare = Workload::uniqueWord(options.exchanges + options.trickle);
  double one = medianMilliseconds([&] { oneHits = store->search(rare).size(); });
  std::printf("  %-50s %8.2f ms (%zu hits)\n", "search, one word (one exchange)", one, oneHits);
  // Every body begins with the "payload" key, so this search matches every exchange in the window.
  double common = medianMilliseconds([&] { commonHits = store->search("payload").size(); });
  std::printf("  %-50s %8.1f ms (%zu hits)\n", "search, common word (every exchange)", common,
              commonHits);
  // The store is closed before the shared root is cleared. The scratch directory is then removed
  // when run returns.
  store.reset();
  SharedStorage::setRoot(std::nullopt);
  return 0;
}

}  // namespace
}  // namespace wirelark::bench

int main(int argc, char** argv) {
  // Any exception from parsing or the run is printed with the program name and ends with exit
  // status 1.
  try {
    return wirelark::bench::run(wirelark::bench::parse(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "capture_store_bench: %s\n", error.what());
    return 1;
  }
}
