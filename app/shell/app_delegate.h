#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "shared/base/log.h"

namespace wirelark {

class ProxyController;

// Quitting: the process never ends with the desktop pointed at a proxy that is gone, and never
// before the engine has flushed its last batch and ended its session. A quit request therefore
// waits for the restore and the engine stop, which run on the controller's worker after whatever
// it is doing (a running apply included); the window stays alive meanwhile. Closing the main
// window is a quit request.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  enum class TerminateReply { now, later };

  struct Options {
    // A stop that hangs must not keep the process alive for ever: after this the process ends
    // anyway (the restore ran first, the backup file covers the rest at the next launch).
    std::chrono::milliseconds stopBound{std::chrono::seconds(15)};
  };

  explicit AppDelegate(QObject* parent = nullptr);
  AppDelegate(Options options, QObject* parent);

  // Set once by the launch task; until then a quit ends the process at once.
  void setController(ProxyController* controller) { controller_ = controller; }
  ProxyController* controller() const { return controller_; }

  TerminateReply applicationShouldTerminate();
  // Asks to quit; the application exits (QCoreApplication::exit(0)) once the answer allows it.
  void requestQuit();
  bool isQuitting() const { return quitting_; }
  // The engine's stop did not finish within the bound: the caller ends the process without
  // waiting for it again in destructors.
  bool stopTimedOut() const { return stopTimedOut_; }

 signals:
  // Right before the application is told to exit.
  void terminating();

 private:
  void terminate();

  Log log_{Log::desktopSubsystem, "AppDelegate"};
  Options options_;
  QPointer<ProxyController> controller_;
  bool quitting_ = false;
  bool terminated_ = false;
  bool stopTimedOut_ = false;
  QTimer bound_;
};

}  // namespace wirelark
