#pragma once

#include <QApplication>
#include <QUrl>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace wirelark::testing {

// A private desktop for one test program: HOME and the XDG folders in a fresh folder under the
// build tree, the keyfile settings backend (so `gsettings` writes there and nowhere else), no
// session bus, the offscreen platform. Removed when the program ends. URLs the window hands to the
// desktop are recorded instead of opened: no test starts xdg-open, a browser or a file manager.
class AppTestEnvironment {
 public:
  AppTestEnvironment();
  ~AppTestEnvironment();
  AppTestEnvironment(const AppTestEnvironment&) = delete;
  AppTestEnvironment& operator=(const AppTestEnvironment&) = delete;

  static const std::filesystem::path& root();
  static std::filesystem::path dataHome() { return root() / "data"; }
  static std::filesystem::path configHome() { return root() / "config"; }
  static std::filesystem::path runtimeDir() { return root() / "runtime"; }
  // The shared directory the program would use: $XDG_DATA_HOME/Wirelark.
  static std::filesystem::path sharedDirectory() { return dataHome() / "Wirelark"; }
  // What the window asked the desktop to open, oldest first.
  static std::vector<QUrl>& openedUrls();
};

// The private desktop's proxy store, through the real tool: `gsettings get` as printed (without
// the line feed), and `gsettings set`.
std::string gsettingsGet(const std::string& schema, const std::string& key);
void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value);
// The user's own settings before capture: automatic configuration from a PAC file.
void prepareAutoConfiguration();
// Nothing set: mode 'none', no hosts.
void resetProxySettings();

// Waits for `condition` while the event loop runs; generous, since CI machines are busy.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 30000);

}  // namespace wirelark::testing

namespace wirelark::testing {

// Every window test file is one QtTest class in one program (linking the window library once, not
// once per file); the program runs the class named by its first argument, in a process of its own
// as a program per file did. Each file registers its class under the name the build gives it.
using AppTestRun = int (*)(int argc, char** argv);
bool registerAppTest(const char* name, AppTestRun run);

}  // namespace wirelark::testing

// QTEST_MAIN for the window tests' program: the private desktop is set up by the program's main
// before the application object exists. The names it defines carry the class's name, so that test
// files compiled together in one unit (unity batches) do not meet.
#define WIRELARK_APP_TEST_MAIN(TestClass)                                                \
  namespace {                                                                            \
  int runAppTest##TestClass(int argc, char** argv) {                                     \
    QApplication app(argc, argv);                                                        \
    QTEST_SET_MAIN_SOURCE_PATH                                                           \
    TestClass test;                                                                      \
    return QTest::qExec(&test, argc, argv);                                              \
  }                                                                                      \
  [[maybe_unused]] const bool appTestRegistered##TestClass =                             \
      wirelark::testing::registerAppTest(WIRELARK_APP_TEST_NAME, runAppTest##TestClass); \
  }
