// The Wirelark window.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/symbol_icons.h"
#include "app/theme.h"
#include "app/wirelark_app.h"

namespace {

constexpr const char* needsDesktop =
    "wirelark: no display to show the window on; the window needs a desktop session (X11 or "
    "Wayland).";

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Whether a window can be shown: asked in a child process, because Qt ends a process whose
// display it cannot open (an abort with its own message) instead of reporting it.
bool displayOpens(int argc, char** argv) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return true;  // no probe possible: let the window try
  if (child == 0) {
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDERR_FILENO);
    QGuiApplication probe(argc, argv);
    std::_Exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No display at all: the engine in the foreground, with the shared folder, rules and capture
// store the window would use, and the arguments the window was given.
[[noreturn]] void runEngineInstead(int argc, char** argv) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  auto engine = self.parent_path().parent_path() / "tools" / "wirelark-engine";
  std::printf("%s Running the proxy engine in the foreground instead.\n", needsDesktop);
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string shared = dataHome && *dataHome == '/' ? std::string(dataHome) + "/Wirelark"
                                                    : "~/.local/share/Wirelark";
  std::printf("root certificate (PEM): %s/certificates/wirelark-ca.pem\n", shared.c_str());
  std::printf("capture database: %s/capture.sqlite\n", shared.c_str());
  std::fflush(stdout);
  if (error || !std::filesystem::exists(engine)) {
    std::fprintf(stderr, "wirelark: the proxy engine is not built next to the window (%s)\n",
                 engine.c_str());
    std::exit(2);
  }
  std::vector<char*> arguments{const_cast<char*>(engine.c_str())};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(engine.c_str(), arguments.data());
  std::perror("wirelark: cannot start the proxy engine");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (wirelark::WirelarkApp::wantsSelfTest(argc, argv)) {
    // No window, no storage, no controller of the application's: the checks and their report
    // only. They need no display; should anything ask for a platform, it gets the offscreen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    return wirelark::WirelarkApp::runSelfTest();
  }
  // A platform chosen by hand (offscreen, vnc, …) is taken as it is.
  if (!isSet("QT_QPA_PLATFORM")) {
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) runEngineInstead(argc, argv);
    if (!displayOpens(argc, argv)) {
      std::fprintf(stderr, "%s The display named by DISPLAY or WAYLAND_DISPLAY cannot be opened.\n",
                   needsDesktop);
      return 2;
    }
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Wirelark");
  QApplication::setOrganizationName("Wirelark");
  QApplication::setDesktopFileName("wirelark");
  // Closing the main window goes through the delegate, which quits once the proxy is restored.
  QApplication::setQuitOnLastWindowClosed(false);
  wirelark::applyDarkAppearance(application);
  wirelark::SymbolIcons::useFallbackThemeWhenUnset();

  wirelark::WirelarkApp app;
  app.launch();
  int status = QApplication::exec();
  // A stop that never finished is not waited for again while the models are torn down.
  if (app.delegate().stopTimedOut()) std::_Exit(status);
  return status;
}
