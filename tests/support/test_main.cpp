#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/build_paths.h"

#ifdef WIRELARK_UBSAN_SUPPRESSIONS
// Read by the undefined-behaviour sanitizer when a test binary is built with it (and ignored
// otherwise): the reports it leaves out, each explained in the file, and a stack with each report.
// UBSAN_OPTIONS in the environment still adds to these.
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" WIRELARK_UBSAN_SUPPRESSIONS;
}
#endif

// Read by LeakSanitizer in a build with AddressSanitizer. JavaScriptCore keeps a few small
// allocations of its own for the life of the process (22 bytes once a script uses modern
// syntax) and never frees them; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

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
