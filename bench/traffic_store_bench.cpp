// Traffic model benchmark: what a reload of 5000 rows costs the window's main thread.
//
// Fills a private capture database with 5000 exchanges (a dozen headers each), then reloads the
// window's TrafficStore repeatedly, adding one exchange before each reload so every reload brings
// a changed list. The main thread's CPU time per reload (dispatch, swap and signal; the reading and
// decoding run on a worker) is printed next to the cost of reading the same rows synchronously on
// the calling thread, which is what the main thread would pay without the worker.
//
//   traffic_store_bench [--rows N] [--reloads N] [--dir PATH]

#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/traffic/traffic_store.h"
#include "persistence/capture_store.h"
#include "shared/base/shared_storage.h"
#include "shared/base/uuid.h"

namespace {

using namespace wirelark;

double threadCPUMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double wallMillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

Transaction makeRow(const std::string& session, int64_t seq) {
  std::string host = "api" + std::to_string(seq % 37) + ".example.test";
  Transaction row(makeUUID(), session, seq, currentTime(), "https", "GET", host, host,
                  "/v1/items/" + std::to_string(seq) + "?page=2&sort=desc", "1.1", "127.0.0.1");
  row.requestHeaders = {{"Host", host},
                        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0"},
                        {"Accept", "application/json"},
                        {"Accept-Language", "en-US,en;q=0.5"},
                        {"Accept-Encoding", "gzip, deflate, br"},
                        {"Connection", "keep-alive"}};
  row.responseHeaders = {{"Content-Type", "application/json; charset=utf-8"},
                         {"Content-Length", "1432"},
                         {"Cache-Control", "no-store"},
                         {"Date", "Mon, 14 Dec 2026 01:00:00 GMT"},
                         {"Server", "origin"},
                         {"X-Request-Id", makeUUID()}};
  row.state = Transaction::State::completed;
  row.statusCode = 200;
  row.reasonPhrase = "OK";
  row.responseBodySize = 1432;
  row.clientApp = "Firefox";
  row.clientAppID = "firefox";
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 5000;
  int reloads = 20;
  std::filesystem::path dir;
  bool ownDir = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reloads")) reloads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (dir.empty()) {
    std::string pattern = (std::filesystem::current_path() / "traffic-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    dir = pattern;
    ownDir = true;
  }
  SharedStorage::setRoot(dir);
  QCoreApplication application(argc, argv);

  auto writer = CaptureStore::open(CaptureStore::Role::writer);
  std::string session = makeUUID();
  writer->startSession({session, currentTime(), std::nullopt, std::nullopt});
  std::vector<Transaction> batch;
  for (int seq = 1; seq <= rows; ++seq) batch.push_back(makeRow(session, seq));
  writer->save(batch, false);
  int64_t nextSeq = rows + 1;

  // The synchronous read the worker saves the main thread.
  auto reader = CaptureStore::open(CaptureStore::Role::reader);
  double directTotal = 0;
  for (int i = 0; i < reloads; ++i) {
    double before = threadCPUMillis();
    auto fetched = reader->fetchAll(rows);
    directTotal += threadCPUMillis() - before;
    if (static_cast<int>(fetched.size()) != rows) {
      std::fprintf(stderr, "read %zu rows, expected %d\n", fetched.size(), rows);
      return 1;
    }
  }

  TrafficStore store(TrafficStore::Options{.limit = rows});
  store.start();
  {
    QEventLoop loop;
    QObject::connect(&store, &TrafficStore::reloaded, &loop, &QEventLoop::quit);
    loop.exec();
  }
  double mainTotal = 0;
  double wallTotal = 0;
  int swapped = 0;
  for (int i = 0; i < reloads; ++i) {
    writer->save({makeRow(session, nextSeq++)}, false);
    QEventLoop loop;
    QObject::connect(&store, &TrafficStore::reloaded, &loop, &QEventLoop::quit);
    auto changed = QObject::connect(&store, &TrafficStore::transactionsChanged, [&] { ++swapped; });
    auto wallStart = std::chrono::steady_clock::now();
    double before = threadCPUMillis();
    store.reload();
    loop.exec();  // waits in poll: no CPU on this thread but the reload's own main-thread work
    mainTotal += threadCPUMillis() - before;
    wallTotal += wallMillisSince(wallStart);
    QObject::disconnect(changed);
  }
  store.stop();

  double mainPer = mainTotal / reloads;
  double directPer = directTotal / reloads;
  std::printf("traffic_store_bench: %d rows, %d reloads (%d brought a changed list)\n", rows,
              reloads, swapped);
  std::printf("  synchronous read on the calling thread: %.2f ms CPU per reload\n", directPer);
  std::printf("  TrafficStore reload, main thread:       %.2f ms CPU per reload (goal < 30 ms)\n",
              mainPer);
  std::printf("  TrafficStore reload, wall clock:        %.2f ms per reload\n",
              wallTotal / reloads);
  std::printf("  main-thread share of a synchronous read: %.3f\n", mainPer / directPer);
  std::error_code ec;
  if (ownDir) std::filesystem::remove_all(dir, ec);
  return mainPer < 30.0 ? 0 : 2;
}
