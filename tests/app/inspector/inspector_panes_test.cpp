// The inspector's panes, header, details and notice built from exchange records, offscreen.
#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/code_fonts.h"
#include "app/inspector/connection_notice.h"
#include "app/inspector/details_grid.h"
#include "app/inspector/inspector_view.h"
#include "app/inspector/request_pane.h"
#include "app/inspector/response_pane.h"
#include "app/inspector/summary_header.h"
#include "app/inspector/websocket_frames_view.h"
#include "app/inspector/ws_frame_row.h"
#include "app/kit/elided_label.h"
#include "app/kit/form_fields_table.h"
#include "app/kit/middle_elided_text.h"
#include "app/kit/pair_table.h"
#include "app/kit/pane_chrome.h"
#include "app/kit/theme.h"
#include "app/shell/user_defaults.h"
#include "app/targeting/app_scope_bar.h"
#include "app/targeting/nothing_readable_view.h"
#include "app/traffic/traffic_store.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Builds a completed HTTPS GET to api.example.test with status 200, the given path and only the
// given request headers. Each test then changes its own copy to reach the case it checks.
Transaction exchange(const std::string& path = "/", std::vector<HeaderPair> requestHeaders = {}) {
  // makeUUID gives every row a fresh id, so rows built here never share one. The fixed start time
  // makes durations measured from startedAt predictable.
  Transaction row(makeUUID(), "session", 1, timePointFromSeconds(1'700'000'000), "https", "GET",
                  "api.example.test", "api.example.test", path, "1.1", "127.0.0.1:50000");
  row.requestHeaders = std::move(requestHeaders);
  // Completed with status 200 is the baseline. Tests that need a waiting, failed or tunnelled row
  // reset statusCode and set the state themselves.
  row.state = Transaction::State::completed;
  row.statusCode = 200;
  return row;
}

// Packs an optional transaction, a placement and the listed hosts into what InspectorView::update
// takes. listedHosts defaults to empty.
InspectorView::State state(std::optional<Transaction> transaction, InspectorPlacement placement,
                           std::set<std::string> listedHosts = {}) {
  InspectorView::State made;
  made.transaction = std::move(transaction);
  made.placement = placement;
  made.listedHosts = std::move(listedHosts);
  return made;
}

// Flattens pairs to "name=value" strings, so one QCOMPARE checks order, duplicates and empty
// values; an empty value shows as "name=".
QStringList names(const PairTable::Pairs& pairs) {
  QStringList out;
  for (const auto& [name, value] : pairs) out << name + "=" + value;
  return out;
}

// Maps each offered request tab, in offered order, to its raw string. That is the same string a
// stored tab setting under RequestPane::tabKey holds.
QStringList requestTabNames(const Transaction& transaction) {
  QStringList out;
  for (auto tab : RequestPane::tabs(transaction)) out << RequestPane::rawValue(tab);
  return out;
}

QStringList responseTabNames(const Transaction& transaction) {
  QStringList out;
  for (auto tab : ResponsePane::tabs(transaction)) out << ResponsePane::rawValue(tab);
  return out;
}

}  // namespace

// Qt Test runs each private slot as a test function. Slots that write a stored tab to userDefaults
// remove it before returning, so the next slot starts with nothing stored.
class InspectorPanesTest : public QObject {
  Q_OBJECT

 private:
  // Handed to every RequestPane and ResponsePane built in these tests.
  TrafficStore store_;

 private slots:
  void requestRowsFollowTheirRules() {
    // The duplicate "a" is kept in place, "b" with no '=' gets an empty value, and "%20" is
    // decoded to a space.
    QCOMPARE(names(RequestPane::queryItems(exchange("/search?a=1&b&a=%20x"))),
             QStringList({"a=1", "b=", "a= x"}));
    // A '+' in a query value stays a plus; it is not turned into a space.
    QCOMPARE(names(RequestPane::queryItems(exchange("/q?q=a+b"))), QStringList({"q=a+b"}));
    // A path without '?' yields no query items at all.
    QVERIFY(RequestPane::queryItems(exchange("/plain")).empty());

    // Every Cookie header counts, whatever its case, in header order. Each is split on ';' and
    // only the first '=' splits, so "token=ab=cd" keeps "ab=cd". The name is trimmed but " v "
    // keeps its spaces. "flag" alone gets an empty value, and "=x=y" comes out as x with value y.
    auto cookies =
        RequestPane::cookies(exchange("/", {{"Cookie", "a=1; b=2"},
                                            {"cookie", "c=3"},
                                            {"Cookie", " spaced = v ;token=ab=cd;flag;=x=y"}}));
    QCOMPARE(names(cookies),
             QStringList({"a=1", "b=2", "c=3", "spaced= v ", "token=ab=cd", "flag=", "x=y"}));
  }

