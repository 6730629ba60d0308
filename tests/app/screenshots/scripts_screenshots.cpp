// Drives the Scripts and Sessions screens of the real main window and saves what the X server
// shows: the scripts list, the script editor's three panes (the Test pane after a run), and the
// sessions screen after two capture runs with real traffic.
//   app_scripts_screenshots <output folder>      (scripts/screenshots.sh runs it under Xvfb)
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/header_origin.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/screens/script_editor_view.h"
#include "app/screens/scripts_view.h"
#include "app/screens/sessions_view.h"
#include "app/screenshots/screenshot_support.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/wirelark_app.h"
#include "shared/rules/script_template.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

bool runCapture(WirelarkApp& app, HeaderOrigin& origin, const std::vector<std::string>& paths) {
  bool started = false;
  app.controller().start(0, false, [&] { started = true; });
  if (!waitFor([&] { return started && app.controller().state().isRunning(); })) return false;
  QStringList arguments{"-sS", "-o", "/dev/null", "-x",
                        QString("http://127.0.0.1:%1").arg(app.controller().state().port)};
  for (const auto& path : paths) arguments << QString::fromStdString(origin.url(path));
  return runTool("curl", arguments) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto folder = screenshotFolder(argc, argv);
  if (!folder) return 64;
  AppTestEnvironment environment;
  QApplication application(argc, argv);
  prepareScreenshotLook(application);
  QString out = *folder;

  // A returning user: the first launch's sheets were answered, so none covers the screens.
  answerFirstRunSheets();
  WirelarkApp::Options options;
  options.updates = UpdateChecker::Options{};
  WirelarkApp app(std::move(options));
  app.launch();
  if (!waitFor([&] { return app.launched(); })) return 1;
  auto& window = app.mainWindow();
  window.move(0, 0);

  // The scripts list: two scripts, one of them switched off.
  window.setSidebar(SidebarItem::of(SidebarItem::Case::scripts));
  auto* scripts = window.findChild<ScriptsView*>();
  if (!scripts) return 1;
  scripts->add(ScriptTemplate::authHeader);
  scripts->closeEditor();
  std::string id = scripts->add(ScriptTemplate::editJSON);
  scripts->closeEditor();
  app.rules().update([&](CaptureRules& rules) {
    rules.scripts[0].pattern = "api.example.com/v1/*";
    rules.scripts[1].pattern = "api.example.com/v1/users";
    rules.scripts[1].enabled = false;
  });
  bool ok = saveWindowShot(window, out + "/scripts.png");
  // Scrolled down to the cards.
  if (auto* screen = scripts->findChild<QScrollArea*>()) {
    screen->verticalScrollBar()->setValue(screen->verticalScrollBar()->maximum());
  }
  ok = saveWindowShot(window, out + "/scripts-cards.png") && ok;

  // The editor's three panes.
  scripts->openEditor(id);
  auto* editor = scripts->editor();
  if (!editor) return 1;
  editor->move(120, 60);
  if (!QTest::qWaitForWindowExposed(editor)) return 1;
  waitFor([&] { return !editor->validator().isPending(); });
  ok = saveWindowShot(*editor, out + "/script-editor-code.png") && ok;
  editor->setPane(ScriptEditorView::Pane::settings);
  ok = saveWindowShot(*editor, out + "/script-editor-settings.png") && ok;
  editor->setPane(ScriptEditorView::Pane::test);
  editor->runButton()->click();
  waitFor([&] { return !editor->runner().isRunning(); });
  ok = saveWindowShot(*editor, out + "/script-editor-test.png") && ok;
  scripts->closeEditor();

  // Two capture runs, the second still recording.
  HeaderOrigin origin;
  if (!runCapture(app, origin, {"/api/users", "/gzip/api/feed", "/api/orders?page=2"})) return 1;
  bool stopped = false;
  app.controller().stop([&] { stopped = true; });
  waitFor([&] { return stopped; });
  // One request in the live run: its count reads in the singular.
  if (!runCapture(app, origin, {"/health"})) return 1;
  window.setSidebar(SidebarItem::of(SidebarItem::Case::sessions));
  auto* sessions = window.findChild<SessionsView*>();
  if (!sessions) return 1;
  waitFor([&] { return sessions->store().sessions().size() == 2 && sessions->totalCount() == 4; });
  ok = saveWindowShot(window, out + "/sessions.png") && ok;

  stopped = false;
  app.controller().stop([&] { stopped = true; });
  waitFor([&] { return stopped; });
  return ok ? 0 : 1;
}
