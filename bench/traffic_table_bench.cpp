// Traffic table benchmark: what the window's main thread pays to filter, sort and show 5000 rows.
//
// Builds 5000 exchanges in memory (headers, mixed hosts and states, as the traffic model holds
// them) and times, on the main thread, each step the user triggers: the whole row pipeline under
// a typed search, a header click that re-sorts, a reload that brings 20 new rows at the cap (the
// table applying the change in place), and a kind filter. Each figure is the median of the rounds,
// printed next to the frame budget of a 60 Hz display (16.7 ms) as the ratio that matters.
//
//   traffic_table_bench [--rows N] [--rounds N]

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/traffic/traffic_pipeline.h"
#include "app/traffic/traffic_table.h"

namespace {

using namespace wirelark;
using Rows = std::vector<Transaction>;

Transaction makeRow(int64_t seq) {
  std::string host = "service" + std::to_string(seq % 97) + ".example.com";
  Transaction row("id-" + std::to_string(seq), "session", seq,
                  timePointFromSeconds(1'700'000'000.0 + double(seq) / 10),
                  seq % 5 ? "https" : "http", seq % 3 ? "GET" : "POST", host, host,
                  "/api/v2/resource/" + std::to_string(seq) + "?page=" + std::to_string(seq % 9),
                  "1.1", "127.0.0.1");
  row.requestHeaders = {{"Host", host}, {"Accept", "application/json"}, {"User-Agent", "bench"}};
  row.responseHeaders = {{"Content-Type", seq % 4 ? "application/json" : "text/html"},
                         {"Cache-Control", "no-cache"}};
  row.state = seq % 11 ? Transaction::State::completed : Transaction::State::tunnelled;
  if (row.state == Transaction::State::completed) row.statusCode = seq % 13 ? 200 : 503;
  row.endedAt = row.startedAt + std::chrono::milliseconds(seq % 1500);
  row.responseBodySize = seq * 37 % 100000;
  row.clientApp = seq % 2 ? "firefox" : "curl";
  row.clientAppID = seq % 2 ? "firefox" : "/usr/bin/curl";
  return row;
}

std::shared_ptr<const Rows> makeRows(int64_t first, int count) {
  auto rows = std::make_shared<Rows>();
  rows->reserve(size_t(count));
  for (int i = 0; i < count; ++i) rows->push_back(makeRow(first + i));
  return rows;
}

template <typename Step>
double medianMillis(int rounds, Step step) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    step(round);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* name, double millis) {
  std::printf("%-44s %8.2f ms  %5.2f frames\n", name, millis, millis / (1000.0 / 60));
}

}  // namespace

int main(int argc, char** argv) {
  int rowCount = 5000;
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rowCount = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  std::map<std::string, SearchHit> hits;

  auto snapshot = makeRows(1, rowCount);
  TrafficQuery query;
  query.hideEncrypted = query.hideSystem = false;
  TrafficTable table;
  table.resize(1200, 800);
  table.show();
  table.setRows(TrafficPipeline::filteredRows(*snapshot, query, hits).rows, snapshot);
  QApplication::processEvents();
  std::printf("%d rows, median of %d rounds\n", rowCount, rounds);

  report("pipeline, no filter",
         medianMillis(rounds, [&](int) { TrafficPipeline::filteredRows(*snapshot, query, hits); }));
  TrafficQuery searching = query;
  searching.search = "resource/4";
  report("pipeline, search typed", medianMillis(rounds, [&](int) {
           TrafficPipeline::filteredRows(*snapshot, searching, hits);
         }));
  TrafficQuery kind = query;
  kind.kind = ContentKind::json;
  report("pipeline, kind JSON",
         medianMillis(rounds, [&](int) { TrafficPipeline::filteredRows(*snapshot, kind, hits); }));
  report("header click: re-sort and apply (host)", medianMillis(rounds, [&](int round) {
           TrafficQuery sorted = query;
           sorted.sort = {round % 2 ? TrafficColumn::host : TrafficColumn::path, round % 2 == 0};
           table.setRows(TrafficPipeline::filteredRows(*snapshot, sorted, hits).rows, snapshot);
           QApplication::processEvents();
         }));
  table.setRows(TrafficPipeline::filteredRows(*snapshot, query, hits).rows, snapshot);
  // The traffic model reads and decodes a reload on a worker; the window gets the list whole.
  std::vector<std::shared_ptr<const Rows>> reloads;
  for (int round = 0; round < rounds; ++round)
    reloads.push_back(makeRows(1 + 20 * (round + 1), rowCount));
  report("reload at the cap: 20 new rows applied", medianMillis(rounds, [&](int round) {
           auto next = reloads[size_t(round)];
           table.setRows(TrafficPipeline::filteredRows(*next, query, hits).rows, next);
           QApplication::processEvents();
         }));
  return 0;
}
