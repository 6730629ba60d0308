#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Every test binary starts here. Notification files and other per-user runtime state go to a
// folder under the build tree, so tests never touch the desktop session's runtime folder and
// parallel test processes never hear the real application.
int main(int argc, char** argv) {
#ifdef WIRELARK_BINARY_DIR
  std::filesystem::path runtime =
      std::filesystem::path(WIRELARK_BINARY_DIR) / "test-tmp" / "runtime";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  ::chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
