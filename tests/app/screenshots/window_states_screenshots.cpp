// Drives the real main window of a returning user through the states a first tour does not reach
// and saves what the X server shows: the empty traffic screen idle (root not trusted), capturing
// with the trust banner (root not installed yet) and capturing (root trusted), the certificate, Map
// Local and Breakpoints screens at the window's minimum size, a list with completed, blocked,
// failed and pinned rows from real curl traffic, the failed TLS row in the inspector, the rewrite
// sheet on a response edit (top, then scrolled to its details), and the empty screen after
// clearing, offering the apps seen so far.
//   app_window_states_screenshots <output folder>      (scripts/screenshots.sh runs it under Xvfb)
#include <QApplication>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>

#include "app/editors/rewrite_rules_view.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/screens/certificate_view.h"
#include "app/screens/own_trust_store_client.h"
#include "app/screenshots/screenshot_support.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/targeting/app_picker_view.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_table.h"
#include "shared/rules/rewrite_rule.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

const QSize windowSize(1380, 860);

// The root is trusted once it is in the private HOME's NSS database, as the certificate screen
// puts it there; the database has to exist first.
bool prepareCertificateStore() {
  QString database = QDir::homePath() + "/.pki/nssdb";
  QDir().mkpath(database);
  return runTool("certutil", {"-N", "-d", "sql:" + database, "--empty-password"}) == 0;
}

