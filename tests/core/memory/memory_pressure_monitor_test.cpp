/*
 * Tests MemoryPressureMonitor in two ways. Its pure parsers turn the kernel's pressure-stall text
 * or meminfo text into a MemoryGuard event mask. A running monitor polls files in a temporary
 * directory on an io_context thread and reports each level change, with its reason, through a
 * callback. The MonitorRun fixture owns that thread and records reports under a lock, so the test
 * thread can wait for them.
 */
#include "core/memory/memory_pressure_monitor.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

#include "core/capture/capture_test_support.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using Level = MemoryGuard::Level;
using Options = MemoryPressureMonitor::Options;
using testing::eventually;
using testing::TempDir;
using namespace std::chrono_literals;

// The monitor polls while the test writes: a reading must never see half a file.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Staged beside the target so the rename replaces it in one step.
  auto staged = path.string() + ".new";
  testing::writeFile(staged, text);
  std::filesystem::rename(staged, path);
}

// std::to_string prints six decimals, so 9.99 arrives as 9.990000 and the parser must accept that
// form.
std::string pressure(double some, double full) {
  return "some avg10=" + std::to_string(some) +
         " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + std::to_string(full) +
         " avg60=0.00 avg300=0.00 total=1\n";
}

std::string meminfo(uint64_t totalKiB, uint64_t availableKiB) {
  return "MemTotal:       " + std::to_string(totalKiB) + " kB\nMemFree:         1000 kB\n" +
         "MemAvailable:   " + std::to_string(availableKiB) + " kB\n";
}

// With default options, a some avg10 of 10 gives warning and a full avg10 of 5 gives critical.
// Text without a parsable some line gives no mask.
TEST(MemoryPressureMonitorTest, PressureStallFiguresMapToEventMasks) {
  Options options;
  struct Case {
    std::string text;
    std::optional<unsigned> mask;
  } cases[] = {
      {pressure(0, 0), MemoryGuard::pressureNormal},
      {pressure(9.99, 0), MemoryGuard::pressureNormal},
      {pressure(10, 0), MemoryGuard::pressureWarning},
      {pressure(60, 4.9), MemoryGuard::pressureWarning},
      {pressure(60, 5), MemoryGuard::pressureCritical},
      // Kernels before 5.13 have no "full" line for the whole system.
      {"some avg10=12.50 avg60=1.00 avg300=0.10 total=5\n", MemoryGuard::pressureWarning},
      {"", std::nullopt},
      {"full avg10=99.00\n", std::nullopt},
      {"some avg10=x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryPressureMonitor::maskFromPressure(c.text, options), c.mask) << c.text;
  }
}

// Compares MemAvailable with MemTotal: 10% available is still normal, one kB less is warning, and
// just under 4% is critical. A missing MemAvailable or a zero total gives no mask.
TEST(MemoryPressureMonitorTest, AvailableMemoryMapsToEventMasks) {
  Options options;
  struct Case {
    std::string text;
    std::optional<unsigned> mask;
  } cases[] = {
      {meminfo(1000000, 500000), MemoryGuard::pressureNormal},
      {meminfo(1000000, 100000), MemoryGuard::pressureNormal},
      {meminfo(1000000, 99999), MemoryGuard::pressureWarning},
      {meminfo(1000000, 39999), MemoryGuard::pressureCritical},
      {"MemTotal: 100 kB\n", std::nullopt},
      {meminfo(0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryPressureMonitor::maskFromMeminfo(c.text, options), c.mask) << c.text;
  }
}

class MonitorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    options.pollInterval = 20ms;
    options.pressureFile = temp / "pressure";
    options.meminfoFile = temp / "meminfo";
    // Every run starts from zero pressure, so the first reading is normal and produces no report.
    writeFile(options.pressureFile, pressure(0, 0));
    services = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    services.join();
  }

  std::unique_ptr<MemoryPressureMonitor> makeMonitor() {
    return std::make_unique<MemoryPressureMonitor>(
        io,
        [this](Level level, const std::string& reason) {
          std::lock_guard guard(lock);
          told.emplace_back(level, reason);
          // Reports must arrive on the services thread, never on the thread calling start or
          // setBacklogLevel.
          EXPECT_EQ(std::this_thread::get_id(), services.get_id());
        },
        options);
  }

  std::vector<std::pair<Level, std::string>> reports() {
    std::lock_guard guard(lock);
    return told;
  }

  bool reported(Level level, const std::string& reason) {
    return eventually([&] {
      auto all = reports();
      return !all.empty() && all.back() == std::make_pair(level, reason);
    });
  }

  TempDir temp;
  Options options;
  asio::io_context io;
  // Keeps io.run() from returning while no poll is queued; TearDown releases it before stopping
  // the context.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread services;
  std::mutex lock;
  std::vector<std::pair<Level, std::string>> told;
};

TEST_F(MonitorRun, ReportsKernelAndBacklogChangesOnTheServicesThread) {
  auto monitor = makeMonitor();
  monitor->start();
  writeFile(options.pressureFile, pressure(20, 0));
  ASSERT_TRUE(reported(Level::warning, "kernel"));
  EXPECT_EQ(monitor->level(), Level::warning);

  // A higher backlog level overrides the kernel's warning, and lowering the backlog to normal
  // brings back the kernel's level with its reason.
  monitor->setBacklogLevel(Level::critical);
  ASSERT_TRUE(reported(Level::critical, "capture backlog"));
  monitor->setBacklogLevel(Level::normal);
  ASSERT_TRUE(reported(Level::warning, "kernel"));

  writeFile(options.pressureFile, pressure(0, 0));
  ASSERT_TRUE(reported(Level::normal, "kernel"));
  // Only changes are told.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(MonitorRun, FallsBackToAvailableMemoryWithoutPressureInformation) {
  std::filesystem::remove(options.pressureFile);
  // With no pressure file the monitor falls back to meminfo, where 1% available is critical.
  // sampleMask gives that reading even before start.
  writeFile(options.meminfoFile, meminfo(1000000, 10000));
  auto monitor = makeMonitor();
  EXPECT_EQ(monitor->sampleMask(), MemoryGuard::pressureCritical);
  monitor->start();
  ASSERT_TRUE(reported(Level::critical, "kernel"));
}

TEST_F(MonitorRun, NothingIsToldAfterStop) {
  auto monitor = makeMonitor();
  monitor->start();
  monitor->stop();
  writeFile(options.pressureFile, pressure(90, 90));
  monitor->setBacklogLevel(Level::critical);
  // Fifteen poll intervals, long enough for any poll or backlog report to have arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reports().empty());
}

TEST(MemoryPressureMonitorTest, ThisMachineGivesAReading) {
  asio::io_context io;
  MemoryPressureMonitor monitor(io, [](Level, const std::string&) {});
  // Reads the machine's default files, so only the range of the mask is checked.
  unsigned mask = monitor.sampleMask();
  EXPECT_TRUE(mask == MemoryGuard::pressureNormal || mask == MemoryGuard::pressureWarning ||
              mask == MemoryGuard::pressureCritical);
}

}  // namespace
}  // namespace wirelark
