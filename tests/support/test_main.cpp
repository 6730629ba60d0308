#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/build_paths.h"

// The sanitizers' default options come with the build paths (build_paths.cpp, generated).

// Every test binary starts here. Notification files and other per-user runtime state go to a
// folder under the build tree, so tests never touch the desktop session's runtime folder.
int main(int argc, char** argv) {
  // One folder per test process: ctest runs tests in parallel processes, and a notification one
  // test posts must not reach another. A child started with this process's environment shares
  // its parent's folder.
  constexpr const char* inheritedVariable = "WIRELARK_TEST_RUNTIME";
  std::filesystem::path runtime;
  bool own = false;
  if (const char* inherited = std::getenv(inheritedVariable); inherited && *inherited == '/') {
    runtime = inherited;
  } else {
    runtime = std::filesystem::path(wirelark::testing::binaryDirectory()) / "test-tmp" / "runtime" /
              std::to_string(::getpid());
    own = true;
  }
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  ::chmod(runtime.parent_path().c_str(), 0700);
  ::chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(inheritedVariable, runtime.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (own) std::filesystem::remove_all(runtime, ec);
  return result;
}
