// A new user's first launch on a small screen, as the X server shows it (frames of the window
// manager included): the consent sheet, the setup assistant at its top and scrolled to its last
// step, capturing before anything arrived, capturing with a WebSocket exchange selected (the
// inspector beside the list, then below it), and the Sessions screen right after Stop. Each file is
// small-<width>x<height>-<what>.png, the screen's size in its name.
//   app_small_screen_screenshots <output folder>
// (scripts/screenshots.sh runs it under Xvfb with openbox at 1040 × 600 and 1366 × 768.)
#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <cstdio>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/sheet_parts.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry_consent_sheet.h"
#include "app/screenshots/screenshot_support.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_table.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Debian's own Python, which has the WebSocket library (another on PATH may not).
const char* python = "/usr/bin/python3";

QString fixture(const char* name) {
  return QString(sourceDirectory()) + "/tests/app/fixtures/" + name;
}

// The inspector's origin (HTTP and a WebSocket echo) in a child process; its ports once it
// printed them.
class Origin {
 public:
  Origin() {
    process_.start(python, {fixture("inspector_origin.py")});
    waitFor([&] {
      while (process_.canReadLine()) {
        QString line = QString::fromUtf8(process_.readLine()).trimmed();
        if (line.startsWith("PORT ")) http = line.mid(5).toInt();
        if (line.startsWith("WS ")) echo = line.mid(3).toInt();
      }
      return http && echo;
    });
  }
  ~Origin() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  QString url(const char* path) const {
    return QString("http://127.0.0.1:%1%2").arg(http).arg(path);
  }

  int http = 0;
  int echo = 0;

 private:
  QProcess process_;
};

}  // namespace

int main(int argc, char** argv) {
  auto folder = screenshotFolder(argc, argv);
  if (!folder) return 64;
  AppTestEnvironment environment;
  QApplication application(argc, argv);
  prepareScreenshotLook(application);
  QSize screen = QGuiApplication::primaryScreen()->size();
  QString out = *folder + QString("/small-%1x%2-").arg(screen.width()).arg(screen.height());

  prepareAutoConfiguration();
  WirelarkApp::Options options;
  options.updates = UpdateChecker::Options{};
  WirelarkApp app(std::move(options));
  app.launch();
  if (!waitFor([&] { return app.launched(); })) return 1;
  auto& window = app.mainWindow();
  auto& sheets = app.onboarding();

  // First launch: the consent question, then the assistant at its top and at its last step.
  if (!waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); })) {
    return 1;
  }
  bool ok = saveScreenShot(*sheets.consentSheet(), out + "consent.png");
  sheets.consentSheet()->notNowButton()->click();
  if (!waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); })) return 1;
  auto* setup = sheets.setupSheet();
  waitFor([&] { return setup->model().trust() != TrustCheck::State::noCA; });
  ok = saveScreenShot(*setup, out + "setup.png") && ok;
  if (auto* steps = setup->findChild<SheetScroll*>()) {
    steps->verticalScrollBar()->setValue(steps->verticalScrollBar()->maximum());
  }
  ok = saveScreenShot(*setup, out + "setup-last-step.png") && ok;
  setup->skipForNowButton()->click();
  waitFor([&] { return !sheets.setupSheet(); });

  // Capturing: plain requests and a WebSocket exchange, which is then selected.
  if (!startCapture(app.controller())) return 1;
  ok = saveScreenShot(window, out + "capturing-empty.png") && ok;
  Origin origin;
  QString proxy = QString("http://127.0.0.1:%1").arg(app.controller().state().port);
  QStringList curl{"-sS", "-o", "/dev/null", "-x", proxy};
  for (const char* path : {"/json", "/api/users?page=2&limit=50", "/health"}) {
    curl << origin.url(path);
  }
  std::printf("origin on %d and %d, proxy on %d\n", origin.http, origin.echo,
              app.controller().state().port);
  int curled = runTool("curl", curl);
  runTool(python,
          {fixture("inspector_ws_client.py"), QString::number(app.controller().state().port),
           "echo", QString::number(origin.echo)});
  auto& table = window.trafficArea().table();
  auto chatRow = [&]() -> int {
    const auto& rows = table.rowsModel().rows();
    for (int row = 0; row < int(rows.size()); ++row) {
      if (rows[size_t(row)]->path == "/chat" && rows[size_t(row)]->endedAt) return row;
    }
    return -1;
  };
  bool listed = waitFor([&] { return chatRow() >= 0; });
  std::printf("curl %d, %zu captured, %d listed, the WebSocket exchange %s\n", curled,
              window.store().transactions().size(), table.rowsModel().rowCount(),
              listed ? "listed" : "missing");
  if (int row = chatRow(); row >= 0) {
    QRect cell = table.visualRect(table.rowsModel().index(row, int(TrafficColumn::method)));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell.center());
  }
  ok = saveScreenShot(window, out + "capturing-selected.png") && ok;
  RootSplitView::setPlacement(InspectorPlacement::bottom);
  window.placementChanged();
  ok = saveScreenShot(window, out + "capturing-selected-bottom.png") && ok;
  RootSplitView::setPlacement(InspectorPlacement::right);
  window.placementChanged();

  // Stop, and the Sessions screen straight after it.
  bool stopped = false;
  app.controller().stop([&] { stopped = true; });
  window.setSidebar(SidebarItem::of(SidebarItem::Case::sessions));
  ok = saveScreenShot(window, out + "sessions-after-stop.png") && ok;
  waitFor([&] { return stopped; });

  app.controller().resetSystemProxy();
  bool quit = false;
  QObject::connect(&app.delegate(), &AppDelegate::terminating, [&] { quit = true; });
  app.delegate().requestQuit();
  waitFor([&] { return quit; });
  return ok ? 0 : 1;
}
