/*
 * Builds and owns the application's long-lived objects, wires the menu bar to them, runs the
 * launch task, and offers a windowless self-test mode. The constructor creates them in dependency
 * order: consent, update checker, shared storage, controller, rules document, window, onboarding,
 * then the menus, whose actions drive the window's toolbar and the controller. launch shows the
 * window, hands the controller to the delegate, applies consent and starts update checks; only
 * after the controller's unclean-exit repair does it start capture if asked, then signal
 * completion. The destructor tears down the window-side objects before the rules stop observing.
 */
#include "app/shell/wirelark_app.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "app/onboarding/skeleton_checks.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"

namespace wirelark {

bool WirelarkApp::wantsSelfTest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The index starts at 1 to skip the program name, and only an exact match counts, so
    // "--selftest=1" does not.
    if (std::strcmp(argv[i], "--selftest") == 0) return true;
  }
  return false;
}

int WirelarkApp::runSelfTest() {
  // Exits with 1 should the loop ever return without the report having been printed.
  int status = 1;
  // The zero-delay timer runs the checks, and the exit call in their callback, inside the event
  // loop that exec starts below.
  QTimer::singleShot(0, [&status] {
    auto checks = SkeletonChecks::run();
    // The lambda is mutable and holds its own copy of checks so the controller checks' results can
    // be appended to it.
    SkeletonChecks::controllerChecks([&status, checks](std::vector<SkeletonCheck> more) mutable {
      checks.insert(checks.end(), more.begin(), more.end());
      bool allPassed = true;
      for (const auto& check : checks) {
        std::printf("%s\n", check.reportLine().c_str());
        allPassed = allPassed && check.passed;
      }
      std::printf("%s\n", SkeletonChecks::summaryLine(checks).c_str());
      std::fflush(stdout);
      // One failing check makes the status 1; for example, 11 passed and 1 failed exits with 1.
      status = allPassed ? 0 : 1;
      QCoreApplication::exit(status);
    });
  });
  QCoreApplication::exec();
  return status;
}

WirelarkApp::WirelarkApp(Options options) {
  consent_ = std::make_unique<TelemetryConsent>(userDefaults());
  // Options given by a test replace the default checker's settings; otherwise the checker is built
  // with its defaults.
  updates_ = options.updates ? std::make_unique<UpdateChecker>(std::move(*options.updates))
                             : std::make_unique<UpdateChecker>();
  shared_ = MacStorage::bootstrap();
  ProxyController::Options controllerOptions =
      options.controller ? std::move(*options.controller) : ProxyController::Options{};
  // Only an empty support directory is filled in: the shared directory first, then a private one,
  // and if neither exists the path stays empty.
  if (controllerOptions.supportDirectory.empty()) {
    // Without a shared directory the backup goes to a private folder, never to a fixed name in a
    // temporary directory that others can write to.
    auto privateFolder = shared_ ? shared_ : MacStorage::privateSupportDirectory();
    controllerOptions.supportDirectory = privateFolder ? *privateFolder : std::filesystem::path();
  }
  controller_ = std::make_unique<ProxyController>(std::move(controllerOptions));
  // The rules document's change callback keeps its own copy of what sharedEngine returns and
  // reloads the engine's rules directly.
  rules_ = std::make_unique<RulesDocument>(
      [engine = controller_->sharedEngine()] { engine->reloadRules(); });
  window_ = std::make_unique<RootSplitView>(
      RootSplitView::Models{*controller_, *rules_, *consent_, *updates_, delegate_});
  onboarding_ =
      std::make_unique<OnboardingSheets>(*window_, *controller_, *consent_, options.setupAssistant);
  buildMenus();
}

WirelarkApp::~WirelarkApp() {
  // Onboarding presents its sheets over the window, so it is released before the window.
  onboarding_.reset();
  // The Settings window is a child of the main window: it goes first, once.
  settingsWindow_.reset();
  window_.reset();
  // Rules stop observing only after the window and settings that use them are gone.
  rules_->stopObserving();
}

