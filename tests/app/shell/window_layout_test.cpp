// How the window shares its room, on real captured traffic: at the smallest window the list, not
// an empty inspector, gets the width, and the list's columns fill it without running off its edge
// (every header whole, Path wide enough to read); with the inspector below, every column is in
// view. The first-run sheets carry an edge and dim the window behind them while they show.
#include <QHeaderView>
#include <QLabel>
#include <QStyleOptionViewItem>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/inspector/inspector_view.h"
#include "app/kit/sheet_parts.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/status_cell.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_table.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// What the columns of `table` look like, for failure messages.
QString describeColumns(TrafficTable& table) {
  QStringList parts;
  auto* header = table.horizontalHeader();
  for (int visual = 0; visual < header->count(); ++visual) {
    int logical = header->logicalIndex(visual);
    if (header->isSectionHidden(logical)) continue;
    parts << QString("%1 at %2 width %3 (needs %4)")
                 .arg(TrafficTableModel::title(TrafficColumn(logical)))
                 .arg(table.columnViewportPosition(logical))
                 .arg(header->sectionSize(logical))
                 .arg(table.headerWidthNeeded(TrafficColumn(logical)));
  }
  return QString("viewport %1: %2").arg(table.viewport()->width()).arg(parts.join(", "));
}

// Every shown column lies inside the viewport and is wide enough for its whole header.
bool columnsInView(TrafficTable& table) {
  auto* header = table.horizontalHeader();
  int right = table.viewport()->width();
  for (int logical = 0; logical < header->count(); ++logical) {
    if (header->isSectionHidden(logical)) continue;
    int left = table.columnViewportPosition(logical);
    int width = header->sectionSize(logical);
    if (left < 0 || left + width > right) return false;
    if (width < table.headerWidthNeeded(TrafficColumn(logical))) return false;
  }
  return true;
}

// The columns of the user's layout that the fit leaves out for want of room.
QStringList leftOut(TrafficTable& table) {
  QStringList titles;
  for (int logical = 0; logical < trafficColumnCount; ++logical) {
    auto column = TrafficColumn(logical);
    if (table.isColumnShown(column) && table.horizontalHeader()->isSectionHidden(logical)) {
      titles << TrafficTableModel::title(column);
    }
  }
  return titles;
}

// The shown cells whose value its column cuts short, as "Title: value"; Path is left out, as it
// takes what room is left and keeps the end of a long path in view.
QStringList cutCells(TrafficTable& table) {
  QStringList cut;
  auto& model = table.rowsModel();
  auto* header = table.horizontalHeader();
  QStyle* style = table.style();
  int textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1;
  for (int row = 0; row < model.rowCount(); ++row) {
    for (int logical = 0; logical < header->count(); ++logical) {
      auto column = TrafficColumn(logical);
      if (header->isSectionHidden(logical) || column == TrafficColumn::path) continue;
      QModelIndex index = model.index(row, logical);
      int width = header->sectionSize(logical);
      QString text = index.data().toString();
      bool whole;
      if (column == TrafficColumn::status) {
        // Drawn by the status cell, 4 px in from each side.
        StatusCell cell = StatusCell::of(*model.rowAt(row), model.rootTrusted());
        text = cell.text;
        whole = cell.sizeHint().width() + 8 <= width;
      } else {
        // The room the style gives the text beside the icon, less its margins, as it elides.
        QStyleOptionViewItem option;
        option.initFrom(table.viewport());
        option.rect = QRect(0, 0, width, 24);
        QVariant font = index.data(Qt::FontRole);
        option.font = font.isValid() ? font.value<QFont>() : table.font();
        option.fontMetrics = QFontMetrics(option.font);
        option.text = text;
        option.features |= QStyleOptionViewItem::HasDisplay;
        if (index.data(Qt::DecorationRole).isValid()) {
          option.features |= QStyleOptionViewItem::HasDecoration;
          option.decorationSize = QSize(16, 16);
          option.icon = index.data(Qt::DecorationRole).value<QIcon>();
        }
        QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, &table);
        whole = option.fontMetrics.horizontalAdvance(text) <= textRect.width() - 2 * textMargin;
      }
      if (!whole) cut << QString("%1: %2").arg(TrafficTableModel::title(column), text);
    }
  }
  return cut;
}

