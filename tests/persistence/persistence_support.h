#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "persistence/transaction.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark::testing {

// A private shared root with the capture store's own paths in it.
class CaptureRootTest : public SharedRootTest {
 protected:
  std::filesystem::path database() const { return root() / "capture.sqlite"; }
  std::filesystem::path bodies() const { return root() / "bodies"; }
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