  void requestTabsAreOfferedByWhatTheExchangeHolds() {
    // A bare exchange offers only Headers and Code.
    QCOMPARE(requestTabNames(exchange("/")), QStringList({"Headers", "Code"}));
    // A query, a body reference, a Cookie header and the /graphql path together bring every
    // optional tab, in a fixed order with Code last. The body is offered from the reference alone,
    // though its file "missing.req" is never read here.
    auto full = exchange("/graphql?x=1", {{"Cookie", "a=1"}});
    full.requestBody = BodyRef{"missing.req", 0, std::nullopt, false, std::nullopt};
    QCOMPARE(requestTabNames(full),
             QStringList({"Headers", "Query", "Body", "Cookies", "GraphQL", "Code"}));

    // A stored tab this exchange lacks opens Headers and leaves the setting alone.
    userDefaults()->setValue(RequestPane::tabKey, "Cookies");
    // "Cookies" is stored but this exchange has no cookies, so the pane opens on Headers and does
    // not overwrite the setting.
    RequestPane plain(exchange("/"), store_);
    QCOMPARE(plain.selected(), RequestTab::headers);
    QCOMPARE(userDefaults()->value(RequestPane::tabKey).toString(), QString("Cookies"));
    // Once the exchange has a cookie, the same stored value is honoured. Labels then carry counts:
    // one header, one cookie, and none for Code.
    RequestPane withCookies(exchange("/", {{"Cookie", "a=1"}}), store_);
    QCOMPARE(withCookies.selected(), RequestTab::cookies);
    QCOMPARE(withCookies.chrome().labels(), QStringList({"Headers 1", "Cookies 1", "Code"}));
    // Matching the stored value is case-sensitive: "cookies" is not a raw tab value, so Headers
    // opens.
    userDefaults()->setValue(RequestPane::tabKey, "cookies");
    RequestPane wrongCase(exchange("/", {{"Cookie", "a=1"}}), store_);
    QCOMPARE(wrongCase.selected(), RequestTab::headers);
    QCOMPARE(wrongCase.chrome().labels().first(), QString("Headers 1"));
    // With no request headers the count is 0, so the label is bare "Headers", as PaneChrome::label
    // shows below.
    RequestPane none(exchange("/"), store_);
    QCOMPARE(none.chrome().labels().first(), QString("Headers"));
    userDefaults()->remove(RequestPane::tabKey);
  }

  void responseTabsAndCookies() {
    auto row = exchange("/");
    // A completed row with no response body offers Headers and Details only. A stored "Body"
    // therefore falls back to headers.
    QCOMPARE(responseTabNames(row), QStringList({"Headers", "Details"}));
    userDefaults()->setValue(ResponsePane::tabKey, "Body");
    QCOMPARE(ResponsePane::current(row), ResponseTab::headers);
    // Only the first name=value of each Set-Cookie is kept; Path and HttpOnly are dropped. An
    // empty header still yields one empty pair "=", and a leading ';' is skipped to reach "x=1".
    row.responseHeaders = {{"Set-Cookie", "session=abc; Path=/; HttpOnly"},
                           {"set-cookie", ""},
                           {"Set-Cookie", ";x=1"}};
    QCOMPARE(names(ResponsePane::setCookies(row)), QStringList({"session=abc", "=", "x=1"}));
    // With the websocket note and a response body, an unknown stored value such as "Cookies2"
    // resolves to the websocket tab, not to headers.
    row.note = "websocket";
    row.responseBody = BodyRef{"r", 0, std::nullopt, false, std::nullopt};
    userDefaults()->setValue(ResponsePane::tabKey, "Cookies2");
    QCOMPARE(ResponsePane::current(row), ResponseTab::websocket);
    // The header is found whatever its case. Its whole value comes back, with the comma list left
    // unsplit.
    row.responseHeaders.push_back({"SEC-WEBSOCKET-PROTOCOL", "graphql-ws, other"});
    QCOMPARE(ResponsePane::subprotocol(row), std::optional<std::string>("graphql-ws, other"));
    userDefaults()->remove(ResponsePane::tabKey);
  }

