#pragma once

#include <QAction>
#include <QObject>
#include <QToolBar>
#include <functional>

namespace wirelark {

class ProxyController;
class StatusPill;
class TrafficStore;
class UpdateChecker;

// The main window's toolbar items: start/stop, the status pill, the update offer and clear. It
// holds no state: it reads the controller, the window's traffic model and the update checker, and
// calls their operations.
class CaptureToolbar : public QObject {
  Q_OBJECT

 public:
  CaptureToolbar(QToolBar& toolbar, ProxyController& controller, TrafficStore& store,
                 UpdateChecker& updates, std::function<void(const QString&)> onMessage);

  QAction* startStopAction() const { return startStop_; }
  QAction* updateAction() const { return update_; }
  QAction* clearAction() const { return clear_; }
  StatusPill* statusPill() const { return pill_; }

  // Start on 9191 with the system proxy, or stop when running.
  void toggleCapture();
  // Clears the capture, reloads the list and says so.
  void clear();
  // Opens the offered release's download page (only ever an https URL).
  void takeUpdate();

 private:
  void refreshStartStop();
  void refreshClear();
  void refreshUpdate();

  ProxyController& controller_;
  TrafficStore& store_;
  UpdateChecker& updates_;
  std::function<void(const QString&)> onMessage_;
  QAction* startStop_;
  StatusPill* pill_;
  QAction* update_;
  QAction* clear_;
};

}  // namespace wirelark