void WirelarkApp::buildMenus() {
  auto* menus = window_->menuBar();

  auto* file = menus->addMenu("&File");
  // There is no New Window item: one main window only.
  settings_ =
      file->addAction(QString::fromUtf8("Settings\u2026"), this, &WirelarkApp::showSettings);
  settings_->setShortcut(QKeySequence::Preferences);
  settings_->setMenuRole(QAction::PreferencesRole);
  file->addSeparator();
  auto* quit = file->addAction("Quit", this, [this] { delegate_.requestQuit(); });
  quit->setShortcut(QKeySequence::Quit);

  auto* view = menus->addMenu("&View");
  view->addSection("Inspector");
  auto* placements = new QActionGroup(this);
  // Each placement item stores the choice through RootSplitView::setPlacement, then calls
  // placementChanged on the window so it lays itself out again.
  inspectorRight_ = view->addAction("Inspector on Right", this, [this] {
    RootSplitView::setPlacement(InspectorPlacement::right);
    window_->placementChanged();
  });
  inspectorBottom_ = view->addAction("Inspector at Bottom", this, [this] {
    RootSplitView::setPlacement(InspectorPlacement::bottom);
    window_->placementChanged();
  });
  // The action group makes the two checks exclusive; refreshPlacementChecks sets them from the
  // stored placement.
  for (auto* action : {inspectorRight_, inspectorBottom_}) {
    action->setCheckable(true);
    placements->addAction(action);
  }
  togglePlacement_ = view->addAction("Toggle Inspector Position", this, [this] {
    RootSplitView::setPlacement(RootSplitView::placement() == InspectorPlacement::right
                                    ? InspectorPlacement::bottom
                                    : InspectorPlacement::right);
    window_->placementChanged();
  });
  togglePlacement_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
  view->addSeparator();
  // The toggle shortcut can change the placement while the menu is closed, so the checks are read
  // again each time the menu opens.
  connect(view, &QMenu::aboutToShow, this, &WirelarkApp::refreshPlacementChecks);
  refreshPlacementChecks();

  auto* capture = menus->addMenu("&Capture");
  // Created without a title; refreshCaptureTitle fills it in, and the stateChanged connection
  // below keeps it current.
  capture_ = capture->addAction(QString(), this, [this] {
    // The toolbar's button and this item are one command; the state is read when it runs.
    window_->toolbar().toggleCapture();
  });
  capture_->setObjectName("captureMenuStartStop");
  capture_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
  capture->addSeparator();
  clearCapture_ = capture->addAction("Clear Capture", this, [this] {
    // With rows on screen this is the toolbar's Clear (reload and "Capture cleared"); with none
    // it only clears what the database may still hold.
    if (window_->toolbar().clearAction()->isEnabled()) {
      window_->toolbar().clear();
    } else {
      controller_->clearCapture();
    }
  });
  clearCapture_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  capture->addSeparator();
  resetProxy_ = capture->addAction(QString::fromUtf8("Reset System Proxy\u2026"), this,
                                   [this] { controller_->resetSystemProxy(); });
  connect(controller_.get(), &ProxyController::stateChanged, this,
          &WirelarkApp::refreshCaptureTitle);
  refreshCaptureTitle();
}

void WirelarkApp::refreshCaptureTitle() {
  capture_->setText(controller_->state().isRunning() ? "Stop Capturing" : "Start Capturing");
}

void WirelarkApp::refreshPlacementChecks() {
  bool right = RootSplitView::placement() == InspectorPlacement::right;
  inspectorRight_->setChecked(right);
  inspectorBottom_->setChecked(!right);
}

void WirelarkApp::showSettings() {
  if (!settingsWindow_) {
    settingsWindow_ = std::make_unique<SettingsWindow>(*updates_, *controller_, *rules_, *consent_,
                                                       window_.get());
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void WirelarkApp::launch() {
  window_->show();
  // The delegate receives the controller only once the window is shown.
  delegate_.setController(controller_.get());
  Telemetry::apply(consent_->isGranted());
  updates_->start();
  // The start-at-launch setting is read only after repair has finished, so capture never starts on
  // an unrepaired setup.
  controller_->repairAfterUncleanExit([this] {
    if (userDefaults()->value("mac.startCapturingAtLaunch", false).toBool()) {
      controller_->start(ProxyController::capturePort, true);
    }
    // launched_ is set before the signal so that slots calling launched() already see true.
    launched_ = true;
    emit launchFinished();
  });
}

}  // namespace wirelark
