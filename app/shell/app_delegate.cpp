#include "app/shell/app_delegate.h"

#include <QCoreApplication>
#include <memory>

#include "app/shell/proxy_controller.h"

namespace wirelark {

AppDelegate::AppDelegate(QObject* parent) : AppDelegate(Options{}, parent) {}

AppDelegate::AppDelegate(Options options, QObject* parent) : QObject(parent), options_(options) {
  bound_.setSingleShot(true);
  connect(&bound_, &QTimer::timeout, this, [this] {
    log_.error("the engine did not stop in time; quitting anyway");
    stopTimedOut_ = true;
    terminate();
  });
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  if (!controller_) return TerminateReply::now;
  if (controller_->systemProxyEnabled()) log_.notice("restoring the system proxy before quitting");
  auto systemProxy = controller_->systemProxy();
  auto guardian = controller_->guardian();
  auto engine = controller_->sharedEngine();
  // On the controller's worker: after a running apply (whose settings are then restored too) and
  // before nothing else. Also when capture runs without the system proxy: the engine's stop
  // flushes the last batch and ends the session.
  controller_->enqueue(
      [systemProxy, guardian, engine] {
        if (systemProxy->isActive()) guardian->restoreNow();
        engine->stop();
      },
      [this] { terminate(); });
  bound_.start(options_.stopBound);
  return TerminateReply::later;
}

void AppDelegate::requestQuit() {
  if (quitting_) return;
  quitting_ = true;
  if (applicationShouldTerminate() == TerminateReply::now) terminate();
}

void AppDelegate::terminate() {
  if (terminated_) return;
  terminated_ = true;
  bound_.stop();
  emit terminating();
  QCoreApplication::exit(0);
}

}  // namespace wirelark
