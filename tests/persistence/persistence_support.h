#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "persistence/transaction.h"
#include "shared/base/shared_storage.h"
#include "support/temp_dir.h"

namespace wirelark::testing {

// Points the shared root at a fresh private directory for one test, and unsets it afterwards.
class SharedRootTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedStorage::setRoot(temp.path()); }
  void TearDown() override { SharedStorage::setRoot(std::nullopt); }

  std::filesystem::path root() const { return temp.path(); }
  std::filesystem::path database() const { return temp.path() / "capture.sqlite"; }
  std::filesystem::path bodies() const { return temp.path() / "bodies"; }

  TempDir temp;
};

struct GzipHeaderFields {
  std::optional<std::string> fileName;
  std::optional<std::string> comment;
  std::optional<std::string> extra;
  bool headerCRC = false;
};

std::string gzip(const std::string& plain, const GzipHeaderFields& fields = {});
std::string zlibWrapped(const std::string& plain);
std::string rawDeflate(const std::string& plain);

// A finished exchange as flow capture would record it, timestamps fixed.
Transaction makeTransaction(const std::string& id, const std::string& sessionId, int64_t seq,
                            Transaction::State state = Transaction::State::completed);

TimePoint at(double secondsSince1970);

}  // namespace wirelark::testing
