#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/capture/capture_sink.h"
#include "core/capture/capture_test_support.h"
#include "core/capture/flow_capture.h"
#include "core/memory/memory_guard.h"
#include "persistence/sql/database_error.h"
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

class CaptureSinkOverloadTest : public CaptureStoreTest {
 protected:
  // Flow captures on several threads record exchanges with 1 KiB bodies as fast as they can, far
  // faster than the store writes them. With `stallingStore`, the window's handle on the database
  // also holds its write lock for a second at a time, again and again, so the sink's writes wait
  // (as on a slow or busy disk) while traffic goes on.
  void overload(bool stallingStore);
};

void CaptureSinkOverloadTest::overload(bool stallingStore) {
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
  std::thread staller;
  std::atomic<int> refusedStalls{0};
  if (stallingStore) {
    staller = std::thread([&] {
      auto window = CaptureStore::open(CaptureStore::Role::reader);
      while (running.load()) {
        // The window waits for the lock as long as its busy time-out: on a slow machine (or a
        // sanitized build) one of the sink's writes can outlast it, and that stall just does not
        // happen.
        try {
          window->dbWriter().write(
              [](Connection&) { std::this_thread::sleep_for(std::chrono::seconds(1)); });
        } catch (const DatabaseError&) {
          ++refusedStalls;
        }
        std::this_thread::sleep_for(50ms);
      }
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
  if (staller.joinable()) staller.join();
  sink->stop();

  std::cout << "exchanges " << exchanges.size() << ", dropped before writing "
            << sink->droppedCount() << ", saved without body text " << sink->unindexedCount()
            << ", bodies shed " << sink->shedBodyCount() << ", body pieces skipped as obsolete "
            << sink->bodyFiles().obsoleteWrites() << ", peak pending " << peakPending
            << ", footprint growth " << (peakFootprint - startFootprint) / 1048576
            << " MiB, body writes skipped " << sink->bodyFiles().skippedWrites()
            << ", stalls refused for the lock " << refusedStalls.load() << "\n";

  // Submits outran the store by far: rows were dropped for the retention and saved unindexed.
  ASSERT_GT(exchanges.size(), 5000u);
  EXPECT_EQ(sink->bodyFiles().skippedWrites(), 0u);
  EXPECT_GT(sink->droppedCount(), 0u);
  EXPECT_GT(sink->unindexedCount(), 0u);
  {
    // Behind, but the store's bound is what sheds: nothing critical unless bodies were shed.
    std::lock_guard guard(levelsLock);
    EXPECT_FALSE(levels.empty());
    EXPECT_EQ(levels.count(MemoryGuard::Level::critical) > 0, sink->shedBodyCount() > 0);
  }
  // The backlog never held more than the retention and its slack.
  EXPECT_LE(peakPending, 6250u + 8u);
  if (testing::residentBoundApplies("footprint growth under overload",
                                    peakFootprint - startFootprint, 256ull * 1048576)) {
    EXPECT_LT(peakFootprint - startFootprint, 256ull * 1048576);
  }

  // The newest 5000 exchanges are all there, each in its final version, with both bodies on disk
  // or a row that says why not.
  auto stored = reader().fetchAll(100000);
  ASSERT_EQ(stored.size(), 5000u);
  std::set<std::string> newest;
  for (auto it = exchanges.rbegin(); newest.size() < 5000; ++it) newest.insert(it->second);
  std::set<std::string> referenced;
  size_t withBodies = 0;
  for (const auto& row : stored) {
    ASSERT_TRUE(newest.count(row.id)) << "seq " << row.seq;
    EXPECT_EQ(row.state, Transaction::State::completed);
    EXPECT_EQ(row.statusCode, 200);
    EXPECT_EQ(row.responseBodySize, 1024);
    EXPECT_EQ(row.requestBodySize, 1024);
    for (const auto* ref : {&row.requestBody, &row.responseBody}) {
      if (*ref) {
        EXPECT_EQ((*ref)->storedSize, 1024) << "seq " << row.seq;
        referenced.insert((*ref)->fileName);
      }
    }
    if (row.requestBody && row.responseBody) {
      ++withBodies;
      EXPECT_FALSE(row.stateDetail) << "seq " << row.seq;
    } else {
      EXPECT_EQ(row.stateDetail, "body not saved: " + std::string(CaptureSink::couldNotKeepUp))
          << "seq " << row.seq;
    }
  }
  std::cout << "rows kept with both bodies " << withBodies << " of 5000\n";
  // No body file outlives its row, whether the row was pruned or dropped before writing, and no
  // row names a file that is not there.
  auto files = bodyFileNames();
  std::set<std::string> onDisk(files.begin(), files.end());
  std::vector<std::string> orphans, missing;
  std::set_difference(onDisk.begin(), onDisk.end(), referenced.begin(), referenced.end(),
                      std::back_inserter(orphans));
  std::set_difference(referenced.begin(), referenced.end(), onDisk.begin(), onDisk.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(orphans.empty()) << orphans.size() << " files no row names, e.g. " << orphans[0];
  EXPECT_TRUE(missing.empty()) << missing.size() << " rows name no file, e.g. " << missing[0];

  // The overflow shows as rows whose body text is not in the index.
  size_t bodyHits = 0;
  for (const auto& [id, hit] : reader().search("overloadpayload")) {
    if (hit.fields.count(SearchField::body)) ++bodyHits;
  }
  std::cout << "rows with indexed body text " << bodyHits << " of 5000\n";
  if (withBodies > 0) {
    EXPECT_GT(bodyHits, 0u);
  }
  EXPECT_LT(bodyHits, 5000u);
}

TEST_F(CaptureSinkOverloadTest, SustainedOverloadKeepsTheBacklogBoundedAndTheNewestRowsFinal) {
  overload(false);
}

TEST_F(CaptureSinkOverloadTest, AStallingStoreKeepsMemoryBoundedAndTheRowsKeptTheirBodiesOrSayWhy) {
  overload(true);
}

}  // namespace
}  // namespace wirelark