const Transaction* findRow(RootSplitView& window,
                           const std::function<bool(const Transaction&)>& match) {
  for (const auto& row : window.store().transactions()) {
    if (match(row)) return &row;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  auto folder = screenshotFolder(argc, argv);
  if (!folder) return 64;
  AppTestEnvironment environment;
  // The engine checks origins against this CA in place of the system store; curl, told nothing
  // else, trusts only it too, so it refuses the certificate Wirelark makes (a pinned row).
  auto certificates = makeTestCertificates(AppTestEnvironment::root() / "certificates");
  qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.caCertificate.string()));
  QApplication application(argc, argv);
  prepareScreenshotLook(application);
  QString out = *folder;
  if (!prepareCertificateStore()) return 1;
  resetProxySettings();

  auto app = launchReturningUser();
  if (!app->launched()) return 1;
  auto& window = app->mainWindow();
  window.move(0, 0);
  window.resize(windowSize);
  auto& controller = app->controller();

  // Nothing captured, not capturing, the root not trusted.
  window.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  window.refreshTrust();
  if (!waitFor([&] { return window.trust().has_value(); })) return 1;
  bool ok = saveWindowShot(window, out + "/empty-idle.png");

  // Capturing before the root was installed anywhere: the trust banner says so.
  if (!startCapture(controller)) return 1;
  window.refreshTrust();
  waitFor([&] {
    return window.trustBanner().isVisible() &&
           window.trustBanner().detail().endsWith("Not installed yet.");
  });
  ok = saveWindowShot(window, out + "/trust-banner-not-installed.png") && ok;
  if (!stopAndWait(controller)) return 1;

  // The screens whose texts have least room, at the window's minimum size.
  window.resize(window.minimumSize());
  window.setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
  auto* certificate = window.findChild<CertificateView*>();
  if (!certificate || !waitFor([&] { return certificate->refreshes() >= 1; })) return 1;
  ok = saveWindowShot(window, out + "/certificate-narrow.png") && ok;
  for (auto [kind, name] :
       {std::pair{SidebarItem::Case::mapLocal, "map-local-empty-narrow"},
        std::pair{SidebarItem::Case::breakpoints, "breakpoints-empty-narrow"}}) {
    window.setSidebar(SidebarItem::of(kind));
    ok = saveWindowShot(window, out + "/" + name + ".png") && ok;
  }
  window.resize(windowSize);

  // Trusted through the certificate screen, then capturing with nothing sent yet.
  window.setSidebar(SidebarItem::of(SidebarItem::Case::certificate));
  int before = certificate->refreshes();
  certificate->installButton()->click();
  if (!waitFor([&] { return !certificate->isBusy() && certificate->refreshes() > before; },
               120000)) {
    return 1;
  }
  window.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  if (!startCapture(controller)) return 1;
  window.refreshTrust();
  waitFor([&] { return window.rootTrusted() && window.sidebarView().rootTrustedShown(); });
  ok = saveWindowShot(window, out + "/empty-capturing.png") && ok;

  // Completed, blocked, failed and pinned rows: plain and decrypted HTTPS answered, a blocked
  // host, an origin whose certificate the engine cannot verify (it refuses the connection), and
  // curl refusing Wirelark's certificate because it was not told to trust the root.
  app->rules().update([](CaptureRules& rules) {
    rules.sslProxyingAll = true;
    rules.blockList = {"blocked.test"};
  });
  LocalOrigin plain(AppTestEnvironment::root() / "plain", {.body = "{\"hello\":\"world\"}"});
  LocalOrigin secure(AppTestEnvironment::root() / "secure",
                     {.body = "{\"secret\":true}", .tls = certificates});
  // An origin whose certificate comes from a CA the engine was not told about.
  LocalOrigin stranger(
      AppTestEnvironment::root() / "stranger",
      {.body = "never read", .tls = makeTestCertificates(AppTestEnvironment::root() / "other-ca")});
  auto root = CertificateExport::pemFile();
  if (!root || plain.port() == 0 || secure.port() == 0 || stranger.port() == 0) return 1;
  QString proxy = QString("http://127.0.0.1:%1").arg(controller.state().port);
  auto curl = [&](QStringList arguments) {
    runTool("curl",
            QStringList{"-sS", "--max-time", "30", "-o", "/dev/null", "-x", proxy} + arguments);
  };
  QString secureBase = QString("https://127.0.0.1:%1").arg(secure.port());
  QString trustRoot = QString::fromStdString(*root);
  curl({QString::fromStdString(plain.url("/api/users")),
        QString::fromStdString(plain.url("/api/orders?page=2"))});
  curl({"--cacert", trustRoot, secureBase + "/api/account"});
  curl({"http://blocked.test/ads.js"});
  curl({"--cacert", trustRoot, QString("https://localhost:%1/").arg(stranger.port())});
  curl({secureBase + "/api/pinned"});
  curl({secureBase + "/api/pinned-again"});
  curl({QString::fromStdString(plain.url("/health"))});
  auto settled = [&] {
    int count = 0;
    for (const auto& row : window.store().transactions()) {
      if (row.state != Transaction::State::active) ++count;
    }
    return count;
  };
  waitFor([&] { return settled() >= 7; }, 60000);
  window.trafficArea().refresh();
  ok = saveWindowShot(window, out + "/traffic-statuses.png") && ok;

  // The failed TLS row, selected.
  const Transaction* failed = findRow(window, [](const Transaction& row) {
    return row.state == Transaction::State::failed && row.host.starts_with("localhost");
  });
  if (failed) {
    window.trafficArea().table().selectIDs({failed->id});
    ok = saveWindowShot(window, out + "/failed-tls-inspector.png") && ok;
  } else {
    std::printf("FAILED no failed TLS row to select\n");
    ok = false;
  }

  // The rewrite sheet on a response-body find-and-replace edit.
  RewriteRule rule;
  rule.id = "RW-PRICE";
  rule.pattern = "api.example.com";
  rule.name = "Price in dollars";
  RewriteAction header;
  header.id = "A-HEADER";
  header.name = "X-Currency";
  header.value = "USD";
  RewriteAction body;
  body.id = "A-BODY";
  body.phase = RewritePhase::response;
  body.target = RewriteTarget::body;
  body.operation = RewriteOperation::replace;
  body.match = "EUR ([0-9.]+)";
  body.useRegex = true;
  body.value = "USD $1";
  rule.actions = {header, body};
  app->rules().update([&](CaptureRules& rules) { rules.rewriteRules = {rule}; });
  window.setSidebar(SidebarItem::of(SidebarItem::Case::rewrite));
  auto* rewrite = window.findChild<RewriteRulesView*>();
  if (!rewrite) return 1;
  rewrite->openEdit("RW-PRICE", "A-BODY");
  auto* sheet = rewrite->sheet();
  if (!sheet || !QTest::qWaitForWindowExposed(sheet)) return 1;
  ok = saveScreenShot(*sheet, out + "/rewrite-sheet.png") && ok;
  if (auto* scroll = sheet->findChild<QScrollArea*>()) {
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  }
  ok = saveScreenShot(*sheet, out + "/rewrite-sheet-details.png") && ok;
  sheet->doneButton()->click();
  waitFor([&] { return rewrite->sheet() == nullptr; });

  // Cleared: the empty screen offers the apps seen so far.
  window.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  window.toolbar().clearAction()->trigger();
  waitFor([&] {
    return window.store().transactions().empty() && !window.startPicker().cards().empty();
  });
  ok = saveWindowShot(window, out + "/empty-seen-earlier.png") && ok;

  if (!stopAndWait(controller)) return 1;
  return ok ? 0 : 1;
}
