#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/proxy_engine.h"
#include "persistence/transaction.h"
#include "shared/rules/capture_rules.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark::testing {

// The in-process engine of the end-to-end tests: started on port 0 over a private shared root,
// with curl pointed at it and the capture rows it wrote read back.
class EngineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Saves the rules, starts the engine (with `options`, its stop and attribution bounds set for
  // tests, a stop grace of the test's own kept) and waits (bounded) until capture is ready; with
  // `interception`, also until the root CA is loaded, whose PEM is then at `ourRoot()`.
  void startEngine(const CaptureRules& rules, bool interception = false,
                   ProxyEngine::Options options = {});
  // The same on `port` (0: any), over whatever rules document is saved (none: the defaults).
  void launchEngine(std::uint16_t port, ProxyEngine::Options options = {},
                    bool interception = false);

  // Origins whose certificates `caPEM` issued are trusted by the engine (SSL_CERT_FILE) for the
  // rest of the test; the PEM is then at `originTrust()`.
  void trustOrigins(const std::string& caPEM);

  // curl through the engine, with these arguments after the proxy's.
  std::vector<std::string> curlArgs(std::vector<std::string> args) const;
  ToolOutput curl(std::vector<std::string> args,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // The finished row of the exchange with this path (bounded wait).
  std::optional<Transaction> row(const std::string& path) const;
  // All rows once `done` says so; what there was when `limit` ran out otherwise.
  std::vector<Transaction> rowsWhen(
      const std::function<bool(const std::vector<Transaction>&)>& done,
      std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // At least `count` rows, none of them still active.
  static bool allEnded(const std::vector<Transaction>& rows, std::size_t count);
  // The first of `rows` that `match` takes, or null.
  static const Transaction* find(const std::vector<Transaction>& rows,
                                 const std::function<bool(const Transaction&)>& match);

  const std::filesystem::path& ourRoot() const { return ourRoot_; }
  const std::filesystem::path& originTrust() const { return originTrust_; }

  TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<ProxyEngine> engine_;
  std::uint16_t proxyPort_ = 0;
  std::filesystem::path ourRoot_;
  std::filesystem::path originTrust_;

 private:
  std::optional<ScopedEnv> trust_;
};

// The resident memory of this process, which hosts the engine.
std::int64_t residentBytes();

}  // namespace wirelark::testing
