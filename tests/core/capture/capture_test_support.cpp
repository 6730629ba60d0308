/*
 * Implements the capture fixture and helpers: a writer store opened for each test, with an
 * observer counting transactionsDidChange posts; sinks with fresh session ids; a reader opened on
 * first use; a sorted listing of body files; a polling wait; and a factory for plain GET rows.
 */
#include "core/capture/capture_test_support.h"

#include <thread>

#include "shared/base/app_constants.h"
#include "shared/base/uuid.h"

namespace wirelark::testing {

void CaptureStoreTest::SetUp() {
  store = std::shared_ptr<CaptureStore>(CaptureStore::open(CaptureStore::Role::writer));
  // The callback holds its own copy of the shared counter, so it keeps a live counter even if a
  // post arrives while the fixture is torn down.
  auto counter = notifications_;
  token_ = DarwinNotify::observe(AppConstants::Notify::transactionsDidChange,
                                 [counter] { counter->fetch_add(1); });
}

void CaptureStoreTest::TearDown() {
  // Observation stops before the reader and the writer store are closed.
  DarwinNotify::stop(token_);
  reader_.reset();
  store.reset();
}

std::shared_ptr<CaptureSink> CaptureStoreTest::makeSink(CaptureSink::Options options) {
  return std::make_shared<CaptureSink>(store, makeUUID(), options);
}

CaptureStore& CaptureStoreTest::reader() {
  // Opened on first use, so it opens after SetUp's writer store.
  if (!reader_) reader_ = CaptureStore::open(CaptureStore::Role::reader);
  return *reader_;
}

std::vector<std::string> CaptureStoreTest::bodyFileNames() const {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code form gives an empty list instead of throwing when the directory is missing, as
  // after a clear.
  for (const auto& entry : std::filesystem::directory_iterator(bodies(), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return condition();
}

Transaction makeRow(const std::string& sessionID, int64_t seq, const std::string& host) {
  Transaction row(makeUUID(), sessionID, seq, currentTime(), "http", "GET", host, host,
                  "/item/" + std::to_string(seq), "1.1", "127.0.0.1");
  row.requestHeaders = {{"Host", host}};
  return row;
}

}  // namespace wirelark::testing
