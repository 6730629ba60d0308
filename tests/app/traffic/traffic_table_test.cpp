// The traffic table over real capture-store rows: the window's traffic model reads them back from
// a private capture database, the traffic area filters them, and the table shows them offscreen.
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "app/fixtures/app_test_main.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_store.h"
#include "persistence/capture_store.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

Transaction makeRow(const std::string& session, int64_t seq) {
  std::string host = "host" + std::to_string(seq % 7) + ".test";
  Transaction row(makeUUID(), session, seq, timePointFromSeconds(1'700'000'000.0 + double(seq)),
                  "http", "GET", host, host, "/item/" + std::to_string(seq), "1.1", "127.0.0.1");
  row.state = Transaction::State::completed;
  row.statusCode = 200;
  row.endedAt = row.startedAt + std::chrono::milliseconds(40);
  row.clientApp = "tool";
  row.clientAppID = "/opt/tool/bin/tool";
  return row;
}

}  // namespace

class TrafficTableTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<CaptureStore> writer_;
  std::string session_;
  int64_t nextSeq_ = 1;

  std::vector<Transaction> addRows(int count) {
    std::vector<Transaction> rows;
    for (int i = 0; i < count; ++i) rows.push_back(makeRow(session_, nextSeq_++));
    writer_->save(rows, false);
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    return rows;
  }

  // A window holding a traffic area on its own started traffic model.
  struct Screen {
    QWidget window;
    TrafficStore store{TrafficStore::Options{.reloadDelay = std::chrono::milliseconds(50)}};
    TrafficArea* area;

    Screen() {
      auto* layout = new QVBoxLayout(&window);
      area = new TrafficArea(store);
      layout->addWidget(area);
      area->setNoise(false, false);
      window.resize(1200, 700);
      window.show();
      if (!QTest::qWaitForWindowExposed(&window)) qWarning("the window was not exposed");
      store.start();
    }
    TrafficTable& table() { return area->table(); }
    TrafficTableModel& model() { return area->table().rowsModel(); }
  };

 private slots:
  void initTestCase() {
    QVERIFY(MacStorage::bootstrap().has_value());
    writer_ = CaptureStore::open(CaptureStore::Role::writer);
  }

  void init() {
    writer_->clearAll();
    nextSeq_ = 1;
    session_ = makeUUID();
    writer_->startSession({session_, currentTime(), std::nullopt, std::nullopt});
  }

  void followKeepsTheNewestRowInViewPastTheCap() {
    // Close to the traffic model's 5000-row cap, then 20 new rows every 100 ms for 5 s.
    for (int batch = 0; batch < 99; ++batch) {
      std::vector<Transaction> rows;
      for (int i = 0; i < 50; ++i) rows.push_back(makeRow(session_, nextSeq_++));
      writer_->save(rows, false);
    }
    Screen screen;
    QVERIFY(waitFor([&] { return screen.model().rowCount() == 4950; }));
    QVERIFY(screen.area->followTail());
    QVERIFY(screen.table().isNewestRowVisible());
    QSignalSpy resets(&screen.model(), &QAbstractItemModel::modelAboutToBeReset);
    int checks = 0;
    for (int tick = 0; tick < 50; ++tick) {
      addRows(20);
      QTest::qWait(100);
      if (screen.model().rowCount() == 0) continue;
      QVERIFY2(screen.table().isNewestRowVisible(), qPrintable(QString("tick %1").arg(tick)));
      ++checks;
    }
    int64_t last = nextSeq_ - 1;
    QVERIFY2(waitFor([&] {
               return screen.model().rowCount() == 5000 && screen.model().rowAt(0)->seq == last;
             }),
             qPrintable(QString("%1 rows, first seq %2 of %3")
                            .arg(screen.model().rowCount())
                            .arg(screen.model().rowCount() ? screen.model().rowAt(0)->seq : 0)
                            .arg(last)));
    QVERIFY(screen.table().isNewestRowVisible());
    QCOMPARE(resets.count(), 0);
    QVERIFY(checks > 0);

    // Oldest first: the newest row is the last one, and follow keeps it in view there too.
    screen.area->setSortOrder({TrafficColumn::seq, true});
    addRows(20);
    QVERIFY(waitFor([&] { return screen.model().rowAt(4999)->seq == nextSeq_ - 1; }));
    QVERIFY(screen.table().isNewestRowVisible());

    // Picking a row means reading it: follow goes off, and new rows no longer move the list.
    QRect rect = screen.table().visualRect(screen.model().index(4990, int(TrafficColumn::host)));
    QTest::mouseClick(screen.table().viewport(), Qt::LeftButton, {}, rect.center());
    QVERIFY(!screen.area->followTail());
    QVERIFY(!screen.area->followToggle().isChecked());
    std::string picked = screen.model().rowAt(4990)->id;
    int scroll = screen.table().verticalScrollBar()->value();
    addRows(20);
    QVERIFY(waitFor([&] { return screen.model().rowAt(4999)->seq == nextSeq_ - 1; }));
    QCOMPARE(screen.table().selectedIDs(), std::set<std::string>{picked});
    // The rows under the reader moved up by the 20 that left at the top, and the view with them.
    QCOMPARE(screen.table().verticalScrollBar()->value(),
             scroll - 20 * screen.table().verticalHeader()->defaultSectionSize());
  }

  void aReloadChangesRowsInPlaceKeepingSelectionAndPosition() {
    auto first = addRows(300);
    Screen screen;
    QVERIFY(waitFor([&] { return screen.model().rowCount() == 300; }));
    screen.area->setFollowTail(false);
    screen.table().scrollTo(screen.model().index(150, 0), QAbstractItemView::PositionAtTop);
    int anchorRow = screen.table().rowAt(0);
    std::string anchor = screen.model().rowAt(anchorRow)->id;
    int anchorY = screen.table().rowViewportPosition(anchorRow);
    std::set<std::string> picked{screen.model().rowAt(160)->id, screen.model().rowAt(162)->id};
    screen.table().selectIDs(picked);

    QSignalSpy resets(&screen.model(), &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy inserted(&screen.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&screen.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&screen.model(), &QAbstractItemModel::dataChanged);
    // New rows above, one row gone, one row finished with a new status.
    addRows(25);
    writer_->deleteTransactions({first[10].id});
    auto finished = first[20];
    finished.statusCode = 503;
    writer_->save({finished}, false);
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return screen.model().rowCount() == 324; }));
    QVERIFY(waitFor([&] { return changed.count() > 0; }));
    QCOMPARE(resets.count(), 0);
    QVERIFY(inserted.count() >= 1);
    QVERIFY(removed.count() >= 1);
    QCOMPARE(screen.table().selectedIDs(), picked);
    int row = screen.model().rowOf(anchor);
    QCOMPARE(screen.table().rowViewportPosition(row), anchorY);
    QCOMPARE(*screen.model().rowAt(screen.model().rowOf(finished.id))->statusCode, 503);

    // At the very end of the list the view must grow its scroll range to keep the rows in place.
    screen.table().scrollToBottom();
    anchorRow = screen.table().rowAt(0);
    anchor = screen.model().rowAt(anchorRow)->id;
    anchorY = screen.table().rowViewportPosition(anchorRow);
    addRows(25);
    QVERIFY(waitFor([&] { return screen.model().rowCount() == 349; }));
    QCOMPARE(screen.table().rowViewportPosition(screen.model().rowOf(anchor)), anchorY);
  }

  void headersSortTheRowsAndTypeDoesNot() {
    addRows(30);
    Screen screen;
    QVERIFY(waitFor([&] { return screen.model().rowCount() == 30; }));
    QCOMPARE(screen.model().rowAt(0)->seq, 30);
    auto* header = screen.table().horizontalHeader();
    auto click = [&](TrafficColumn column) {
      int x = header->sectionViewportPosition(int(column)) + 5;
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
      screen.area->refresh();
    };
    click(TrafficColumn::host);
    QCOMPARE(screen.area->query().sort, (TrafficSort{TrafficColumn::host, true}));
    QCOMPARE(screen.model().rowAt(0)->host, std::string("host0.test"));
    QCOMPARE(screen.model().rowAt(29)->host, std::string("host6.test"));
    click(TrafficColumn::host);
    QCOMPARE(screen.model().rowAt(0)->host, std::string("host6.test"));
    click(TrafficColumn::type);
    QCOMPARE(screen.area->query().sort, (TrafficSort{TrafficColumn::host, false}));
    QCOMPARE(header->sortIndicatorSection(), int(TrafficColumn::host));
  }

  void theEmptyStatesSayWhyNothingIsListed() {
    Screen screen;
    auto& area = *screen.area;
    area.setNoise(true, true);
    // No rows and nothing hidden: the empty-search notice, also without a search.
    area.refresh();
    QCOMPARE(area.content(), TrafficArea::Content::emptySearch);
    QCOMPARE(area.emptyStateText(), QString("No Results\nCheck the spelling or try a new search."));
    QCOMPARE(area.noiseHelp(), QString("Choose what the list leaves out"));
    QCOMPARE(area.noiseAccessibleName(), QString("Nothing hidden"));
    QCOMPARE(area.noiseButton().text(), QString());

    // An application that has sent nothing yet: what to do, by the capture state.
    area.setSidebar(SidebarItem::app("/opt/editor", "Editor"));
    area.refresh();
    QCOMPARE(area.content(), TrafficArea::Content::waiting);
    QCOMPARE(area.emptyStateText(),
             QString("Waiting for Editor\nStart capturing, then use Editor."));
    area.setCapturing(true);
    area.refresh();
    QCOMPARE(area.emptyStateText(),
             QString::fromUtf8("Waiting for Editor\nUse Editor \u2014 its requests appear here as "
                               "they happen."));
    QVERIFY(!area.noiseButton().isEnabled());
    // The user's own filter emptied it: that is a search that found nothing.
    area.statusPicker().setCurrentIndex(area.statusPicker().findText("Errors"));
    area.refresh();
    QCOMPARE(area.content(), TrafficArea::Content::emptySearch);
    area.statusPicker().setCurrentIndex(0);
    area.setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));

    // One unattributed exchange: hidden as background traffic, and the forms switch at 1.
    auto row = makeRow(session_, nextSeq_++);
    row.clientAppID.reset();
    writer_->save({row}, false);
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return area.result().hiddenSystem == 1; }));
    QCOMPARE(area.content(), TrafficArea::Content::nothingReadable);
    QCOMPARE(area.noiseHelp(),
             QString("0 encrypted connections and 1 background requests are hidden"));
    QCOMPARE(area.noiseAccessibleName(), QString("1 hidden"));
    QCOMPARE(area.noiseButton().text(), QString("1"));
    QVERIFY(area.noiseButton().isEnabled());
    // A search of blanks is no search; a real one turns the notice into a search result.
    QTest::keyClicks(&area.searchField(), "   ");
    area.refresh();
    QCOMPARE(area.content(), TrafficArea::Content::nothingReadable);
    QTest::keyClicks(&area.searchField(), "nowhere");
    area.refresh();
    QCOMPARE(area.content(), TrafficArea::Content::emptySearch);
    QCOMPARE(
        area.emptyStateText(),
        QString::fromUtf8("No Results for \u201cnowhere\u201d\nCheck the spelling or try a new "
                          "search."));
    area.searchField().clear();
    // Its way out shows everything, and remembers it.
    QTest::mouseClick(area.findChild<QPushButton*>("showEverything"), Qt::LeftButton);
    QCOMPARE(area.content(), TrafficArea::Content::table);
    QCOMPARE(screen.model().rowCount(), 1);
    QCOMPARE(userDefaults()->value(TrafficArea::hideSystemKey).toBool(), false);
    QCOMPARE(userDefaults()->value(TrafficArea::hideEncryptedKey).toBool(), false);
    // A domain scope lists that host's rows whatever the noise switches say.
    area.setNoise(true, true);
    area.setSidebar(SidebarItem::domain(row.host));
    area.refresh();
    QCOMPARE(screen.model().rowCount(), 1);
    QVERIFY(!area.noiseButton().isEnabled());
  }

  void hiddenAndMovedColumnsSurviveReopening() {
    userDefaults()->remove(TrafficTable::columnsKey);
    // The columns of the user's layout, in their order: this small window leaves most of them
    // out for want of room, which neither hides them for good nor saves them hidden.
    auto visible = [](TrafficTable& table) {
      QStringList titles;
      auto* header = table.horizontalHeader();
      for (int visual = 0; visual < header->count(); ++visual) {
        int logical = header->logicalIndex(visual);
        if (table.isColumnShown(TrafficColumn(logical))) {
          titles << TrafficTableModel::title(TrafficColumn(logical));
        }
      }
      return titles;
    };
    {
      QWidget window;
      auto* table = new TrafficTable(&window);
      window.show();
      table->resize(1600, 300);
      QCOMPARE(visible(*table), (QStringList{"App", "Status", "Method", "Host", "Path", "Protocol",
                                             "Type", "Size", "Time"}));
      // The header's column menu lists every column, checked while shown.
      emit table->horizontalHeader()->customContextMenuRequested(QPoint(10, 5));
      auto* menu = table->findChild<QMenu*>("trafficColumnsMenu");
      QVERIFY(menu);
      QCOMPARE(menu->actions().size(), trafficColumnCount);
      QVERIFY(!menu->actions()[int(TrafficColumn::seq)]->isChecked());
      QVERIFY(menu->actions()[int(TrafficColumn::method)]->isChecked());
      menu->actions()[int(TrafficColumn::method)]->trigger();
      QVERIFY(!table->isColumnShown(TrafficColumn::method));
      menu->close();
      table->setColumnShown(TrafficColumn::started, true);
      table->horizontalHeader()->moveSection(int(TrafficColumn::host), 0);
      table->horizontalHeader()->resizeSection(int(TrafficColumn::path), 400);
      // Wider than its maximum: the column stops at it.
      table->horizontalHeader()->resizeSection(int(TrafficColumn::size), 500);
      QCOMPARE(table->columnWidth(int(TrafficColumn::size)), 110);
      // Saved while the list is too narrow for some of them.
      table->resize(400, 300);
      QVERIFY(table->horizontalHeader()->isSectionHidden(int(TrafficColumn::started)));
    }  // closing the window saves its columns
    QWidget window;
    auto* table = new TrafficTable(&window);
    window.show();
    QCOMPARE(visible(*table), (QStringList{"Host", "App", "Status", "Path", "Protocol", "Type",
                                           "Size", "Time", "Started"}));
    QCOMPARE(table->columnWidth(int(TrafficColumn::path)), 400);
    // Given room, the table shows every one of them again.
    table->resize(1600, 300);
    QTRY_VERIFY(!table->horizontalHeader()->isSectionHidden(int(TrafficColumn::started)));
    for (int logical = 0; logical < trafficColumnCount; ++logical) {
      QCOMPARE(table->horizontalHeader()->isSectionHidden(logical),
               !table->isColumnShown(TrafficColumn(logical)));
    }
  }
};

WIRELARK_APP_TEST_MAIN(TrafficTableTest)
#include "traffic_table_test.moc"
