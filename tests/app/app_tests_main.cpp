// The window tests' program: `app_tests <name> [QtTest options]` runs the test file <name>
// (e.g. body_viewer_test) in a private desktop.
#include <cstdio>
#include <map>
#include <string>

#include "app/fixtures/app_test_main.h"

namespace wirelark::testing {

namespace {

std::map<std::string, AppTestRun>& appTests() {
  static std::map<std::string, AppTestRun> tests;
  return tests;
}

}  // namespace

bool registerAppTest(const char* name, AppTestRun run) {
  appTests().emplace(name, run);
  return true;
}

}  // namespace wirelark::testing

int main(int argc, char** argv) {
  const auto& tests = wirelark::testing::appTests();
  auto test = argc > 1 ? tests.find(argv[1]) : tests.end();
  if (test == tests.end()) {
    std::fprintf(stderr, "usage: %s <test> [QtTest options]; the tests:\n", argv[0]);
    for (const auto& [name, run] : tests) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  // QtTest reads its own options after the program's name, as in a program of its own.
  argv[1] = argv[0];
  wirelark::testing::AppTestEnvironment environment(test->first);
  return test->second(argc - 1, argv + 1);
}
