#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/capture/capture_sink.h"
#include "persistence/capture_store.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark::testing {

// A fresh shared root with the capture store opened as the engine opens it, and a reader
// handle on the same database for the test's checks, as the window would read it.
class CaptureStoreTest : public SharedRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<CaptureSink> makeSink(CaptureSink::Options options = {});
  CaptureStore& reader();

  std::filesystem::path bodies() const { return root() / "bodies"; }
  std::vector<std::string> bodyFileNames() const;

  // Counts "transactionsDidChange" posts while the test runs.
  int changeNotifications() const { return notifications_->load(); }

  std::shared_ptr<CaptureStore> store;

 private:
  std::unique_ptr<CaptureStore> reader_;
  std::shared_ptr<std::atomic<int>> notifications_ = std::make_shared<std::atomic<int>>(0);
  DarwinNotify::TokenPtr token_;
};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

Transaction makeRow(const std::string& sessionID, int64_t seq,
                    const std::string& host = "example.test");

}  // namespace wirelark::testing