  void responseWaitsUntilAStatusArrivesExceptOnDetails() {
    auto active = exchange("/");
    active.statusCode.reset();
    active.state = Transaction::State::active;
    // An active row with no status yet shows the waiting text in place of the response tabs.
    ResponsePane waiting(active, store_, true);
    QVERIFY(waiting.showsWaiting());
    QCOMPARE(waiting.findChild<QLabel*>("waitingText")->text(),
             QString::fromUtf8("Waiting for the response\u2026"));

    // A failure whose detail starts with "blocked: " gets the blocked symbol. Its text names the
    // rule that follows the prefix, here "ads.*".
    auto blocked = active;
    blocked.state = Transaction::State::failed;
    blocked.stateDetail = "blocked: ads.*";
    ResponsePane refused(blocked, store_, true);
    QVERIFY(refused.findChild<QLabel*>("blockedSymbol"));
    QCOMPARE(refused.findChild<QLabel*>("waitingText")->text(),
             QString("Blocked by the Block List rule ads.*."));

    // A failure with no detail gets the failed symbol and a plain "No response.".
    auto failed = active;
    failed.state = Transaction::State::failed;
    ResponsePane noReason(failed, store_, true);
    QVERIFY(noReason.findChild<QLabel*>("failedSymbol"));
    QCOMPARE(noReason.findChild<QLabel*>("waitingText")->text(), QString("No response."));

    // A stored Details tab wins over waiting, so the details grid shows even before any status
    // arrives.
    userDefaults()->setValue(ResponsePane::tabKey, "Details");
    ResponsePane details(active, store_, true);
    QVERIFY(!details.showsWaiting());
    QVERIFY(details.findChild<DetailsGrid*>());
    userDefaults()->remove(ResponsePane::tabKey);
  }

  void pairTablesSortCopyAndKeepDuplicates() {
    // No pairs: the table shows the empty text it was given.
    PairTable empty({}, "No cookies");
    QVERIFY(empty.showsEmptyText());
    PairTable table({{"b", "2"}, {"a", "1"}, {"b", "0"}}, "No headers");
    // Both "b" rows are kept. Rows stay in input order until the view is sorted.
    QCOMPARE(table.rows().size(), size_t(3));
    QCOMPARE(table.rows()[0].name, QString("b"));  // input order before any sort
    // The menu depends on how many rows are selected. None gives Copy All only, one gives the
    // singular items, several give the plural ones.
    QCOMPARE(table.menuItems({}), QStringList({"Copy All"}));
    QCOMPARE(table.menuItems({1}), QStringList({"Copy Value", "Copy Line", "Copy All"}));
    QCOMPARE(table.menuItems({0, 1, 2}), QStringList({"Copy Values", "Copy Lines", "Copy All"}));
    // Copy Lines writes "name: value" for each selected row, joined by newlines in row order.
    QCOMPARE(table.textFor("Copy Lines", {0, 1}), QString("b: 2\na: 1"));
    table.view().sortByColumn(0, Qt::AscendingOrder);
    // Stable: the two "b" rows keep their input order.
    QCOMPARE(table.textFor("Copy All", {}), QString("a: 1\nb: 2\nb: 0"));
    // Sorting by value reorders rows 0, 1, 2 to values 0, 1, 2. Copies therefore follow the sorted
    // view, not the input order.
    table.view().sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(table.textFor("Copy Values", {0, 1, 2}), QString("0\n1\n2"));
    // After the value sort, row 1 is "a: 1", so Copy Value puts "1" on the clipboard.
    table.copy("Copy Value", {1});
    QCOMPARE(QApplication::clipboard()->text(), QString("1"));
  }

