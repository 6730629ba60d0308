// The traffic list with real traffic: the engine started by the capture controller, curl through
// it to local origins, the rows read back by the window's own traffic model and shown offscreen.
#include <QComboBox>
#include <QMenu>
#include <QSignalSpy>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/theme.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/status_cell.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_filter.h"
#include "app/traffic/traffic_store.h"
#include "app/traffic/transaction_presentation.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// origin.py with a few kinds of answers: gzip JSON, a form post, a crash, a slow answer, 404.
class TrafficOrigin : public OriginProcess {
 public:
  explicit TrafficOrigin(const std::optional<TestCertificates>& tls = std::nullopt)
      : OriginProcess({"--mode", "routes"}, tls) {}
};

}  // namespace

class TrafficListTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<TrafficOrigin> origin_;
  std::unique_ptr<TrafficOrigin> tlsOrigin_;
  TestCertificates certificates_;

  RootSplitView& window() { return app_->mainWindow(); }
  TrafficArea& area() { return window().trafficArea(); }
  TrafficTable& table() { return area().table(); }

  QString proxy() { return QString("http://127.0.0.1:%1").arg(app_->controller().state().port); }
  QString url(const char* path) {
    return QString("http://127.0.0.1:%1%2").arg(origin_->port()).arg(path);
  }

  std::string originHost() { return "127.0.0.1:" + std::to_string(origin_->port()); }

  // The listed row of a path on the origin, or of a host when the path is "-" (a blocked
  // connection).
  const Transaction* shown(const std::string& path, std::string host = {}) {
    if (host.empty()) host = originHost();
    for (const auto* row : table().rowsModel().rows()) {
      if (row->path == path && row->host == host) return row;
    }
    return nullptr;
  }

  QVariant cell(const Transaction* row, TrafficColumn column, int role) {
    int index = table().rowsModel().rowOf(row->id);
    return table().rowsModel().index(index, int(column)).data(role);
  }

 private slots:
  void initTestCase() {
    resetProxySettings();
    certificates_ = makeTestCertificates(AppTestEnvironment::root() / "certs");
    origin_ = std::make_unique<TrafficOrigin>();
    tlsOrigin_ = std::make_unique<TrafficOrigin>(certificates_);
    QVERIFY(origin_->port() != 0 && tlsOrigin_->port() != 0);
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    // HTTPS to hosts not on the list passes through unread; one host is blocked.
    app_->rules().update([](CaptureRules& rules) {
      rules.sslProxyingAll = false;
      rules.blockList = {"blocked.test"};
    });
    QVERIFY(startCapture(app_->controller()));
  }

  void realTrafficShowsItsStatusCellsKindsAndBadges() {
    auto curl = [&](QStringList arguments) {
      arguments.prepend(proxy());
      arguments.prepend("-x");
      arguments.prepend("--max-time");
      arguments.insert(1, "30");
      arguments << "-sS"
                << "-o"
                << "/dev/null";
      return runTool("curl", arguments);
    };
    QCOMPARE(curl({"--compressed", url("/api/items")}), 0);
    QCOMPARE(curl({"-d", "name=zed&city=Bern", url("/form")}), 0);
    QCOMPARE(curl({url("/nowhere")}), 0);
    QCOMPARE(curl({url("/crash")}), 0);
    curl({"http://blocked.test/ads.js"});  // closed by the proxy: curl reports an error
    QCOMPARE(curl({"-p", "--cacert", QString::fromStdString(certificates_.caCertificate.string()),
                   QString("https://127.0.0.1:%1/api/items").arg(tlsOrigin_->port())}),
             0);
    auto& store = window().store();
    QVERIFY(waitFor([&] {
      int settled = 0;
      for (const auto& row : store.transactions()) {
        if (row.state != Transaction::State::active) ++settled;
      }
      return settled >= 6;
    }));
    area().refresh();
    // Under the defaults the unread tunnel is hidden and counted, and so is any exchange the
    // engine could not attribute to a client (a client that exits at once can be gone before it
    // is looked up): the noise menu's counts are exactly the rows that are not listed.
    auto& result = area().result();
    // (An unattributed tunnel counts as background traffic, not as an encrypted connection.)
    int64_t unreadTunnels = 0;
    for (const auto& row : store.transactions()) {
      if (row.state == Transaction::State::tunnelled &&
          !SystemServices::isSystemClient(row.clientAppID)) {
        ++unreadTunnels;
      }
    }
    QCOMPARE(result.hiddenEncrypted, unreadTunnels);
    QCOMPARE(int64_t(store.transactions().size() - result.rows.size()),
             result.hiddenEncrypted + result.hiddenSystem);
    int64_t total = result.hiddenEncrypted + result.hiddenSystem;
    QVERIFY(total >= 1);
    QCOMPARE(area().noiseButton().text(), QString::number(total));
    QCOMPARE(area().noiseButton().toolTip(),
             QString("%1 encrypted connections and %2 background requests are hidden")
                 .arg(result.hiddenEncrypted)
                 .arg(result.hiddenSystem));
    QCOMPARE(area().noiseAccessibleName(), QString("%1 hidden").arg(total));
    QCOMPARE(int64_t(area().hiddenEncryptedRows().size()), unreadTunnels);
    for (const auto* row : result.rows) QVERIFY(row->state != Transaction::State::tunnelled);

    // Background services shown: every exchange but the unread tunnel is listed.
    area().setNoise(true, false);
    QCOMPARE(table().rowsModel().rowCount(), int(store.transactions().size()) - 1);
    struct Expected {
      std::string path;
      std::string host;
      QString status;
      QColor tint;
      QString type;
    };
    const Expected expected[] = {
        {"/api/items", "", "200", SystemColors::green(), "JSON"},
        {"/form", "", "204", SystemColors::green(), "Form"},
        {"/nowhere", "", "404", SystemColors::orange(), "Document"},
        {"/crash", "", "500", SystemColors::red(), "JSON"},
        {"-", "blocked.test", "Blocked", SystemColors::orange(), QString::fromUtf8("\u2014")},
    };
    for (const auto& e : expected) {
      const Transaction* row = shown(e.path, e.host);
      QVERIFY2(row, e.path.c_str());
      auto look = StatusCell::of(*row, table().rowsModel().rootTrusted());
      QCOMPARE(look.text, e.status);
      QCOMPARE(look.colour, e.tint);
      QCOMPARE(cell(row, TrafficColumn::type, Qt::DisplayRole).toString(), e.type);
      QCOMPARE(cell(row, TrafficColumn::app, Qt::DisplayRole).toString(),
               row->clientApp ? QString("curl") : QString::fromUtf8("\u2014"));
      QVERIFY(!cell(row, TrafficColumn::app, Qt::DecorationRole).value<QIcon>().isNull());
    }
    const Transaction* blocked = shown("-", "blocked.test");
    QCOMPARE(cell(blocked, TrafficColumn::status, Qt::ToolTipRole).toString(),
             QString("Blocked by the Block List."));
    QCOMPARE(cell(blocked, TrafficColumn::path, Qt::ForegroundRole).value<QColor>(),
             Palette::textSub());
    QCOMPARE(cell(shown("/api/items"), TrafficColumn::type, Qt::ForegroundRole).value<QColor>(),
             Palette::warn());

    // The tunnel shows once the encrypted rows are no longer hidden.
    area().setNoise(false, false);
    const Transaction* tunnel = nullptr;
    for (const auto* row : table().rowsModel().rows()) {
      if (row->state == Transaction::State::tunnelled) tunnel = row;
    }
    QVERIFY(tunnel);
    QCOMPARE(StatusCell::of(*tunnel, true).text, QString("Encrypted"));
    QCOMPARE(cell(tunnel, TrafficColumn::method, Qt::DisplayRole).toString(),
             QString::fromUtf8("\u2014"));
    QCOMPARE(cell(tunnel, TrafficColumn::path, Qt::DisplayRole).toString(), QString());
    QCOMPARE(cell(tunnel, TrafficColumn::host, Qt::ForegroundRole).value<QColor>(),
             Palette::textSub());
    QCOMPARE(cell(tunnel, TrafficColumn::status, Qt::ToolTipRole).toString(),
             QString("Encrypted: 127.0.0.1 isn't on the SSL Proxying list, so it was passed "
                     "through unread."));
    // The status column shows its word whole ("Encrypted", not "Encrypte"), as its cell draws
    // it 4 px in from each side: at the window's own size, and at its smallest.
    int encrypted = StatusCell::of(*tunnel, true).sizeHint().width() + 8;
    QSize opened = window().size();
    for (QSize size : {opened, window().minimumSize()}) {
      window().resize(size);
      QVERIFY(waitFor([&] { return window().size() == size; }));
      QTest::qWait(200);  // posted layouts run
      int width = table().columnWidth(int(TrafficColumn::status));
      QVERIFY2(width >= encrypted, qPrintable(QString("%1 px for %2 at %3x%4")
                                                  .arg(width)
                                                  .arg(encrypted)
                                                  .arg(size.width())
                                                  .arg(size.height())));
    }
    window().resize(opened);
    area().setNoise(true, false);

    // "5xx" leaves the 500.
    area().statusPicker().setCurrentIndex(area().statusPicker().findText("5xx"));
    QVERIFY(waitFor([&] { return table().rowsModel().rowCount() == 1; }));
    QCOMPARE(table().rowsModel().rowAt(0)->path, std::string("/crash"));
    area().statusPicker().setCurrentIndex(0);

    // A word that only the gzip JSON body holds finds its row through the full-text search.
    QVERIFY(waitFor([&] { return table().rowsModel().rowCount() == 5; }));
    QTest::keyClicks(&area().searchField(), "zebracorn");
    QVERIFY(waitFor([&] {
      return table().rowsModel().rowCount() == 1 &&
             table().rowsModel().rowAt(0)->path == "/api/items";
    }));
    QCOMPARE(area().content(), TrafficArea::Content::table);
    area().searchField().clear();
    QVERIFY(waitFor([&] { return table().rowsModel().rowCount() == 5; }));
  }

  void theContextMenuEmitsItsActions() {
    QSignalSpy actions(&area(), &TrafficArea::actionRequested);
    const Transaction* row = shown("/crash");
    QVERIFY(row);
    int index = table().rowsModel().rowOf(row->id);
    QRect rect = table().visualRect(table().rowsModel().index(index, int(TrafficColumn::host)));
    QMenu* menu = table().openContextMenu(rect.center());
    QVERIFY(menu);
    QStringList titles;
    for (auto* action : menu->actions()) titles << (action->isSeparator() ? "--" : action->text());
    QString host = QString::fromStdString(originHost());
    QStringList expected{"Copy URL", "Copy as cURL", "--", "Repeat Request", "--"};
    if (row->clientAppID) expected << "Show Only " + QString::fromStdString(*row->clientApp);
    expected << "Show Only " + host << "--"
             << "Block " + QString::fromStdString(TransactionPresentation::hostName(*row)) << "--"
             << QString::fromUtf8("Export as HAR\u2026");
    QCOMPARE(titles, expected);
    menu->actions()[1]->trigger();
    QCOMPARE(actions.count(), 1);
    auto copy = actions[0][0].value<TrafficAction>();
    QCOMPARE(int(copy.kind), int(TrafficAction::Kind::copyCurl));
    QCOMPARE(copy.id, row->id);
    menu->close();

    // Three selected rows, right-clicked on one of them: only the export of all three.
    table().selectIDs({table().rowsModel().rowAt(0)->id, table().rowsModel().rowAt(1)->id,
                       table().rowsModel().rowAt(2)->id});
    rect = table().visualRect(table().rowsModel().index(1, int(TrafficColumn::path)));
    menu = table().openContextMenu(rect.center());
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions()[1]->text(), QString::fromUtf8("Export 3 as HAR\u2026"));
    menu->actions()[1]->trigger();
    auto exported = actions.last()[0].value<TrafficAction>();
    QCOMPARE(int(exported.kind), int(TrafficAction::Kind::exportHAR));
    QCOMPARE(exported.ids.size(), size_t(3));
    menu->close();
    // Blank space opens nothing.
    table().clearSelection();
    QCOMPARE(table().openContextMenu(QPoint(5, table().viewport()->height() - 2)), nullptr);
  }

  void theInspectorAtTheBottomSharesTheListsSplit() {
    auto* inspector = window().findChild<QWidget*>("inspector");
    RootSplitView::setPlacement(InspectorPlacement::bottom);
    window().placementChanged();
    QCOMPARE(inspector->parentWidget(), static_cast<QWidget*>(&area().listSplit()));
    QCOMPARE(area().listSplit().widget(0)->minimumHeight(), 140);
    QCOMPARE(inspector->minimumHeight(), 200);
    RootSplitView::setPlacement(InspectorPlacement::right);
    window().placementChanged();
    QVERIFY(inspector->parentWidget() != static_cast<QWidget*>(&area().listSplit()));
    QCOMPARE(area().listSplit().count(), 1);
  }

  void ctrlFPutsTheCursorInTheSearchField() {
    window().activateWindow();
    table().setFocus();
    QTest::keyClick(&window(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(area().searchField().hasFocus());
    QTest::keyClick(&area().searchField(), Qt::Key_Return);
    QVERIFY(!area().searchField().hasFocus());
  }

  void cleanupTestCase() {
    QVERIFY(stopAndWait(app_->controller()));
    origin_.reset();
    tlsOrigin_.reset();
    app_.reset();
  }
};

WIRELARK_APP_TEST_MAIN(TrafficListTest)
#include "traffic_list_test.moc"
