#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace wirelark::testing {

// Points the process-wide shared root at `root` (or unsets it) for as long as the object lives,
// and unsets it afterwards, also when the test fails half-way.
class ScopedSharedRoot {
 public:
  explicit ScopedSharedRoot(const std::optional<std::filesystem::path>& root);
  ~ScopedSharedRoot();
  ScopedSharedRoot(const ScopedSharedRoot&) = delete;
  ScopedSharedRoot& operator=(const ScopedSharedRoot&) = delete;
};

// A test whose shared root is a private directory of its own: `temp`, or a folder inside it when
// the test needs room beside the root (a HOME, an NSS database).
class SharedRootTest : public ::testing::Test {
 protected:
  SharedRootTest() : SharedRootTest("") {}
  explicit SharedRootTest(const std::string& folder)
      : rootPath_(folder.empty() ? temp.path() : temp.path() / folder), root_(rootPath_) {}

  const std::filesystem::path& root() const { return rootPath_; }

  TempDir temp;

 private:
  std::filesystem::path rootPath_;
  ScopedSharedRoot root_;
};

}  // namespace wirelark::testing
