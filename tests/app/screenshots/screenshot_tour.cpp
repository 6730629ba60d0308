// Drives the real main window through its states and saves what the X server shows, for a person
// to look at: the first launch's consent sheet and each setup step, capturing with real traffic,
// idle, the stranded-proxy banner.
//   app_screenshot_tour <output folder>      (scripts/screenshots.sh runs it under Xvfb)
#include <QApplication>
#include <QScreen>
#include <QWindow>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/step_button.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry_consent_sheet.h"
#include "app/screenshots/screenshot_support.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/wirelark_app.h"
#include "shared/base/base64.h"
#include "shared/documents/breakpoint_store.h"

using namespace wirelark;
using namespace wirelark::testing;

// The program runs the first-launch sheets, then capturing with real traffic, then the editor
// screens and Settings tabs, then the idle and stranded states, saving a shot at each step. Failed
// waits for states the next step needs end the run with 1. Other waits ignore their result and
// take the shot anyway.
int main(int argc, char** argv) {
  auto folder = screenshotFolder(argc, argv);
  // Exits with 64 after `screenshotFolder` has already printed the usage line.
  if (!folder) return 64;
  // The test environment is created before the application and outlives it, since both live until
  // `main` returns.
  AppTestEnvironment environment;
  QApplication application(argc, argv);
  prepareScreenshotLook(application);
  QString out = *folder;

  prepareAutoConfiguration();
  WirelarkApp::Options options;
  options.updates = UpdateChecker::Options{};
  // Long enough to see the finished assistant before it closes by itself.
  options.setupAssistant.closeDelay = std::chrono::milliseconds(4000);
  WirelarkApp app(std::move(options));
  app.launch();
  if (!waitFor([&] { return app.launched(); })) return 1;
  auto& window = app.mainWindow();
  // The window is placed at the screen origin, so it lines up within the full-screen sheet shots.
  window.move(0, 0);
  auto& sheets = app.onboarding();

  // First launch: the consent question, then the assistant's three steps.
  if (!waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); })) {
    return 1;
  }
  // Each step is written as `save(...) && ok` so that the save always runs; putting `ok` first
  // would short-circuit and skip every shot after the first failure.
  bool ok = saveScreenShot(*sheets.consentSheet(), out + "/consent.png");
  // Declining the consent question is what moves the app on to the setup assistant.
  sheets.consentSheet()->notNowButton()->click();
  if (!waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); })) return 1;
  auto* setup = sheets.setupSheet();
  // The certificate shot waits until the trust check has left its `noCA` state.
  waitFor([&] { return setup->model().trust() != TrustCheck::State::noCA; });
  ok = saveScreenShot(*setup, out + "/setup-certificate.png") && ok;
  setup->card(SetupAssistant::Step::certificate).installButton()->click();
  // The certificate install gets up to 90 seconds before the capture step is shot.
  waitFor([&] { return !setup->model().busy(); }, 90000);
  ok = saveScreenShot(*setup, out + "/setup-capture.png") && ok;
  setup->card(SetupAssistant::Step::capture).captureButton()->click();
  if (!waitFor([&] { return setup->model().captureDone(); })) return 1;
  ok = saveScreenShot(*setup, out + "/setup-first-request.png") && ok;

  // The first request completes the setup; more traffic fills the list.
  LocalOrigin origin(AppTestEnvironment::root() / "origin", {.body = "{\"hello\":\"world\"}"});
  // The proxy URL sits at `arguments[4]`, after "-sS", "-o", "/dev/null" and "-x"; the python call
  // below reuses it.
  QStringList arguments{"-sS", "-o", "/dev/null", "-x",
                        QString("http://127.0.0.1:%1").arg(app.controller().state().port)};
  runTool("curl", arguments + QStringList{QString::fromStdString(origin.url("/welcome"))});
  waitFor([&] { return setup->model().hasTransactions(); });
  ok = saveScreenShot(*setup, out + "/setup-complete.png") && ok;
  // The assistant closes itself after the 4000 ms `closeDelay` set above.
  waitFor([&] { return !sheets.setupSheet(); });
  for (const char* path :
       {"/api/users", "/api/orders?page=2", "/static/app.js", "/login", "/api/cart", "/health"}) {
    arguments << QString::fromStdString(origin.url(path));
  }
  // One curl run fetches all six extra paths through the same proxy.
  runTool("curl", arguments);
  // A second application for the sidebar: python's own HTTP client.
  runTool("python3",
          {"-c", QString("import urllib.request\n"
                         "urllib.request.build_opener(urllib.request.ProxyHandler({'http': '%1'}))"
                         ".open('%2', timeout=30).read()\n")
                     .arg(arguments[4], QString::fromStdString(origin.url("/api/python")))});
  // Seven is the welcome request plus the six curl paths.
  waitFor([&] { return window.store().transactions().size() >= 7; });
  window.refreshTrust();
  waitFor([&] { return window.trust().has_value(); });
  ok = saveWindowShot(window, out + "/capturing.png") && ok;
  ok = saveWindowShot(window, out + "/sidebar.png") && ok;
  window.setSidebar(SidebarItem::app("/usr/bin/curl", "curl"));
  ok = saveWindowShot(window, out + "/app-scope.png") && ok;
  window.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  // At the window's narrowest the filter bar puts its controls on a second row.
  window.resize(window.minimumSize());
  ok = saveWindowShot(window, out + "/capturing-narrow.png") && ok;
  window.resize(1380, 860);

  // The editor screens with a few rules, two paused messages and the Settings tabs.
  app.rules().update([](CaptureRules& rules) {
    rules.blockList = {"ads.example.com", "example.com/analytics/*"};
    rules.noCacheList = {"api.example.com/v1/*"};
    rules.mapLocalRules = {MapLocalRule("ML-1", "api.example.com/v1/config", "GET", 418,
                                        "application/json", "{\"teapot\":true}", true,
                                        {{"X-Local", "yes"}})};
    rules.mapRemoteRules = {
        MapRemoteRule("MR-1", "api.example.com/v1/*", "*", true, "https://staging.example.com",
                      true, true, false),
        MapRemoteRule("MR-2", "cdn.example.com", "GET", false, "/v2", true, false, false)};
    RewriteRule rewrite;
    rewrite.id = "RW-1";
    rewrite.pattern = "api.example.com";
    rewrite.name = "Staging auth header";
    RewriteAction header;
    header.id = "A-1";
    header.name = "Authorization";
    header.value = "Bearer staging";
    RewriteAction status;
    status.id = "A-2";
    status.phase = RewritePhase::response;
    status.target = RewriteTarget::status;
    status.value = "503";
    rewrite.actions = {header, status};
    rules.rewriteRules = {rewrite};
    rules.networkCondition.enabled = true;
    rules.breakpointRequestList = {"api.example.com/v1/*"};
  });
  PendingBreakpoint request;
  request.id = "BP-1";
  request.method = "POST";
  request.host = "api.example.com";
  request.path = "/v1/orders";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  request.bodyBase64 = base64::encode("{\"items\":[1,2,3]}");
  // The response breakpoint copies the request's fields and then changes its id, direction and
  // status.
  PendingBreakpoint response = request;
  response.id = "BP-2";
  response.direction = PendingBreakpoint::Direction::response;
  response.statusCode = 200;
  // Both paused messages are written to the store here and cleared again after the shots.
  BreakpointStore::save({request, response});
  const std::pair<SidebarItem::Case, const char*> screens[] = {
      {SidebarItem::Case::rules, "rules"},
      {SidebarItem::Case::mapLocal, "map-local"},
      {SidebarItem::Case::mapRemote, "map-remote"},
      {SidebarItem::Case::rewrite, "rewrite"},
      {SidebarItem::Case::networkCondition, "network-condition"},
      {SidebarItem::Case::breakpoints, "breakpoints"},
      {SidebarItem::Case::certificate, "certificate"},
  };
  for (const auto& [kind, name] : screens) {
    window.setSidebar(SidebarItem::of(kind));
    // Each screen gets 1.5 seconds to load and draw before it is captured.
    QTest::qWait(1500);
    ok = saveWindowShot(window, out + "/" + name + ".png") && ok;
  }
  app.showSettings();
  auto* settings = app.settingsWindow();
  for (int tab = 0; tab < settings->tabs()->count(); ++tab) {
    settings->tabs()->setCurrentIndex(tab);
    QTest::qWait(300);
    // Settings tabs are saved from the widget's own rendering. The file names come from the
    // lower-cased tab text, for example settings-general.png.
    bool saved = settings->grab().save(out + "/settings-" +
                                       settings->tabs()->tabText(tab).toLower() + ".png");
    std::printf("%s settings tab %d\n", saved ? "wrote" : "FAILED", tab);
    ok = saved && ok;
  }
  settings->hide();
  BreakpointStore::save({});
  window.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));

  bool stopped = false;
  // `stop` reports completion through a callback, and the flag it sets is polled.
  app.controller().stop([&] { stopped = true; });
  waitFor([&] { return stopped; });
  ok = saveWindowShot(window, out + "/idle.png") && ok;
  // The system proxy is left pointing at port 9191. The repair pass then runs, and the wait
  // requires the controller to report itself stranded before the banner shot.
  strandProxySettings(9191);
  bool repaired = false;
  app.controller().repairAfterUncleanExit([&] { repaired = true; });
  waitFor([&] { return repaired && app.controller().isStranded(); });
  ok = saveWindowShot(window, out + "/stranded.png") && ok;

  // The system proxy is reset before quitting, so the run does not leave it set.
  app.controller().resetSystemProxy();
  bool quit = false;
  // The run waits for the delegate's `terminating` signal before returning, so the quit has gone
  // through.
  QObject::connect(&app.delegate(), &AppDelegate::terminating, [&] { quit = true; });
  app.delegate().requestQuit();
  waitFor([&] { return quit; });
  // Exits with 1 if any single shot failed to save.
  return ok ? 0 : 1;
}
