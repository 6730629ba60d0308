#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/capture_sink.h"
#include "core/capture/flow_capture.h"
#include "persistence/capture_store.h"
#include "shared/base/uuid.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "support/shared_root.h"

namespace wirelark {
namespace {

// When set, this test binary does not run tests: it becomes an engine's capture (a sink fed by
// flow captures) in the shared root the variable names, recording until it is killed. Every
// tenth exchange is left under way. It prints the rows written so far every hundred exchanges.
constexpr const char* capturingChildVariable = "WIRELARK_TEST_CAPTURING_CHILD_ROOT";

[[noreturn]] void runCapturingChild(const char* root) {
  SharedStorage::setRoot(std::filesystem::path(root));
  std::shared_ptr<CaptureStore> store = CaptureStore::open(CaptureStore::Role::writer);
  auto sink = std::make_shared<CaptureSink>(store, makeUUID());
  const std::string payload(3000, 'p');
  std::vector<std::unique_ptr<FlowCapture>> underWay;
  for (long n = 0;; ++n) {
    auto capture = std::make_unique<FlowCapture>(sink, "127.0.0.1", std::nullopt,
                                                 std::string("127.0.0.1"), "origin.test", "http");
    capture->requestHead(RequestHead{"POST",
                                     "/n/" + std::to_string(n),
                                     1,
                                     1,
                                     {{"Host", "origin.test"}, {"Content-Type", "text/plain"}}});
    capture->requestBody(payload);
    capture->requestEnd();
    capture->responseHead(ResponseHead{1, 1, 200, "OK", {{"Content-Type", "text/plain"}}});
    capture->responseBody(payload);
    if (n % 10 == 0 && underWay.size() < 2000) {
      underWay.push_back(std::move(capture));
    } else {
      capture->finalize(Transaction::State::completed, std::nullopt);
    }
    // Under AddressSanitizer the sink writes tens of times slower than this loop makes exchanges:
    // before its first few thousand rows were written the child had made some hundred thousand
    // body files, which the next writer's repair then spent many minutes deleting on a busy disk.
    // There the child waits while a flush's worth of rows is pending, and is still killed with
    // exchanges under way and rows not yet written.
    if constexpr (testing::addressSanitizer) {
      while (sink->pendingCount() > 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (n % 100 == 0) {
      std::printf("%llu\n", static_cast<unsigned long long>(sink->writtenCount()));
      std::fflush(stdout);
    }
  }
}

[[maybe_unused]] const bool capturingChildRan = [] {
  if (const char* root = std::getenv(capturingChildVariable)) runCapturingChild(root);
  return false;
}();

class CaptureCrashRepairTest : public testing::SharedRootTest {};

TEST_F(CaptureCrashRepairTest, AfterAKillMidCaptureTheNextWriterLeavesNothingHalfFinished) {
  testing::ChildProcess::Options options;
  options.environment = {std::string(capturingChildVariable) + "=" + root().string()};
  testing::ChildProcess child({testing::ChildProcess::self()}, options);
  // Let it write a good number of rows, then kill it while it keeps capturing.
  bool going = child.readUntil(
      [](const std::string& output) {
        auto last = output.rfind('\n', output.size() - 2);
        auto line = output.substr(last == std::string::npos ? 0 : last + 1);
        return !output.empty() && output.back() == '\n' && std::stoll(line) >= 3000;
      },
      // Generous: a sanitized build on a busy machine takes minutes over its first few thousand
      // rows, as each of the sink's batches is thousands of rows.
      std::chrono::seconds(400));
  ASSERT_TRUE(going) << "the capture did not get going: " << child.output();
  int status = child.signalAndWait(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the capture ended on its own: " << status;

  auto store = CaptureStore::open(CaptureStore::Role::writer);
  ASSERT_TRUE(store->repairedAtOpen());
  auto repair = *store->repairedAtOpen();
  std::cout << "repaired: " << repair.sessionsEnded << " session, " << repair.rowsFailed
            << " active rows, " << repair.orphanFilesRemoved << " files without a row\n";
  EXPECT_EQ(repair.sessionsEnded, 1);
  EXPECT_GT(repair.rowsFailed, 0) << "exchanges were left under way";

  auto sessions = store->fetchSessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].endedAt);
  EXPECT_GE(*sessions[0].endedAt, sessions[0].startedAt);
  auto rows = store->fetchAll(100000);
  ASSERT_GE(rows.size(), 3000u);
  std::set<std::string> named;
  for (const auto& row : rows) {
    ASSERT_NE(row.state, Transaction::State::active) << row.seq;
    if (row.state == Transaction::State::failed) {
      EXPECT_EQ(row.stateDetail, CaptureStore::endedUnexpectedly);
      EXPECT_TRUE(row.endedAt);
    }
    for (const auto* ref : {&row.requestBody, &row.responseBody}) {
      if (*ref) named.insert((*ref)->fileName);
    }
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "bodies")) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, named) << "every file has its row, every row its files";
}

}  // namespace
}  // namespace wirelark