  void paneLabelsCarryCounts() {
    // A count is appended only when present and above zero: nullopt, 0 and -1 all leave the bare
    // name.
    QCOMPARE(PaneChrome::label("Headers", std::nullopt), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", 0), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", -1), QString("Headers"));
    QCOMPARE(PaneChrome::label("Headers", 12), QString("Headers 12"));
    PaneChrome narrow("Request");
    narrow.setTabs(
        {{"Headers", 3}, {"Query", 2}, {"Body", {}}, {"Cookies", 9}, {"GraphQL", {}}, {"Code", {}}},
        "Body");
    // At 140 px the six tabs cannot fit, so a popup replaces them and shows the selected tab,
    // "Body".
    narrow.resize(140, 300);
    narrow.show();
    QVERIFY(narrow.showsPopup());
    QCOMPARE(narrow.popup().currentText(), QString("Body"));
    // Widening to 1400 px after showing re-evaluates the layout, and the tabs come back without
    // the popup.
    narrow.resize(1400, 300);
    QVERIFY(!narrow.showsPopup());
  }

  void headerShowsStatusDurationAndTheRuleBanner() {
    struct Case {
      std::optional<std::string> note;
      std::optional<QString> banner;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"map-local",
         QString::fromUtf8(
             "Answered locally by a Map Local rule \u2014 the server was never asked.")},
        {"Map-Local", std::nullopt},
        {"map-remote:", QString("Sent to  by a Map Remote rule.")},
        {"map-remote:https://b.test", QString("Sent to https://b.test by a Map Remote rule.")},
        {"map-remote", QString("Redirected by a Map Remote rule.")},
        {"rewritten", QString("Edited by a Rewrite rule or script before it went on the wire.")},
        {"breakpoint-paused",
         QString::fromUtf8("Paused on a breakpoint \u2014 resume it in Breakpoints.")},
        {"breakpoint-resumed", QString("Paused on a breakpoint, then resumed.")},
        {"websocket", std::nullopt},
    };
    // Notes are matched exactly. "Map-Local" gets no banner, and "map-remote:" with nothing after
    // it still names an empty target, hence the double space. A bare "map-remote" gets the generic
    // wording.
    for (const auto& c : cases) {
      auto row = exchange("/");
      row.note = c.note;
      QCOMPARE(SummaryHeader::ruleBanner(row), c.banner);
    }
    // An empty reason phrase falls back to the standard phrase for the code; a given phrase is
    // used as written.
    QCOMPARE(SummaryHeader::statusText(404, std::string()), QString("404 Not Found"));
    QCOMPARE(SummaryHeader::statusText(200, std::string("Fine")), QString("200 Fine"));

    auto row = exchange("/a");
    // 0.9999 s shows as "999 ms". The value is cut down to whole milliseconds, not rounded up to
    // 1000 ms or shown in seconds.
    row.endedAt = row.startedAt + std::chrono::duration<double>(0.9999);
    row.responseBodySize = 2048;
    row.note = "rewritten";
    std::string copied;
    InspectorActions actions;
    actions.copyCurl = [&](const std::string& id) { copied = id; };
    SummaryHeader header(row, true, actions);
    QCOMPARE(header.findChild<QLabel*>("duration")->text(), QString("999 ms"));
    QCOMPARE(header.findChild<QLabel*>("protocol")->text(), QString("HTTP/1.1"));
    QVERIFY(header.banner());
    // The first menu item copies scheme, host and path as one URL. The second hands the row's id
    // to copyCurl.
    QCOMPARE(header.actionsMenu()->actions()[0]->text(), QString("Copy URL"));
    header.actionsMenu()->actions()[0]->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QString("https://api.example.test/a"));
    header.actionsMenu()->actions()[1]->trigger();
    QCOMPARE(copied, row.id);

    // A tunnelled row with no status gets no actions menu, method badge or protocol. Its address
    // is just the host, shown whole.
    auto tunnelled = exchange("/");
    tunnelled.state = Transaction::State::tunnelled;
    tunnelled.statusCode.reset();
    SummaryHeader plain(tunnelled, true, {});
    QVERIFY(!plain.actionsMenu());
    QVERIFY(!plain.findChild<QLabel*>("methodBadge"));
    QVERIFY(!plain.findChild<QLabel*>("protocol"));
    QCOMPARE(plain.address()->fullText(), QString("api.example.test"));
    QCOMPARE(plain.address()->shownText(), QString("api.example.test"));
  }

  void aNarrowHeaderShortensItsOutcomeWithAnEllipsis() {
    auto row = exchange("/chat");
    row.statusCode = 101;
    row.reasonPhrase = "Switching Protocols";
    row.clientApp = "Chromium Web Browser";
    row.endedAt = row.startedAt + std::chrono::milliseconds(6);
    row.responseBodySize = 2048;
    SummaryHeader header(row, true, {});
    auto* status = header.findChild<ElidedLabel*>("statusText");
    auto* app = header.findChild<ElidedLabel*>("clientAppName");
    auto* protocol = header.findChild<ElidedLabel*>("protocol");
    QVERIFY(status && app && protocol);
    // The size hint plus 40 px leaves room for every label to show whole.
    header.resize(header.sizeHint().width() + 40, header.sizeHint().height());
    header.show();
    QVERIFY(QTest::qWaitForWindowExposed(&header));
    // With room, every fact whole and no tooltip standing in for it.
    for (auto* label : {status, app, protocol}) {
      QVERIFY2(!label->isElided(), qPrintable(label->text()));
      QCOMPARE(label->text(), label->fullText());
      QVERIFY(label->toolTip().isEmpty());
    }
    // Narrow, as the inspector beside the list of a small window: shortened with "…", the whole
    // text on hover, and nothing drawn past its box or the header's edge.
    for (int width : {360, 320, 300}) {
      header.resize(width, header.height());
      // Gives the layout time to settle after the resize before anything is measured.
      QTest::qWait(50);
      QStringList cut;
      for (auto* label : {status, app}) {
        QString shown = label->text();
        int room = label->contentsRect().width();
        // The label's right edge in header coordinates, compared with the header's own width.
        int right = label->mapTo(&header, QPoint(label->width(), 0)).x();
        if (label->fontMetrics().horizontalAdvance(shown) > room || right > width - 14) {
          cut << QString("\"%1\" in %2 px, ending at %3").arg(shown).arg(room).arg(right);
        }
        if (!label->isElided()) continue;
        if (!shown.endsWith(QChar(0x2026)) ||
            !label->fullText().startsWith(shown.chopped(1).trimmed()) ||
            label->toolTip() != label->fullText()) {
          cut << QString("\"%1\" for \"%2\", tooltip \"%3\"")
                     .arg(shown, label->fullText(), label->toolTip());
        }
      }
      QVERIFY2(cut.isEmpty(), qPrintable(QString("at %1: ").arg(width) + cut.join("; ")));
      // At all three widths the long app name must be among the shortened labels.
      QVERIFY2(app->isElided(), qPrintable(app->text()));
    }
    QCOMPARE(app->toolTip(), QString("Chromium Web Browser"));
  }

  // Names, types, reasons and details come from the traffic: markup in them is shown as the
  // characters it is, never rendered.
  void capturedTextShowsLiterally_data() {
    QTest::addColumn<QString>("captured");
    // Each row is text that would change its look if rendered as rich text. The entity row must
    // keep "&lt;" exactly as typed, not decoded.
    QTest::newRow("bold") << "<b>bold</b>";
    QTest::newRow("image") << "<img src='file:///etc/hostname'>";
    QTest::newRow("link") << "<a href='https://evil.test/'>click</a>";
    QTest::newRow("entity") << "&lt;i&gt;not italic&amp;";
    QTest::newRow("unclosed") << "<h1>big";
  }

  void capturedTextShowsLiterally() {
    QFETCH(QString, captured);
    std::string raw = captured.toStdString();
    // Checks that a named label exists, is forced to plain text, and shows exactly the expected
    // string. A failed check returns from the lambda only; Qt Test still marks the row failed.
    auto literal = [](QWidget& holder, const char* name, const QString& expected) {
      auto* label = holder.findChild<QLabel*>(name);
      QVERIFY2(label, name);
      QVERIFY2(label->textFormat() == Qt::PlainText, name);
      QCOMPARE(label->text(), expected);
    };

    FormField field;
    field.name = raw;
    field.value = raw;
    field.filename = raw;
    field.contentType = raw;
    // byteCount is the UTF-8 length of the captured string.
    field.byteCount = static_cast<int64_t>(raw.size());
    FormFieldsTable fields({field});
    for (const char* name : {"fieldName", "fieldFilename", "fieldContentType", "fieldValue"}) {
      literal(fields, name, captured);
    }

    auto row = exchange("/");
    row.method = raw;
    row.reasonPhrase = raw;
    row.clientApp = raw;
    SummaryHeader header(row, true, {});
    literal(header, "methodBadge", captured);
    // The status label joins the code and the captured reason phrase.
    literal(header, "statusText", "200 " + captured);
    literal(header, "clientAppName", captured);

    auto failed = exchange("/");
    failed.statusCode.reset();
    failed.state = Transaction::State::failed;
    // The "origin unreachable: " prefix becomes "Couldn't reach <host>: ", followed by the rest of
    // the detail unchanged.
    failed.stateDetail = "origin unreachable: " + raw;
    ResponsePane response(failed, store_, true);
    literal(response, "waitingText", "Couldn't reach api.example.test: " + captured);

    WSFrameRow frame;
    frame.fromClient = false;
    frame.opcode = "text";
    // With the graphql-transport-ws subprotocol, the frame's JSON "type" field is shown
    // upper-cased in messageType.
    frame.payload = "{\"id\":\"1\",\"type\":\"" + raw + "\",\"payload\":{}}";
    frame.size = static_cast<int64_t>(frame.payload.size());
    WebSocketFramesView frames({frame}, std::string("graphql-transport-ws"));
    literal(frames, "messageType", captured.toUpper());

    AppScopeBar bar;
    AppScopeBar::Content content;
    content.appID = "/usr/bin/curl";
    content.name = raw;
    bar.setContent(content);
    literal(bar, "scopeName", captured);

    auto tunnel = exchange("/");
    tunnel.state = Transaction::State::tunnelled;
    tunnel.host = raw;
    tunnel.clientApp = raw;
    NothingReadableView hidden;
    NothingReadableView::Content hiddenContent;
    // A hidden tunnelled row shows its host, and a caption joining its app with the count " · 1
    // connection".
    hiddenContent.hiddenRows = {&tunnel};
    hidden.setContent(hiddenContent);
    literal(hidden, "hiddenHost", captured);
    literal(hidden, "hostCaption", captured + QString::fromUtf8(" \u00b7 1 connection"));
  }

  // Shortened in the middle to three lines at most, every line shown whole in the font's own line
  // heights, which differ from family to family.
  void longAddressesAreShortenedInTheMiddle_data() { addCodeFontRows(); }
  void longAddressesAreShortenedInTheMiddle() {
    // Returns early, checking nothing, when drawsCodeInRowFamily is false for this font row.
    if (!drawsCodeInRowFamily()) return;
    QFont font = Fonts::monoSmall();
    QString url = "https://api.example.test/v1/items?token=" + QString(300, 'x') + "&page=end";
    // Widths in characters of the monospaced font.
    int character = QFontMetrics(font).horizontalAdvance('x');
    struct Case {
      QString text;
      int width;
      bool elided;
    } cases[] = {
        {"https://api.example.test/a", 40 * character, false},
        {url, 400 * character, false},  // one line
        {url, 200 * character, false},  // the start, then the token wrapped over two lines
        {url, 40 * character, true},
        {url, 15 * character, true},
    };
    QWidget window;
    // The window is wide enough for the widest case, 400 characters.
    window.resize(410 * character, 200);
    window.show();
    for (const auto& c : cases) {
      // Allows at most three lines before shortening in the middle.
      auto* text = new MiddleElidedText(c.text, 3, font, &window);
      text->show();
      text->resize(c.width, 20);
      QString label = c.text.left(30) + " at " + QString::number(c.width);
      QVERIFY2(text->isElided() == c.elided,
               qPrintable(label + ": " + QString::number(text->viewport()->width())));
      QString shown = text->shownText();
      int width = text->viewport()->width();
      // The shown text, measured at the viewport's width, must fit in three lines.
      QVERIFY2(MiddleElidedText::lineCount(shown, font, width, 3) <= 3, qPrintable(label));
      QTextCursor end(text->document());
      end.movePosition(QTextCursor::End);
      // No vertical scrolling, and the last line's bottom stays inside the viewport, so every line
      // is drawn whole.
      QVERIFY2(text->verticalScrollBar()->maximum() == 0 &&
                   text->cursorRect(end).bottom() <= text->viewport()->height(),
               qPrintable(QString("%1: last line ends at %2 px in a %3 px view")
                              .arg(label)
                              .arg(text->cursorRect(end).bottom())
                              .arg(text->viewport()->height())));
      // The tooltip holds the full text whether or not it was shortened.
      QCOMPARE(text->toolTip(), c.text);
      if (!c.elided) {
        QCOMPARE(shown, c.text);
      } else {
        QCOMPARE(text->shownLines(), 3);
        // Text before the ellipsis must start the full text, and text after it must end it.
        qsizetype mark = shown.indexOf(QChar(0x2026));
        QVERIFY2(mark > 0, qPrintable(shown));
        QVERIFY(c.text.startsWith(shown.left(mark)));
        QVERIFY(c.text.endsWith(shown.mid(mark + 1)));
        // As much as fits: start and end differ by one character at most.
        QVERIFY(std::abs(mark - (shown.size() - mark - 1)) <= 1);
        // A selection across the mark copies what it stands for; one before it, only itself.
        QTextCursor cursor = text->textCursor();
        // Selects two characters before the ellipsis, the ellipsis, and two after. Copying expands
        // the ellipsis into what it hides. With a 340-character text and a tail of 20, this copies
        // full indices 18 up to 322.
        cursor.setPosition(mark - 2);
        cursor.setPosition(mark + 3, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
        text->copy();
        qsizetype tail = shown.size() - mark - 1;
        QCOMPARE(QApplication::clipboard()->text(),
                 c.text.mid(mark - 2, (c.text.size() - tail + 2) - (mark - 2)));
        // A selection that stops just before the mark copies only the shown head.
        cursor.setPosition(0);
        cursor.setPosition(mark, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
        text->copy();
        QCOMPARE(QApplication::clipboard()->text(), shown.left(mark));
      }
      // Deleted before the next case, so each case measures a single widget.
      delete text;
    }
  }

  void detailsListTheFactsInOrder() {
    auto row = exchange("/");
    row.clientApp = "curl";
    row.firstByteAt = row.startedAt + std::chrono::duration<double>(0.25);
    row.endedAt = row.startedAt + std::chrono::duration<double>(1.5);
    row.requestBodySize = 0;
    row.responseBodySize = 2048;
    QStringList labels;
    // Started's value is blanked, so only its place in the order is checked.
    for (const auto& [label, value] : DetailsGrid::fields(row))
      labels << label + "=" + (label == "Started" ? "" : value);
    // 0.25 s gives "250 ms", and 1.5 s gives "1.50 s" with two decimals. A zero request body shows
    // a dash, and 2048 bytes show as "2 KB".
    QCOMPARE(labels, QStringList({"App=curl", "Host=api.example.test", "Protocol=HTTP/1.1",
                                  "Scheme=https", "Client=127.0.0.1:50000",
                                  "Started=", "Time to first byte=250 ms", "Total time=1.50 s",
                                  QString::fromUtf8("Request body=\u2014"), "Response body=2 KB"}));
    // For a tunnelled row, Started comes last in the list.
    row.state = Transaction::State::tunnelled;
    row.httpVersion = "2";
    auto fields = DetailsGrid::fields(row);
    QCOMPARE(fields.back().first, QString("Started"));
  }

  void connectionNoticeExplainsAndOffersTheFix() {
    auto row = exchange("/");
    row.state = Transaction::State::tunnelled;
    row.statusCode.reset();
    row.stateDetail = "ssl-not-proxied";
    row.clientAppID = "/usr/local/bin/tool";
    std::vector<std::string> calls;
    InspectorActions actions;
    actions.decrypt = [&](const std::string& host) { calls.push_back("decrypt " + host); };
    actions.decryptApp = [&](const Transaction&) { calls.push_back("decryptApp"); };
    actions.trustCertificate = [&] { calls.push_back("trust"); };
    actions.retryPinned = [&](const std::string& host) { calls.push_back("retry " + host); };
    actions.stopDecrypting = [&](const std::string& host) { calls.push_back("stop " + host); };

    // "ssl-not-proxied" with an app id gives notDecrypted and offers both decrypting the app and
    // decrypting only the host. The host button hands "api.example.test" to decrypt.
    ConnectionNotice both(row, true, false, actions);
    QCOMPARE(both.cause(), ConnectionNotice::Cause::notDecrypted);
    QVERIFY(both.button("Decrypt The app"));
    both.button("Only decrypt this host")->click();
    QCOMPARE(calls.back(), std::string("decrypt api.example.test"));
    QVERIFY(!both.footnote());

    row.clientAppID.reset();
    // With no app id and the second flag false, there are two buttons led by Trust Certificate…,
    // plus a footnote.
    ConnectionNotice untrusted(row, false, false, actions);
    QCOMPARE(untrusted.buttons().size(), size_t(2));
    QCOMPARE(untrusted.buttons()[0]->text(), QString::fromUtf8("Trust Certificate\u2026"));
    QVERIFY(untrusted.footnote());

    row.stateDetail.reset();
    // Without a state detail the cause is notHTTP, and no button is offered.
    ConnectionNotice other(row, true, false, actions);
    QCOMPARE(other.cause(), ConnectionNotice::Cause::notHTTP);
    QVERIFY(other.buttons().empty());

    // A detail starting with "pinned" tints the notice orange. The title names the app and the
    // host.
    row.stateDetail = "pinned \u2014 app rejected our certificate";
    row.clientApp = "Slack";
    ConnectionNotice pinned(row, true, true, actions);
    QCOMPARE(pinned.tint(), SystemColors::orange());
    QCOMPARE(ConnectionNotice::title(row, true),
             QString("Slack pins its certificate for api.example.test"));
    auto* retry = pinned.button("Try Again");
    // Once clicked, Try Again relabels itself and is disabled, so it cannot be pressed twice.
    retry->click();
    QCOMPARE(retry->text(), QString("Will Retry on Next Connection"));
    QVERIFY(!retry->isEnabled());
    QVERIFY(pinned.button("Stop Decrypting api.example.test"));
    // With the third flag false, the Stop Decrypting button is not offered.
    ConnectionNotice notListed(row, true, false, actions);
    QVERIFY(!notListed.button("Stop Decrypting api.example.test"));
    // With the second flag false, rootNotTrusted takes over from the pinned cause, leaving a
    // single button.
    ConnectionNotice red(row, false, true, actions);
    QCOMPARE(red.cause(), ConnectionNotice::Cause::rootNotTrusted);
    QCOMPARE(red.buttons().size(), size_t(1));

    row.clientApp = "curl";
    row.clientAppID = "/usr/bin/curl";
    // For curl, the same pinned detail gets a shorter title and instructions that mention
    // --cacert.
    ConnectionNotice ownStore(row, true, false, actions);
    QVERIFY(ownStore.instructions());
    QVERIFY(ownStore.instructions()->text().contains("--cacert"));
    QCOMPARE(ConnectionNotice::title(row, true), QString("curl refused the certificate"));
  }

  void inspectorPlacesPanesByPlacementAndRebuildsOnlyOnChange() {
    InspectorView view(store_, {});
    // With no transaction the placeholder shows. Its symbol follows the placement: the default
    // gives 2x1, bottom gives 1x2.
    view.update({});
    QVERIFY(view.showsPlaceholder());
    QCOMPARE(view.placeholderSymbol().property("symbol").toString(),
             QString("rectangle.split.2x1"));
    view.update(state(std::nullopt, InspectorPlacement::bottom));
    QCOMPARE(view.placeholderSymbol().property("symbol").toString(),
             QString("rectangle.split.1x2"));

    auto row = exchange("/");
    // Right placement stacks the panes vertically; bottom placement lays them side by side.
    view.update(state(row, InspectorPlacement::right));
    QVERIFY(view.panes());
    QCOMPARE(view.panes()->orientation(), Qt::Vertical);
    // Applying an identical state again must not raise the build count.
    int builds = view.builds();
    view.update(state(row, InspectorPlacement::right));
    QCOMPARE(view.builds(), builds);
    view.update(state(row, InspectorPlacement::bottom));
    QCOMPARE(view.panes()->orientation(), Qt::Horizontal);

    auto tunnelled = row;
    tunnelled.state = Transaction::State::tunnelled;
    tunnelled.host = "API.Example.Test";
    tunnelled.stateDetail = "pinned";
    // A tunnelled row swaps the panes for a notice. The listed lower-case host matches
    // "API.Example.Test" regardless of case, and the button keeps the row's own spelling.
    view.update(state(tunnelled, InspectorPlacement::right, {"api.example.test"}));
    QVERIFY(!view.panes());
    QVERIFY(view.notice());
    QVERIFY(view.notice()->button("Stop Decrypting API.Example.Test"));
  }
};

// Supplies main for this class. The .moc include after it is needed because the Q_OBJECT class is
// declared in this .cpp file.
WIRELARK_APP_TEST_MAIN(InspectorPanesTest)
#include "inspector_panes_test.moc"
