/*
 * Adds four items to the given toolbar in order: start/stop, the status pill, the update offer and
 * clear. Each item is refreshed by its own method, which runs once at construction and then on the
 * controller's, store's or update checker's change signal. The action handlers only call the
 * controller, store or URL opener; the refresh methods then follow the resulting signals.
 */
#include "app/shell/capture_toolbar.h"

#include <QToolButton>

#include "app/kit/symbol_icons.h"
#include "app/onboarding/update_checker.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/status_pill.h"
#include "app/shell/url_opener.h"
#include "app/traffic/traffic_store.h"

namespace wirelark {

CaptureToolbar::CaptureToolbar(QToolBar& toolbar, ProxyController& controller, TrafficStore& store,
                               UpdateChecker& updates,
                               std::function<void(const QString&)> onMessage)
    : QObject(&toolbar),
      controller_(controller),
      store_(store),
      updates_(updates),
      onMessage_(std::move(onMessage)) {
  toolbar.setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Added with empty text; `refreshStartStop` sets its title, icon and tooltip right after the
  // connections below.
  startStop_ = toolbar.addAction(QString());
  startStop_->setObjectName("startStop");
  connect(startStop_, &QAction::triggered, this, &CaptureToolbar::toggleCapture);

  pill_ = new StatusPill(controller, &toolbar);
  pill_->setObjectName("statusPill");
  toolbar.addWidget(pill_);

  update_ = toolbar.addAction(symbolIcon("arrow.down.circle.fill"), QString());
  update_->setObjectName("update");
  connect(update_, &QAction::triggered, this, &CaptureToolbar::takeUpdate);

  clear_ = toolbar.addAction(symbolIcon("trash"), "Clear");
  clear_->setObjectName("clear");
  clear_->setToolTip("Delete all captured traffic");
  connect(clear_, &QAction::triggered, this, &CaptureToolbar::clear);

  connect(&controller_, &ProxyController::stateChanged, this, &CaptureToolbar::refreshStartStop);
  connect(&store_, &TrafficStore::transactionsChanged, this, &CaptureToolbar::refreshClear);
  connect(&updates_, &UpdateChecker::availableChanged, this, &CaptureToolbar::refreshUpdate);
  // The initial refreshes make the items match the current state before any change signal arrives.
  refreshStartStop();
  refreshClear();
  refreshUpdate();
}

void CaptureToolbar::toggleCapture() {
  // The state is read when the action runs, not when the button was drawn.
  if (controller_.state().isRunning()) {
    controller_.stop();
  } else {
    // Starts on `ProxyController::capturePort` with the second argument set to true.
    controller_.start(ProxyController::capturePort, true);
  }
}

void CaptureToolbar::clear() {
  // The clear runs on the controller first; the reload then brings the store, and through its
  // signal the Clear action's enabled state, up to date.
  controller_.clearCapture();
  store_.reload();
  // The message goes out only when a callback was given; an empty `std::function` is skipped.
  if (onMessage_) onMessage_("Capture cleared");
}

void CaptureToolbar::takeUpdate() {
  const auto& offer = updates_.available();
  // Without an offer, or with a download URL whose scheme is not https, nothing is opened.
  if (!offer || offer->downloadURL.scheme() != "https") return;
  UrlOpener::open(offer->downloadURL);
}

void CaptureToolbar::refreshStartStop() {
  using Case = ProxyController::State::Case;
  const auto& state = controller_.state();
  if (state.isRunning()) {
    startStop_->setText("Stop");
    startStop_->setIcon(symbolIcon("stop.fill"));
    startStop_->setToolTip("Stop capturing and put this computer's network settings back");
  } else {
    startStop_->setText("Start");
    startStop_->setIcon(symbolIcon("play.fill"));
    startStop_->setToolTip("Point this computer's network settings at Wirelark");
  }
  // Disabled exactly while the state kind is `starting`; in every other state the action stays
  // clickable.
  startStop_->setEnabled(state.kind != Case::starting);
}

// Enabled only while the store holds at least one transaction.
void CaptureToolbar::refreshClear() { clear_->setEnabled(!store_.transactions().empty()); }

void CaptureToolbar::refreshUpdate() {
  const auto& offer = updates_.available();
  update_->setVisible(offer.has_value());
  // With no offer the action is only hidden; its text and tooltip keep their last values.
  if (!offer) return;
  update_->setText("Update to " + offer->version);
  update_->setToolTip("Wirelark " + offer->version +
                      " is available. Downloads the new version; install it in place of this "
                      "one.");
}

}  // namespace wirelark
