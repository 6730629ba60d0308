#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

  // Saves the rules, starts the engine and waits (bounded) until capture is ready; with
  // `interception`, also until the root CA is loaded, whose PEM is then at `ourRoot()`.
  void startEngine(const CaptureRules& rules, bool interception = false);

  // curl through the engine, with these arguments after the proxy's.
  std::vector<std::string> curlArgs(std::vector<std::string> args) const;
  ToolOutput curl(std::vector<std::string> args,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // The finished row of the exchange with this path (bounded wait).
  std::optional<Transaction> row(const std::string& path) const;

  const std::filesystem::path& ourRoot() const { return ourRoot_; }

  TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<ProxyEngine> engine_;
  std::uint16_t proxyPort_ = 0;

 private:
  std::filesystem::path ourRoot_;
};

// The resident memory of this process, which hosts the engine.
std::int64_t residentBytes();

}  // namespace wirelark::testing
