// On a small screen, 1040 × 600 (the window's own smallest size): the window opens inside the
// screen's free area, and every sheet — the first launch's consent question and setup assistant,
// the rewrite sheet, the script editor — is no taller than the screen, its buttons in reach and
// its steps reachable by scrolling. The window's first size on other screens, from the rule.
#include <QScreen>
#include <QScrollBar>

#include "app/editors/rewrite_rules_view.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/kit/sheet_parts.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry_consent_sheet.h"
#include "app/screens/script_editor_view.h"
#include "app/screens/scripts_view.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "shared/rules/script_template.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

constexpr QSize smallScreen(1040, 600);

QRect globalRect(const QWidget& widget) {
  return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

QString describe(const QRect& rect) {
  return QString("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// Where a click reaches `widget`: shown, wholly on the screen's free area and inside its
// window (not cut off at the window's bottom edge).
QString outOfReach(const QWidget& widget, const QString& name) {
  if (!widget.isVisible()) return name + " is not shown";
  QRect place = globalRect(widget);
  QRect free = widget.screen()->availableGeometry();
  if (!free.contains(place)) {
    return QString("%1 at %2, the screen's free area %3")
        .arg(name, describe(place), describe(free));
  }
  QRect window = globalRect(*widget.window());
  if (!window.contains(place)) {
    return QString("%1 at %2, its window %3").arg(name, describe(place), describe(window));
  }
  return {};
}

// The sheet, frame included, inside the screen's free area.
QString offScreen(const QWidget& sheet, const QString& name) {
  QRect outer = sheet.frameGeometry();
  QRect free = sheet.screen()->availableGeometry();
  if (free.contains(outer)) return {};
  return QString("%1 at %2, the screen's free area %3").arg(name, describe(outer), describe(free));
}

}  // namespace

class SmallScreenTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;

  RootSplitView& window() { return app_->mainWindow(); }

 private slots:
  void firstSizeFollowsTheScreensFreeArea() {
    struct Case {
      QRect available;
      QMargins frame;
      QSize first;
      QSize smallest;
    } cases[] = {
        // Room to spare: the window's own size.
        {{0, 0, 1920, 1048}, {}, {1380, 860}, {1040, 600}},
        {{0, 32, 1600, 968}, {1, 24, 1, 1}, {1380, 860}, {1040, 600}},
        // A 1366 × 768 laptop with a panel and a title bar.
        {{0, 0, 1366, 768}, {}, {1366, 768}, {1040, 600}},
        {{0, 28, 1366, 740}, {1, 24, 1, 1}, {1364, 715}, {1040, 600}},
        // Only just the smallest size, or less: the screen wins over the smallest size.
        {{0, 0, 1040, 600}, {}, {1040, 600}, {1040, 600}},
        {{0, 0, 1040, 600}, {0, 24, 0, 0}, {1040, 576}, {1040, 576}},
        {{0, 0, 800, 600}, {}, {800, 600}, {800, 600}},
    };
    for (const auto& c : cases) {
      QString what = describe(c.available);
      QVERIFY2(RootSplitView::firstSize(c.available, c.frame) == c.first, qPrintable(what));
      QVERIFY2(RootSplitView::smallestSizeOn(c.available, c.frame) == c.smallest, qPrintable(what));
    }
  }

  void theWindowOpensInsideTheScreen() {
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), smallScreen);
    app_ = launchApp();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    QVERIFY2(waitFor([&] { return offScreen(window(), "window").isEmpty(); }),
             qPrintable(offScreen(window(), "window")));
    QVERIFY(window().width() <= smallScreen.width());
    QVERIFY(window().height() <= smallScreen.height());
  }

  void theFirstLaunchSheetsKeepTheirButtonsInReach() {
    auto& sheets = app_->onboarding();
    QVERIFY(waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); }));
    auto* consent = sheets.consentSheet();
    QTest::qWait(300);  // posted layouts run
    QVERIFY2(offScreen(*consent, "consent sheet").isEmpty(),
             qPrintable(offScreen(*consent, "consent sheet")));
    QVERIFY2(outOfReach(*consent->allowButton(), "Allow").isEmpty(),
             qPrintable(outOfReach(*consent->allowButton(), "Allow")));
    QVERIFY2(outOfReach(*consent->notNowButton(), "Not now").isEmpty(),
             qPrintable(outOfReach(*consent->notNowButton(), "Not now")));
    // What it explains scrolls, all of it: the last row can be brought into view.
    auto* explanation = consent->findChild<SheetScroll*>();
    QVERIFY(explanation);
    auto* bar = explanation->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTest::qWait(100);
    QWidget* content = explanation->widget();
    QVERIFY(content->height() - bar->value() <= explanation->viewport()->height() + 1);
    // Beside the scroll bar, not under it: the texts keep their right edge.
    QVERIFY2(content->width() <= explanation->viewport()->width(),
             qPrintable(QString("%1 px of text in %2")
                            .arg(content->width())
                            .arg(explanation->viewport()->width())));
    QTest::mouseClick(consent->notNowButton(), Qt::LeftButton);

    QVERIFY(waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); }));
    auto* setup = sheets.setupSheet();
    waitFor([&] { return setup->model().trust() != TrustCheck::State::noCA; });
    QTest::qWait(300);
    QVERIFY2(offScreen(*setup, "setup assistant").isEmpty(),
             qPrintable(offScreen(*setup, "setup assistant")));
    QVERIFY2(outOfReach(*setup->skipForNowButton(), "Skip for Now").isEmpty(),
             qPrintable(outOfReach(*setup->skipForNowButton(), "Skip for Now")));
    QVERIFY2(outOfReach(*setup->finishButton(), "Close").isEmpty(),
             qPrintable(outOfReach(*setup->finishButton(), "Close")));
    // Every step can be scrolled into view, the third one's card whole.
    auto* steps = setup->findChild<SheetScroll*>();
    QVERIFY(steps);
    for (auto step : SetupAssistant::allSteps) {
      auto& card = setup->card(step);
      steps->ensureWidgetVisible(&card, 0, 0);
      QTest::qWait(100);
      QRect shown = globalRect(*steps->viewport());
      QVERIFY2(shown.contains(globalRect(card)),
               qPrintable(QString("step %1 at %2, the steps' view %3")
                              .arg(int(step))
                              .arg(describe(globalRect(card)), describe(shown))));
    }
    QTest::mouseClick(setup->skipForNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !sheets.setupSheet() || !sheets.setupSheet()->isVisible(); }));
  }

  void theEditorSheetsKeepTheirButtonsInReach() {
    app_->rules().update([](CaptureRules& rules) { rules.rewriteRules = {stagingBodyRewrite()}; });
    window().setSidebar(SidebarItem::of(SidebarItem::Case::rewrite));
    auto* rewrite = window().findChild<RewriteRulesView*>();
    QVERIFY(rewrite);
    rewrite->openEdit("RW-1", "A-1");
    QVERIFY(waitFor([&] { return rewrite->sheet() && rewrite->sheet()->isVisible(); }));
    QTest::qWait(300);
    auto* sheet = rewrite->sheet();
    QVERIFY2(offScreen(*sheet, "rewrite sheet").isEmpty(),
             qPrintable(offScreen(*sheet, "rewrite sheet")));
    QVERIFY2(outOfReach(*sheet->doneButton(), "Done").isEmpty(),
             qPrintable(outOfReach(*sheet->doneButton(), "Done")));
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !rewrite->sheet() || !rewrite->sheet()->isVisible(); }));

    window().setSidebar(SidebarItem::of(SidebarItem::Case::scripts));
    auto* scripts = window().findChild<ScriptsView*>();
    QVERIFY(scripts);
    scripts->add(ScriptTemplate::all().front());
    QVERIFY(waitFor([&] { return scripts->editor() && scripts->editor()->isVisible(); }));
    QTest::qWait(300);
    auto* editor = scripts->editor();
    for (auto pane : {ScriptEditorView::Pane::code, ScriptEditorView::Pane::settings,
                      ScriptEditorView::Pane::test}) {
      editor->setPane(pane);
      QTest::qWait(200);
      QString which = QString("script editor, pane %1").arg(int(pane));
      QVERIFY2(offScreen(*editor, which).isEmpty(), qPrintable(offScreen(*editor, which)));
      QVERIFY2(outOfReach(*editor->doneButton(), which + ": Done").isEmpty(),
               qPrintable(outOfReach(*editor->doneButton(), which + ": Done")));
    }
    QTest::mouseClick(editor->doneButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return scripts->editor() == nullptr; }));
  }

  void cleanupTestCase() { app_.reset(); }
};

WIRELARK_APP_TEST_MAIN_ON_SCREEN(SmallScreenTest, smallScreen)
#include "small_screen_test.moc"
