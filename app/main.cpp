// The Wirelark window.
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/shell/wirelark_app.h"

namespace {

bool hasDisplay() {
  // A platform chosen by hand (offscreen, vnc …) needs no display of the desktop's.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!qEnvironmentVariableIsEmpty(name)) return true;
  }
  return false;
}

// The engine built beside the window (build/<type>/tools), else one beside it, else on PATH.
std::string engineExecutable() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    for (auto candidate : {self.parent_path().parent_path() / "tools" / "wirelark-engine",
                           self.parent_path() / "wirelark-engine"}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "wirelark-engine";
}

// On a machine reached over SSH there is no window to show, but the proxy is still worth having:
// the same engine, shared folder, rules and capture store, in the foreground.
[[noreturn]] void runEngineInstead(int argc, char** argv) {
  std::fputs(
      "wirelark: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs a "
      "desktop session, so the proxy engine runs in the foreground instead\n",
      stderr);
  auto engine = engineExecutable();
  std::vector<char*> arguments{engine.data()};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execvp(arguments[0], arguments.data());
  std::fprintf(stderr, "wirelark: cannot start %s: %s\n", engine.c_str(), std::strerror(errno));
  std::exit(2);
}

struct HeldMessage {
  QtMsgType type;
  QString category;
  QString text;
};
std::vector<HeldMessage> heldMessages;

// Qt gives up on a display it cannot open with several lines, a fatal message and an abort. While
// the application object is made, its messages are held back; on that failure they are replaced by
// one line of ours and a status of our own.
void failOnUnopenableDisplay(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type != QtFatalMsg) {
    heldMessages.push_back({type, QString::fromUtf8(context.category), message});
    return;
  }
  auto display = qEnvironmentVariable("WAYLAND_DISPLAY", qEnvironmentVariable("DISPLAY"));
  std::fprintf(stderr,
               "wirelark: cannot open the display \"%s\": the window needs a desktop session "
               "(wirelark-engine runs the proxy without one)\n",
               qPrintable(display));
  std::_Exit(2);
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
  if (!hasDisplay()) runEngineInstead(argc, argv);
  qInstallMessageHandler(failOnUnopenableDisplay);
  QApplication application(argc, argv);
  qInstallMessageHandler(nullptr);
  for (const auto& held : heldMessages) {
    QByteArray category = held.category.toUtf8();
    QMessageLogContext context(nullptr, 0, nullptr, category.constData());
    qt_message_output(held.type, context, held.text);
  }
  heldMessages.clear();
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
