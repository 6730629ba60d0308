// The Wirelark window.
#include <QApplication>
#include <cstdlib>

#include "app/symbol_icons.h"
#include "app/theme.h"
#include "app/wirelark_app.h"

int main(int argc, char** argv) {
  if (wirelark::WirelarkApp::wantsSelfTest(argc, argv)) {
    // No window, no storage, no controller of the application's: the checks and their report
    // only. They need no display; should anything ask for a platform, it gets the offscreen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    return wirelark::WirelarkApp::runSelfTest();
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
