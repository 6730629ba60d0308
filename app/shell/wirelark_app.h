// Room shell/: the window's frame. The application object, the proxy controller, settings,
// the main window with its sidebar, toolbar and banners.
#pragma once

#include <QAction>
#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/editors/rules_document.h"
#include "app/onboarding/onboarding_sheets.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/onboarding/update_checker.h"
#include "app/screens/settings_window.h"
#include "app/shell/app_delegate.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"

namespace wirelark {

// The application: the long-lived models every window shares (capture controller, rules model,
// consent, update checker, delegate), the main window with its menus, and the launch task.
class WirelarkApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Tests pass their own: an update checker that asks no server, a shorter status poll.
    std::optional<UpdateChecker::Options> updates;
    std::optional<ProxyController::Options> controller;
    SetupAssistant::Options setupAssistant{};
  };

  // Sets up storage and the models; shows nothing yet.
  explicit WirelarkApp(Options options);
  WirelarkApp() : WirelarkApp(Options{}) {}
  ~WirelarkApp() override;

  // Shows the main window and runs the launch task.
  void launch();

  ProxyController& controller() { return *controller_; }
  RulesDocument& rules() { return *rules_; }
  TelemetryConsent& consent() { return *consent_; }
  UpdateChecker& updates() { return *updates_; }
  AppDelegate& delegate() { return delegate_; }
  RootSplitView& mainWindow() { return *window_; }
  OnboardingSheets& onboarding() { return *onboarding_; }
  const std::optional<std::filesystem::path>& sharedDirectory() const { return shared_; }

  QAction* captureAction() const { return capture_; }
  QAction* clearCaptureAction() const { return clearCapture_; }
  QAction* resetProxyAction() const { return resetProxy_; }
  QAction* togglePlacementAction() const { return togglePlacement_; }
  QAction* settingsAction() const { return settings_; }
  // The Settings window, made when first asked for; none before.
  SettingsWindow* settingsWindow() const { return settingsWindow_.get(); }
  void showSettings();

  // True once the launch task has finished (repair done).
  bool launched() const { return launched_; }

  // The "--selftest" switch: exactly that argument, anywhere.
  static bool wantsSelfTest(int argc, char** argv);
  // Runs the self-test's checks under the application's event loop (no window), prints one
  // "[selftest]" line per check and the pass count; answers the exit status.
  static int runSelfTest();

 signals:
  void launchFinished();

 private:
  void buildMenus();
  void refreshCaptureTitle();
  void refreshPlacementChecks();

  AppDelegate delegate_;
  std::optional<std::filesystem::path> shared_;
  std::unique_ptr<TelemetryConsent> consent_;
  std::unique_ptr<UpdateChecker> updates_;
  std::unique_ptr<ProxyController> controller_;
  std::unique_ptr<RulesDocument> rules_;
  std::unique_ptr<RootSplitView> window_;
  // Declared after the window it presents its sheets over.
  std::unique_ptr<OnboardingSheets> onboarding_;
  std::unique_ptr<SettingsWindow> settingsWindow_;
  QAction* capture_ = nullptr;
  QAction* clearCapture_ = nullptr;
  QAction* resetProxy_ = nullptr;
  QAction* inspectorRight_ = nullptr;
  QAction* inspectorBottom_ = nullptr;
  QAction* togglePlacement_ = nullptr;
  QAction* settings_ = nullptr;
  bool launched_ = false;
};

}  // namespace wirelark
