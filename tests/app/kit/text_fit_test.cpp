// Every text the window shows fits the box it is given, at the window's smallest size and with the
// inspector on either side: the first-run sheets, every sidebar screen (with rules, with none),
// the inspector on a real exchange, the rewrite sheet and the Settings tabs. A word-wrapped label
// must be as tall as its text needs at its width; a single-line label as wide as its text.
#include <QLabel>
#include <QTextDocument>

#include "app/editors/rewrite_rules_view.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/code_fonts.h"
#include "app/fixtures/local_origin.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/screens/settings_window.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/traffic_area.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// The width a single-line label's text takes, rich text included.
int textWidth(const QLabel& label) {
  QString text = label.text();
  if (Qt::mightBeRichText(text) && label.textFormat() != Qt::PlainText) {
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setDocumentMargin(0);
    document.setHtml(text);
    return int(std::ceil(document.idealWidth()));
  }
  int widest = 0;
  for (const auto& line : text.split('\n')) {
    widest = std::max(widest, label.fontMetrics().horizontalAdvance(line));
  }
  return widest;
}

// Every shown label under `top` whose text does not fit, described for the failure message.
QStringList unfitLabels(QWidget& top, const QString& where) {
  QStringList problems;
  for (auto* label : top.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().trimmed().isEmpty()) continue;
    if (label->width() <= 0 || label->height() <= 0) continue;
    QString what = QString("%1: \"%2\" (%3)")
                       .arg(where, label->text().left(60),
                            label->objectName().isEmpty() ? label->metaObject()->className()
                                                          : label->objectName());
    if (label->wordWrap()) {
      int needed = label->heightForWidth(label->width());
      if (needed > label->height() + 1) {
        problems << what + QString(" needs %1 px of height, has %2 at width %3")
                               .arg(needed)
                               .arg(label->height())
                               .arg(label->width());
      }
    } else {
      int room = label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
      int needed = textWidth(*label);
      if (needed > room + 1) {
        problems << what + QString(" needs %1 px of width, has %2").arg(needed).arg(room);
      }
    }
  }
  return problems;
}

// Whether `layout` or a layout nested in it places `widget`; overlays drawn over a window are
// placed by hand and may cover what the layout placed.
bool places(QLayout& layout, QWidget* widget) {
  for (int i = 0; i < layout.count(); ++i) {
    auto* item = layout.itemAt(i);
    if (item->widget() == widget) return true;
    if (item->layout() && places(*item->layout(), widget)) return true;
  }
  return false;
}

// Every pair of shown widgets side by side in one parent under `top` that cover each other: a
// window too short for its layout squeezes its rows together, and a grown text runs under the
// buttons placed below it although the text's own label is as tall as it needs.
QStringList overlappingWidgets(QWidget& top, const QString& where) {
  QStringList problems;
  auto shown = [&](QWidget* widget) {
    return widget->isVisibleTo(&top) && widget->width() > 0 && widget->height() > 0;
  };
  // A named list: `<<` on the temporary answers a reference that a range-for does not keep alive.
  QList<QWidget*> parents = top.findChildren<QWidget*>();
  parents << &top;
  for (auto* parent : parents) {
    if (!shown(parent) || !parent->layout()) continue;
    QList<QWidget*> children;
    for (auto* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isWindow() && shown(child) && places(*parent->layout(), child)) {
        children << child;
      }
    }
    for (int i = 0; i < children.size(); ++i) {
      for (int j = i + 1; j < children.size(); ++j) {
        if (!children[i]->geometry().intersects(children[j]->geometry())) continue;
        auto name = [](QWidget* widget) {
          auto* label = qobject_cast<QLabel*>(widget);
          return label                            ? QString("\"%1\"").arg(label->text().left(40))
                 : widget->objectName().isEmpty() ? QString(widget->metaObject()->className())
                                                  : widget->objectName();
        };
        problems << QString("%1: %2 overlaps %3").arg(where, name(children[i]), name(children[j]));
      }
    }
  }
  return problems;
}

}  // namespace

class TextFitTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<LocalOrigin> origin_;
  QStringList problems_;

  RootSplitView& window() { return app_->mainWindow(); }

  void look(QWidget& top, const QString& where) {
    QTest::qWait(150);  // posted layouts run
    problems_ << unfitLabels(top, where);
  }

  void lookAtEveryScreen(const QString& placement) {
    const std::pair<SidebarItem::Case, const char*> screens[] = {
        {SidebarItem::Case::allTraffic, "All Traffic"},
        {SidebarItem::Case::sessions, "Sessions"},
        {SidebarItem::Case::rules, "Rules"},
        {SidebarItem::Case::mapLocal, "Map Local"},
        {SidebarItem::Case::mapRemote, "Map Remote"},
        {SidebarItem::Case::rewrite, "Rewrite"},
        {SidebarItem::Case::scripts, "Scripts"},
        {SidebarItem::Case::networkCondition, "Network Condition"},
        {SidebarItem::Case::breakpoints, "Breakpoints"},
        {SidebarItem::Case::certificate, "Certificate"},
    };
    for (const auto& [kind, name] : screens) {
      window().setSidebar(SidebarItem::of(kind));
      look(window(), QString("%1, inspector %2").arg(name, placement));
    }
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  }

  void fillRules() {
    app_->rules().update([](CaptureRules& rules) {
      rules.blockList = {"ads.example.com", "example.com/analytics/*"};
      rules.mapLocalRules = {MapLocalRule("ML-1", "api.example.com/v1/config", "GET", 418,
                                          "application/json", "{\"teapot\":true}", true, {})};
      rules.mapRemoteRules = {MapRemoteRule("MR-1", "api.example.com/v1/*", "*", true,
                                            "https://staging.example.com", true, true, false)};
      rules.rewriteRules = {stagingBodyRewrite()};
      rules.networkCondition.enabled = true;
    });
  }

 private slots:
  void initTestCase() {
    // A first launch: the consent question and the setup assistant come first.
    app_ = launchApp();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    window().resize(window().minimumSize());
    origin_ = std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "origin",
                                            LocalOrigin::Options{.body = "{\"hello\":\"world\"}"});
    QVERIFY(origin_->port() != 0);
  }

  void everyTextFitsAtTheSmallestWindow_data() { addCodeFontRows(); }
  void everyTextFitsAtTheSmallestWindow() {
    if (!drawsCodeInRowFamily()) return;
    auto& sheets = app_->onboarding();
    QVERIFY(waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); }));
    look(*sheets.consentSheet(), "consent sheet");
    QTest::mouseClick(sheets.consentSheet()->notNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); }));
    auto* setup = sheets.setupSheet();
    waitFor([&] { return setup->model().trust() != TrustCheck::State::noCA; });
    look(*setup, "setup assistant");
    // The root exists but no store holds it yet: the first step reads as a first install once
    // the check has answered, after the sheet was first fitted.
    auto& certificate = setup->card(SetupAssistant::Step::certificate);
    QVERIFY2(waitFor([&] {
               return setup->model().trust() == TrustCheck::State::untrusted &&
                      certificate.detailText().startsWith("HTTPS is unreadable without it");
             }),
             qPrintable(certificate.detailText()));
    look(*setup, "setup assistant, root not installed");
    problems_ << overlappingWidgets(*setup, "setup assistant, root not installed");
    QTest::mouseClick(setup->skipForNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !sheets.setupSheet() || !sheets.setupSheet()->isVisible(); }));

    // Empty screens first, then with rules and traffic.
    window().resize(window().minimumSize());
    RootSplitView::setPlacement(InspectorPlacement::right);
    lookAtEveryScreen("right, nothing yet");

    fillRules();
    QVERIFY(startCapture(app_->controller()));
    QStringList curl{"-sS",
                     "--max-time",
                     "30",
                     "-o",
                     "/dev/null",
                     "-x",
                     QString("http://127.0.0.1:%1").arg(app_->controller().state().port)};
    for (const char* path : {"/api/users?page=2&limit=50", "/health"}) {
      QCOMPARE(runTool("curl", curl + QStringList{QString::fromStdString(origin_->url(path))}), 0);
    }
    auto& rows = window().trafficArea().table().rowsModel();
    QVERIFY2(waitFor([&] { return rows.rowCount() >= 2; }),
             qPrintable(QString("%1 captured, %2 listed")
                            .arg(window().store().transactions().size())
                            .arg(rows.rowCount())));

    for (auto placement : {InspectorPlacement::right, InspectorPlacement::bottom}) {
      RootSplitView::setPlacement(placement);
      QTest::qWait(200);
      window().resize(window().minimumSize());
      QString side = placement == InspectorPlacement::right ? "right" : "bottom";
      auto& table = window().trafficArea().table();
      QRect cell = table.visualRect(rows.index(0, int(TrafficColumn::method)));
      QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell.center());
      QTest::qWait(500);
      look(window(), "inspector " + side);
      lookAtEveryScreen(side);
    }

    // The rewrite sheet on the response-body edit.
    window().setSidebar(SidebarItem::of(SidebarItem::Case::rewrite));
    auto* rewrite = window().findChild<RewriteRulesView*>();
    QVERIFY(rewrite);
    rewrite->openEdit("RW-1", "A-1");
    QVERIFY(waitFor([&] { return rewrite->sheet() && rewrite->sheet()->isVisible(); }));
    look(*rewrite->sheet(), "rewrite sheet");
    rewrite->sheet()->reject();

    app_->showSettings();
    auto* settings = app_->settingsWindow();
    QVERIFY(settings);
    settings->resize(settings->minimumSizeHint());
    for (int tab = 0; tab < settings->tabs()->count(); ++tab) {
      settings->tabs()->setCurrentIndex(tab);
      look(*settings, "Settings " + settings->tabs()->tabText(tab));
    }
    settings->hide();
    QVERIFY(stopAndWait(app_->controller()));

    // Each on a line of its own: the failure message alone would be cut short.
    for (const auto& problem : problems_) qWarning("does not fit: %s", qPrintable(problem));
    QVERIFY2(problems_.isEmpty(), qPrintable(QString("%1 texts do not fit").arg(problems_.size())));
  }

  void cleanupTestCase() {
    origin_.reset();
    app_.reset();
  }
};

WIRELARK_APP_TEST_MAIN(TextFitTest)
#include "text_fit_test.moc"
