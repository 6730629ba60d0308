// The pieces the inspector's panes are built from: the pane frame, the name-value table and the
// body pane.
#include "app/kit/pane_chrome.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include "app/fixtures/app_test_main.h"
#include "app/inspector/body_pane.h"
#include "app/inspector/body_viewer.h"
#include "app/kit/pair_table.h"

using namespace wirelark;
using namespace wirelark::testing;

// Each private slot runs as its own Qt Test case. The slots build the kit widgets alone, with no
// window around them, and check their labels, children, signals and sizes.
class PaneChromeTest : public QObject {
  Q_OBJECT

 private slots:
  // A count is appended only when it is present and positive. Absent, zero and negative counts all
  // give the bare name, and 1 gives "Headers 1".
  void tabLabelsCarryCountsAndNarrowPanesUseAMenu() {
    QCOMPARE(PaneChrome::label("Headers", std::nullopt), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", 0), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", -1), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", 1), QString("Headers 1"));
    QCOMPARE(PaneChrome::label("Headers", 12), QString("Headers 12"));

    PaneChrome pane("Request");
    // The second argument names the tab to select. Tabs given {} carry no count, so "Body",
    // "GraphQL" and "Code" keep their bare names in labels().
    pane.setTabs(
        {{"Headers", 3}, {"Query", 2}, {"Body", {}}, {"Cookies", 9}, {"GraphQL", {}}, {"Code", {}}},
        "Body");
    QCOMPARE(pane.labels(),
             QStringList({"Headers 3", "Query 2", "Body", "Cookies 9", "GraphQL", "Code"}));
    QCOMPARE(pane.selected(), QString("Body"));
    // Six labels cannot sit side by side in 140 px, so the pane is expected to show a popup menu.
    // The pane is shown so the width takes effect.
    pane.resize(140, 300);
    pane.show();
    QVERIFY(pane.showsPopup());
    QCOMPARE(pane.popup().currentText(), QString("Body"));
    // The spy is attached before the index changes so that the emission from setCurrentIndex(0) is
    // counted. The signal carries the tab's name, "Headers", not its label "Headers 3".
    QSignalSpy chosen(&pane, &PaneChrome::tabChosen);
    pane.popup().setCurrentIndex(0);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().first().toString(), QString("Headers"));
    // Widening to 1400 px brings the tab row back, so the switch works in both directions.
    pane.resize(1400, 300);
    QVERIFY(!pane.showsPopup());
  }

  void pairTablesSortStablyAndCopy() {
    // An empty row list shows the given empty text in the child label named "pairTableEmpty".
    PairTable empty({}, "No cookies");
    QVERIFY(empty.showsEmptyText());
    QCOMPARE(empty.findChild<QLabel*>("pairTableEmpty")->text(), QString("No cookies"));

    // Two rows share the name "b" so that stability can be seen: after sorting by name, "b: 2"
    // stays ahead of "b: 0".
    PairTable table({{"b", "2"}, {"a", "1"}, {"b", "0"}}, "No headers");
    QCOMPARE(table.rows()[0].name, QString("b"));  // input order before any sort
    // The menu follows the selection size: none gives only "Copy All", one row gives the singular
    // entries, several rows give the plural ones.
    QCOMPARE(table.menuItems({}), QStringList({"Copy All"}));
    QCOMPARE(table.menuItems({1}), QStringList({"Copy Value", "Copy Line", "Copy All"}));
    QCOMPARE(table.menuItems({0, 1, 2}), QStringList({"Copy Values", "Copy Lines", "Copy All"}));
    // Lines are "name: value" joined by newlines, with no trailing newline.
    QCOMPARE(table.textFor("Copy Lines", {0, 1}), QString("b: 2\na: 1"));
    table.view().sortByColumn(0, Qt::AscendingOrder);
    // Equal names keep their input order.
    QCOMPARE(table.textFor("Copy All", {}), QString("a: 1\nb: 2\nb: 0"));
    // Sorting by value gives "0", "1", "2", and the copied values follow the view's order.
    table.view().sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(table.textFor("Copy Values", {0, 1, 2}), QString("0\n1\n2"));
    // Selecting one of two equal names selects only that row, also after sorting.
    table.view().selectRow(2);
    // After the value sort the view reads b: 0, a: 1, b: 2. View row 2 is "b: 2", which was input
    // row 0, so selection() reports input indexes and only that one "b".
    QCOMPARE(table.selection(), std::set<int>({0}));
    // Index 1 is "a: 1" both in input order and in the current view order, so the clipboard gets
    // "1".
    table.copy("Copy Value", {1});
    QCOMPARE(QApplication::clipboard()->text(), QString("1"));
  }

  // A real header set at a fixed width: no name may be clipped, and a long value must wrap inside
  // the viewport.
  void pairTableNamesReadWholeAndValuesWrap() {
    // The handshake of a WebSocket exchange: names alike at both ends, one long value.
    QString extensions =
        "permessage-deflate; client_max_window_bits; server_no_context_takeover; "
        "client_no_context_takeover";
    PairTable table({{"Sec-WebSocket-Key", "efp1+VxwHqBIwPO44riY6w=="},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Extensions", extensions},
                     {"Host", "127.0.0.1:38039"}},
                    "No headers");
    table.resize(620, 300);
    table.show();
    // Waiting for exposure and then 50 ms lets the posted layout and column sizing run before any
    // width is read.
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    QTest::qWait(50);
    auto& view = table.view();
    // The measurement uses the font the model gives for the cells, not the view's own font.
    QFont font = view.model()->index(0, 0).data(Qt::FontRole).value<QFont>();
    QFontMetrics metrics(font);
    // A name must fit in its column less the cell padding on both sides.
    int nameColumn = view.columnWidth(0) - 2 * PairTable::cellPadding;
    for (int row = 0; row < 4; ++row) {
      QString name = view.model()->index(row, 0).data().toString();
      QVERIFY2(metrics.horizontalAdvance(name) <= nameColumn,
               qPrintable(QString("%1 in %2 px").arg(name).arg(nameColumn)));
    }
    // The long value wraps inside the pane: its row grows, the table does not scroll sideways.
    QVERIFY(view.rowHeight(2) >= 2 * metrics.lineSpacing());
    // Rows 1 and 3 hold short one-line values. Their equal heights show that only the wrapped row
    // grew.
    QCOMPARE(view.rowHeight(1), view.rowHeight(3));
    // The value column's right edge stays inside the viewport, so there is nothing to scroll
    // sideways.
    QVERIFY(view.columnViewportPosition(1) + view.columnWidth(1) <= view.viewport()->width());
    // Narrower, the names keep at least the column's least width and give the value room.
    table.resize(300, 300);
    QTest::qWait(50);
    // At 300 px the name column stays at least nameMinimum wide and at most about half the
    // viewport, with 1 px allowed for rounding.
    QVERIFY(view.columnWidth(0) >= PairTable::nameMinimum);
    QVERIFY(view.columnWidth(0) <= view.viewport()->width() / 2 + 1);
    // There a value's word is wider than its column (the key, "client_no_context_takeover"): it
    // breaks inside itself and every row is as tall as its value broken so, nothing cut short.
    int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
    int valueWidth = view.columnWidth(1) - 2 * PairTable::cellPadding - 2 * margin;
    QVERIFY(metrics.horizontalAdvance("client_no_context_takeover") > valueWidth);
    for (int row = 0; row < 4; ++row) {
      // However it breaks, a value needs at least its characters' width over the column's.
      QString value = view.model()->index(row, 1).data().toString();
      // Spaces are removed so that only characters which must be laid out count. lines is a
      // ceiling division by the full column: for example, 250 px of text in a 100 px column gives
      // (250 + 99) / 100 = 3 lines.
      int width = metrics.horizontalAdvance(QString(value).remove(' '));
      int lines = (width + valueWidth + 2 * margin - 1) / (valueWidth + 2 * margin);
      QVERIFY2(view.rowHeight(row) >= lines * metrics.height(),
               qPrintable(QString("%1: %2 px for %3 lines of %4 px")
                              .arg(value)
                              .arg(view.rowHeight(row))
                              .arg(lines)
                              .arg(metrics.height())));
    }
    // What is drawn only gains break points; the value itself is as sent.
    QCOMPARE(PairTable::breakableText("ab cdefgh", metrics, metrics.horizontalAdvance("abc")),
             QString::fromUtf8("ab c\u200Bd\u200Be\u200Bf\u200Bg\u200Bh"));
    // At 1000 px every word fits, so the text comes back unchanged.
    QCOMPARE(PairTable::breakableText("ab cd", metrics, 1000), QString("ab cd"));
    QCOMPARE(PairTable::breakableText("ab-cdef", metrics, metrics.horizontalAdvance("abc")),
             QString::fromUtf8("ab-c\u200Bd\u200Be\u200Bf"));
    // Copied text holds no zero-width spaces. They appear only in what is drawn.
    QCOMPARE(table.textFor("Copy All", {}).count(QChar(0x200B)), 0);
  }

  void bodyPaneShowsNoBodyOrTheViewerWithItsNote() {
    // The arguments are bytes, a body reference and a content type. With bytes but no reference or
    // type, no viewer is made.
    BodyPane none(std::string("bytes"), std::nullopt, std::nullopt);
    QVERIFY(!none.viewer());
    QCOMPARE(none.findChild<QLabel*>("noBody")->text(), QString("No body"));

    BodyRef ref;
    ref.fileName = "x";
    ref.truncated = true;
    // A truncated reference with no inline bytes still gets a viewer that fills the pane's height,
    // plus a note saying only part was kept.
    BodyPane cut(std::nullopt, ref, std::string("text/plain"));
    QVERIFY(cut.viewer());
    QVERIFY(cut.viewer()->fillsHeight());
    QVERIFY(cut.truncationNote());
    QCOMPARE(cut.truncationNote()->text(), QString("Only the first part of this body was kept."));
    ref.truncated = false;
    BodyPane whole(std::string("hello"), ref, std::string("text/plain"));
    QVERIFY(!whole.truncationNote());
    // isReady can turn true only after the event loop has run, so it is polled.
    QVERIFY(waitFor([&] { return whole.viewer()->isReady(); }));
  }

  // Each row gives a stateDetail, a body size and the label text expected. Only the clause
  // starting "body not saved:" is shown. An empty detail, or a size of 0 even with a detail,
  // leaves "No body".
  void aBodyNotSavedShowsWhyInsteadOfNoBody_data() {
    QTest::addColumn<QString>("detail");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("shown");
    QTest::newRow("kept up") << QString() << qint64(1024) << QString("No body");
    QTest::newRow("could not keep up")
        << "body not saved: capture could not keep up" << qint64(1024)
        << "body not saved: capture could not keep up";
    QTest::newRow("after a failure") << "no response from origin; body not saved: memory is short"
                                     << qint64(10) << "body not saved: memory is short";
    QTest::newRow("nothing was sent")
        << "body not saved: capture could not keep up" << qint64(0) << QString("No body");
  }

  void aBodyNotSavedShowsWhyInsteadOfNoBody() {
    QFETCH(QString, detail);
    QFETCH(qint64, size);
    QFETCH(QString, shown);
    Transaction row("id", "session", 1, currentTime(), "http", "POST", "h.test", "h.test", "/",
                    "1.1", "127.0.0.1");
    // stateDetail is set only when the row provides one, so the "kept up" row has none.
    if (!detail.isEmpty()) row.stateDetail = detail.toStdString();
    // The sentence is passed as the pane's last argument and takes the place of "No body" in the
    // "noBody" label.
    BodyPane pane(std::nullopt, std::nullopt, std::nullopt, nullptr,
                  BodyPane::notSavedSentence(row, size, std::nullopt));
    QVERIFY(!pane.viewer());
    QCOMPARE(pane.findChild<QLabel*>("noBody")->text(), shown);
  }
};

WIRELARK_APP_TEST_MAIN(PaneChromeTest)
#include "pane_chrome_test.moc"
