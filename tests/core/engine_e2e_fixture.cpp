/*
 * Provides the end-to-end fixture. SetUp points shared storage at a fresh directory under the
 * test's temp dir. startEngine saves the rules and hands off to launchEngine, which fills in test
 * bounds, starts the engine, waits on a promise for the bound port and then polls until capture
 * (and interception, if asked) is ready. The row readers poll a freshly opened reader store and
 * retry on any error until their deadline.
 */
#include "core/engine_e2e_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "persistence/capture_store.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "shared/rules/rules_store.h"

namespace wirelark::testing {

using namespace std::chrono_literals;

void EngineE2ETest::SetUp() {
  root_ = temp_.path() / "Wirelark";
  ASSERT_TRUE(fileio::makeDirectory(root_));
  SharedStorage::setRoot(root_);
}

void EngineE2ETest::TearDown() {
  // The engine is stopped while the shared root still points at this test's directory; only then
  // is the root cleared.
  if (engine_) engine_->stop();
  engine_.reset();
  SharedStorage::setRoot(std::nullopt);
}

void EngineE2ETest::startEngine(const CaptureRules& rules, bool interception,
                                ProxyEngine::Options options) {
  RulesStore::save(rules);
  launchEngine(0, std::move(options), interception);
}

// The stop grace and the attribution wait are replaced only while they equal their defaults, so a
// test that passes exactly the default value also gets the test bound; scanBudget is always
// overwritten.
void EngineE2ETest::launchEngine(std::uint16_t port, ProxyEngine::Options options,
                                 bool interception) {
  // Unless the test gives its own.
  if (options.router.stopGrace == FlowRouter::Options{}.stopGrace) options.router.stopGrace = 2s;
  // A busy machine scans /proc slowly; the attribution tests must not depend on an idle one.
  options.resolver.scanBudget = 5s;
  // The same for the connection's wait for that scan (a test that sets its own keeps it).
  if (options.server.connection.attributionWait == ProxyConnection::Options{}.attributionWait) {
    options.server.connection.attributionWait = 5s;
  }
  // Some tests are their own clients; the engine must not take them for a proxy loop.
  engine_ = std::make_unique<ProxyEngine>(false, options);
  std::promise<std::uint16_t> listening;
  auto ready = listening.get_future();
  engine_->onListening = [&listening](std::uint16_t p) { listening.set_value(p); };
  engine_->onFailure = [](const std::exception& error) { ADD_FAILURE() << error.what(); };
  engine_->start(port, false);
  // The port comes from onListening; starting on port 0 means the real port is known only here.
  ASSERT_EQ(ready.wait_for(20s), std::future_status::ready);
  proxyPort_ = ready.get();
  // Cleared once the port is read, so no later call can reach the promise that lives on this stack
  // frame.
  engine_->onListening = nullptr;
  // Interception gets ten more seconds because the root CA must load as well as capture.
  auto deadline = std::chrono::steady_clock::now() + (interception ? 30s : 20s);
  auto isReady = [&] {
    return engine_->isCaptureReady() && (!interception || engine_->isInterceptionReady());
  };
  while (!isReady() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(isReady());
  if (interception) {
    ourRoot_ = temp_.path() / "wirelark-root.pem";
    // The root CA's PEM is written out so clients in the test can trust intercepted connections.
    writeFile(ourRoot_, engine_->router().rootCA()->certificatePEM());
  }
}

void EngineE2ETest::trustOrigins(const std::string& caPEM) {
  originTrust_ = temp_.path() / "origin-ca.pem";
  writeFile(originTrust_, caPEM);
  // Kept in trust_, so the SSL_CERT_FILE setting lasts as long as the fixture.
  trust_.emplace("SSL_CERT_FILE", originTrust_.string());
}

std::vector<std::string> EngineE2ETest::curlArgs(std::vector<std::string> args) const {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy",
                                "",     "-x",  "http://127.0.0.1:" + std::to_string(proxyPort_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ToolOutput EngineE2ETest::curl(std::vector<std::string> args, std::chrono::seconds limit) const {
  return runTool(curlArgs(std::move(args)), "", limit);
}

std::optional<Transaction> EngineE2ETest::row(const std::string& path) const {
  // Generous: on a busy machine the writer may take its time to save a finished exchange.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      // A new reader store is opened each round; any failure to open or fetch is swallowed and
      // retried after 50 ms.
      auto store = CaptureStore::open(CaptureStore::Role::reader);
      for (auto& row : store->fetchAll(1000)) {
        // Only the first 1000 rows are searched, and a row still active is skipped until it ends.
        if (row.path == path && row.state != Transaction::State::active) return row;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::vector<Transaction> EngineE2ETest::rowsWhen(
    const std::function<bool(const std::vector<Transaction>&)>& done,
    std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Transaction> rows;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      rows = CaptureStore::open(CaptureStore::Role::reader)->fetchAll(1000);
      if (done(rows)) return rows;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  // On timeout this is the last successful fetch, or empty if every attempt threw.
  return rows;
}

bool EngineE2ETest::allEnded(const std::vector<Transaction>& rows, std::size_t count) {
  // With count 0 and no rows this is true, since all_of over an empty range holds.
  return rows.size() >= count && std::all_of(rows.begin(), rows.end(), [](const auto& row) {
           return row.state != Transaction::State::active;
         });
}

const Transaction* EngineE2ETest::find(const std::vector<Transaction>& rows,
                                       const std::function<bool(const Transaction&)>& match) {
  for (const auto& row : rows) {
    if (match(row)) return &row;
  }
  return nullptr;
}

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t total = 0;
  std::int64_t resident = 0;
  // statm gives sizes in pages: 2560 resident pages with 4096-byte pages give 10485760 bytes. If
  // the read fails, resident stays 0 and so does the result.
  statm >> total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace wirelark::testing