// The filter bar's shown controls that cover one another or reach past its edges, described.
QStringList filterBarClashes(TrafficArea& area) {
  QStringList clashes;
  auto* bar = area.findChild<QWidget*>("filterBar");
  if (!bar) return {"no filter bar"};
  QList<QWidget*> shown;
  for (auto* child : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible() && !child->isWindow()) shown << child;
  }
  auto name = [](QWidget* widget) {
    return widget->objectName().isEmpty() ? QString(widget->metaObject()->className())
                                          : widget->objectName();
  };
  for (int i = 0; i < shown.size(); ++i) {
    QRect place = shown[i]->geometry();
    if (!bar->rect().contains(place)) {
      clashes << QString("%1 at %2,%3 %4x%5 leaves the bar, %6x%7")
                     .arg(name(shown[i]))
                     .arg(place.x())
                     .arg(place.y())
                     .arg(place.width())
                     .arg(place.height())
                     .arg(bar->width())
                     .arg(bar->height());
    }
    for (int j = i + 1; j < shown.size(); ++j) {
      if (place.intersects(shown[j]->geometry())) {
        clashes << QString("%1 covers %2").arg(name(shown[i]), name(shown[j]));
      }
    }
  }
  return clashes;
}

}  // namespace

class WindowLayoutTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<LocalOrigin> origin_;

  RootSplitView& window() { return app_->mainWindow(); }

 private slots:
  void initTestCase() {
    userDefaults()->remove(TrafficTable::columnsKey);
    app_ = launchApp();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "origin",
                                            LocalOrigin::Options{.body = "{\"hello\":\"world\"}"});
    QVERIFY(origin_->port() != 0);
  }

  void firstRunSheetsDimTheWindowBehindThem() {
    auto& sheets = app_->onboarding();
    QVERIFY(waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); }));
    auto* consent = sheets.consentSheet();
    QVERIFY(waitFor([&] { return sheetVeil(window()) != nullptr; }));
    QCOMPARE(sheetVeil(window())->geometry(), window().rect());
    QVERIFY(sheetVeil(window())->isVisible());
    auto* edge = consent->findChild<QWidget*>("sheetEdge");
    QVERIFY(edge && edge->isVisible());
    QCOMPARE(edge->geometry(), consent->rect());
    // The three marks are one size.
    auto marks = consent->findChildren<QLabel*>("consentMark");
    QCOMPARE(marks.size(), 3);
    for (auto* mark : marks) QCOMPARE(mark->pixmap().deviceIndependentSize(), QSizeF(20, 20));

    QTest::mouseClick(consent->notNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); }));
    QVERIFY(waitFor([&] { return sheetVeil(window()) != nullptr; }));
    QTest::mouseClick(sheets.setupSheet()->skipForNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !sheets.setupSheet() || !sheets.setupSheet()->isVisible(); }));
    // Gone with the last sheet.
    QVERIFY(waitFor([&] { return sheetVeil(window()) == nullptr; }));
  }

  void theListGetsTheWidthAndItsColumnsFit() {
    QVERIFY(startCapture(app_->controller()));
    QStringList curl{"-sS",
                     "--max-time",
                     "30",
                     "-o",
                     "/dev/null",
                     "-x",
                     QString("http://127.0.0.1:%1").arg(app_->controller().state().port)};
    QString longPath =
        "/api/v2/organisations/acme-widgets/projects/website-relaunch/releases/"
        "2026-12-15/artifacts/bundle.min.js?download=1&checksum=sha256";
    for (QString path : {QString("/api/users?page=2&limit=50"), QString("/health"), longPath}) {
      QCOMPARE(
          runTool("curl",
                  curl + QStringList{QString::fromStdString(origin_->url(path.toStdString()))}),
          0);
    }
    // A second application, with a longer name than curl's.
    QCOMPARE(
        runTool("python3",
                {"-c", QString("import urllib.request\n"
                               "urllib.request.build_opener(urllib.request.ProxyHandler("
                               "{'http': '%1'})).open('%2', timeout=30).read()\n")
                           .arg(curl[6], QString::fromStdString(origin_->url("/api/python")))}),
        0);
    auto& table = window().trafficArea().table();
    // Generous: a sanitized build on a busy machine takes its time to record them.
    QVERIFY(waitFor([&] { return table.rowsModel().rowCount() >= 4; }, 90000));

    // The smallest window, the inspector beside the list and empty.
    RootSplitView::setPlacement(InspectorPlacement::right);
    window().placementChanged();
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    table.selectIDs({});
    window().resize(window().minimumSize());
    QVERIFY(waitFor([&] { return window().size() == window().minimumSize(); }));
    QTest::qWait(200);  // posted layouts run
    QVERIFY(window().inspector().isVisible());
    // The empty inspector gives way to the list's columns, its placeholder still whole.
    auto& inspector = window().inspector();
    int emptyWidth = inspector.width();
    QVERIFY2(emptyWidth < 300, qPrintable(QString::number(emptyWidth)));
    auto* title = inspector.findChild<QLabel*>("placeholderTitle");
    QVERIFY(title && title->isVisible());
    QVERIFY(title->geometry().right() < inspector.width());
    QVERIFY(title->height() >= title->heightForWidth(title->width()));
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    // Path is where the rows differ most: wide enough to read a path, not a few letters of it.
    constexpr int readablePath = 120;
    QVERIFY2(table.columnWidth(int(TrafficColumn::path)) >= readablePath,
             qPrintable(describeColumns(table)));
    // The other cells show their values whole ("127.0.0.1:44893", not "…44893"), with the
    // columns a debugging session reads most still there.
    QVERIFY2(cutCells(table).isEmpty(),
             qPrintable(cutCells(table).join(", ") + "; " + describeColumns(table)));
    for (auto column :
         {TrafficColumn::app, TrafficColumn::status, TrafficColumn::method, TrafficColumn::host,
          TrafficColumn::path, TrafficColumn::size, TrafficColumn::time}) {
      QVERIFY2(!table.horizontalHeader()->isSectionHidden(int(column)),
               qPrintable(describeColumns(table)));
    }
    // An exchange to show: the inspector takes room from the list, down to the list's minimum.
    QRect cell = table.visualRect(table.rowsModel().index(0, int(TrafficColumn::method)));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell.center());
    QVERIFY(waitFor([&] { return window().inspector().width() > 300; }));
    QTest::qWait(200);
    QVERIFY(window().trafficArea().width() >= 450);
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    // The narrower list's filter bar wraps its controls rather than draw one over another.
    QVERIFY2(filterBarClashes(window().trafficArea()).isEmpty(),
             qPrintable(filterBarClashes(window().trafficArea()).join("; ")));
    // Narrower, the list leaves out more columns rather than cut values; these stay.
    QVERIFY2(cutCells(table).isEmpty(),
             qPrintable(cutCells(table).join(", ") + "; " + describeColumns(table)));
    for (auto column :
         {TrafficColumn::status, TrafficColumn::method, TrafficColumn::host, TrafficColumn::path}) {
      QVERIFY2(!table.horizontalHeader()->isSectionHidden(int(column)),
               qPrintable(describeColumns(table)));
    }
    QVERIFY2(table.columnWidth(int(TrafficColumn::path)) >= readablePath,
             qPrintable(describeColumns(table)));
    table.selectIDs({});
    QVERIFY(waitFor([&] { return window().inspector().width() == emptyWidth; }));

    // A wider window gives the room to the list's columns, not past its edge.
    window().resize(1380, 860);
    QVERIFY(waitFor([&] { return window().width() == 1380; }));
    QTest::qWait(200);
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    QVERIFY2(table.columnWidth(int(TrafficColumn::path)) >= 200,
             qPrintable(describeColumns(table)));
    // With room, every column the fit left out is back, its values whole.
    QVERIFY2(leftOut(table).isEmpty(), qPrintable(describeColumns(table)));
    QVERIFY2(cutCells(table).isEmpty(),
             qPrintable(cutCells(table).join(", ") + "; " + describeColumns(table)));

    // Below the list, with the Started column shown as well: every column in view.
    RootSplitView::setPlacement(InspectorPlacement::bottom);
    window().placementChanged();
    table.setColumnShown(TrafficColumn::started, true);
    QTest::qWait(200);
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    QVERIFY2(leftOut(table).isEmpty(), qPrintable(describeColumns(table)));
    window().resize(window().minimumSize());
    QVERIFY(waitFor([&] { return window().size() == window().minimumSize(); }));
    QTest::qWait(200);
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    QVERIFY2(cutCells(table).isEmpty(),
             qPrintable(cutCells(table).join(", ") + "; " + describeColumns(table)));
    // A column left out for want of room is still shown in the user's layout.
    QVERIFY(table.isColumnShown(TrafficColumn::started));

    // A width the user drags is theirs: the fit leaves it, and the filler gives way.
    auto* header = table.horizontalHeader();
    header->resizeSection(int(TrafficColumn::app), 150);
    QVERIFY(table.isUserSized(TrafficColumn::app));
    window().resize(1380, 860);
    QVERIFY(waitFor([&] { return window().width() == 1380; }));
    QTest::qWait(200);
    QCOMPARE(table.columnWidth(int(TrafficColumn::app)), 150);
    QVERIFY2(columnsInView(table), qPrintable(describeColumns(table)));
    table.setColumnShown(TrafficColumn::started, false);
    RootSplitView::setPlacement(InspectorPlacement::right);
    window().placementChanged();
    QVERIFY(stopAndWait(app_->controller()));
  }

  void cleanupTestCase() {
    origin_.reset();
    app_.reset();
  }
};

WIRELARK_APP_TEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
