#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "capture_test_support.h"
#include "core/capture_sink.h"
#include "core/flow_capture.h"
#include "core/memory_guard.h"
#include "support/sanitizers.h"

namespace wirelark {
namespace {

using testing::CaptureStoreTest;
using namespace std::chrono_literals;

// How long the producers run flat out. The default keeps CI quick; set
// WIRELARK_OVERLOAD_SECONDS=30 for the long run.
std::chrono::seconds overloadDuration() {
  if (const char* value = std::getenv("WIRELARK_OVERLOAD_SECONDS")) {
    int seconds = std::atoi(value);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return 5s;
}

class CaptureSinkOverloadTest : public CaptureStoreTest {};

// Flow captures on several threads record exchanges with 1 KiB bodies as fast as they can,
// far faster than the store writes them.
TEST_F(CaptureSinkOverloadTest, SustainedOverloadKeepsTheBacklogBoundedAndTheNewestRowsFinal) {
  // The stop gives queued body writes a few seconds and then skips them (a disk that stopped
  // answering must not hold the engine). This backlog is tens of megabytes in thousands of files,
  // which a busy machine cannot write in those seconds: here the stop waits for all of them, so
  // the checks below see every newest row's body file.
  CaptureSink::Options options;
  options.bodyFiles.stopGrace = std::chrono::minutes(3);
  auto sink = makeSink(options);
  std::mutex levelsLock;
  std::set<MemoryGuard::Level> levels;
  sink->setBacklogHandler([&](MemoryGuard::Level level) {
    std::lock_guard guard(levelsLock);
    levels.insert(level);
  });

  const std::string payload = "overloadpayload " + std::string(1008, 'p');
  std::mutex exchangesLock;
  std::map<int64_t, std::string> exchanges;  // seq -> id of every finished exchange
  std::atomic<bool> running{true};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&] {
      std::vector<std::pair<int64_t, std::string>> mine;
      while (running.load()) {
        FlowCapture capture(sink, "127.0.0.1", std::nullopt, std::string("127.0.0.1"),
                            "origin.test", "http");
        capture.requestHead(
            RequestHead{"POST", "/submit", 1, 1, {{"Host", "origin.test"}, {"X-N", "1"}}});
        capture.requestBody(payload);
        capture.requestEnd();
        capture.responseHead(ResponseHead{1, 1, 200, "OK", {{"Content-Type", "text/plain"}}});
        capture.responseBody(payload);
        auto row = *capture.current();
        capture.finalize(Transaction::State::completed, std::nullopt);
        mine.emplace_back(row.seq, row.id);
      }
      std::lock_guard guard(exchangesLock);
      for (auto& [seq, id] : mine) exchanges.emplace(seq, std::move(id));
    });
  }

  uint64_t startFootprint = MemoryGuard::currentFootprint();
  uint64_t peakFootprint = startFootprint;
  size_t peakPending = 0;
  // At least the set time, and on a slow machine on until the store has clearly fallen behind
  // (rows dropped for the retention), within a generous limit.
  auto start = std::chrono::steady_clock::now();
  auto overloaded = [&] { return sink->droppedCount() > 0 && sink->unindexedCount() > 0; };
  while (std::chrono::steady_clock::now() < start + overloadDuration() ||
         (!overloaded() && std::chrono::steady_clock::now() < start + 60s)) {
    peakPending = std::max(peakPending, sink->pendingCount());
    peakFootprint = std::max(peakFootprint, MemoryGuard::currentFootprint());
    std::this_thread::sleep_for(20ms);
  }
  running = false;
  for (auto& producer : producers) producer.join();
  sink->stop();

  std::cout << "exchanges " << exchanges.size() << ", dropped before writing "
            << sink->droppedCount() << ", saved without body text " << sink->unindexedCount()
            << ", peak pending " << peakPending << ", footprint growth "
            << (peakFootprint - startFootprint) / 1048576 << " MiB, body writes skipped "
            << sink->bodyFiles().skippedWrites() << "\n";

  // Submits outran the store by far: rows were dropped for the retention and saved unindexed.
  ASSERT_GT(exchanges.size(), 5000u);
  EXPECT_EQ(sink->bodyFiles().skippedWrites(), 0u);
  EXPECT_GT(sink->droppedCount(), 0u);
  EXPECT_GT(sink->unindexedCount(), 0u);
  {
    std::lock_guard guard(levelsLock);
    EXPECT_TRUE(levels.count(MemoryGuard::Level::critical));
  }
  // The backlog never held more than the retention and its slack.
  EXPECT_LE(peakPending, 6250u + 8u);
  if (!testing::addressSanitizer) {
    EXPECT_LT(peakFootprint - startFootprint, 256ull * 1048576);
  }

  // The newest 5000 exchanges are all there, each in its final version.
  auto stored = reader().fetchAll(100000);
  ASSERT_EQ(stored.size(), 5000u);
  std::set<std::string> newest;
  for (auto it = exchanges.rbegin(); newest.size() < 5000; ++it) newest.insert(it->second);
  std::set<std::string> referenced;
  for (const auto& row : stored) {
    ASSERT_TRUE(newest.count(row.id)) << "seq " << row.seq;
    EXPECT_EQ(row.state, Transaction::State::completed);
    EXPECT_EQ(row.statusCode, 200);
    EXPECT_EQ(row.responseBodySize, 1024);
    EXPECT_EQ(row.requestBodySize, 1024);
    ASSERT_TRUE(row.requestBody && row.responseBody);
    referenced.insert(row.requestBody->fileName);
    referenced.insert(row.responseBody->fileName);
  }
  // No body file outlives its row, whether the row was pruned or dropped before writing.
  auto files = bodyFileNames();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), referenced);

  // The overflow shows as rows whose body text is not in the index.
  size_t bodyHits = 0;
  for (const auto& [id, hit] : reader().search("overloadpayload")) {
    if (hit.fields.count(SearchField::body)) ++bodyHits;
  }
  std::cout << "rows with indexed body text " << bodyHits << " of 5000\n";
  EXPECT_GT(bodyHits, 0u);
  EXPECT_LT(bodyHits, 5000u);
}

}  // namespace
}  // namespace wirelark
