// The inspector on real exchanges: traffic from curl and Python through the engine to a local
// origin, read back from the capture store and shown offscreen.
#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/code_fonts.h"
#include "app/fixtures/local_origin.h"
#include "app/inspector/body_pane.h"
#include "app/inspector/body_viewer.h"
#include "app/inspector/connection_notice.h"
#include "app/inspector/graphql_tab.h"
#include "app/inspector/inspector_view.h"
#include "app/inspector/request_pane.h"
#include "app/inspector/response_pane.h"
#include "app/inspector/summary_header.h"
#include "app/inspector/websocket_frames_view.h"
#include "app/kit/code_block.h"
#include "app/kit/form_fields_table.h"
#include "app/kit/json_tree_view.h"
#include "app/kit/middle_elided_text.h"
#include "app/kit/pane_chrome.h"
#include "app/kit/theme.h"
#include "app/screens/own_trust_store_client.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_groups.h"
#include "app/traffic/traffic_table.h"
#include "app/traffic/transaction_presentation.h"
#include "shared/documents/breakpoint_store.h"
#include "support/build_paths.h"
#include "support/tool_process.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Drives the inspector end to end. A Python child origin serves plain HTTP, a WebSocket echo and
// GraphQL over WebSocket. curl and Python clients send traffic through the running capture
// engine's proxy. Each test waits for the matching row in the window's capture store, then hands
// it to an offscreen InspectorView or selects it in the main window. The app, origins,
// certificates and view are launched once and shared, so tests run in declaration order and some
// lean on earlier ones: the TLS origin made for the decrypt notice is reused by the two TLS tests
// after it. Helpers poll with waitFor rather than sleeping, and shoot saves PNG grabs for the eye.
const std::string python = "/usr/bin/python3";

QString script(const char* name) {
  // Fixture scripts live in the source tree beside this test, not in the build tree, so the path
  // starts from the source directory.
  return QString(wirelark::testing::sourceDirectory()) + "/tests/app/fixtures/" + name;
}

// The inspector origin in a child process, with its three ports.
class InspectorOrigin {
 public:
  // Separate channels keep the child's stderr out of the stdout lines parsed below. The origin
  // announces each port on its own line, and the wait ends only once all three are non-zero. If
  // the start fails, some ports stay at zero, which initTestCase checks.
  InspectorOrigin() {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QString::fromStdString(python), {script("inspector_origin.py")});
    waitFor([&] {
      while (process_.canReadLine()) {
        QString line = QString::fromUtf8(process_.readLine()).trimmed();
        // The prefix and its space are skipped by position: "PORT 8123".mid(5) leaves "8123".
        // toInt gives 0 for a malformed rest, which keeps the wait going.
        if (line.startsWith("PORT ")) http = line.mid(5).toInt();
        if (line.startsWith("WS ")) echo = line.mid(3).toInt();
        if (line.startsWith("GQLWS ")) graphqlWS = line.mid(6).toInt();
      }
      return http && echo && graphqlWS;
    });
  }
  // Kills the child rather than asking it to stop, then reaps it for up to five seconds so no
  // origin outlives the run.
  ~InspectorOrigin() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  // Always the loopback HTTP port. The path is appended as given, so it must begin with "/" and
  // carry any query string itself.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http) + path;
  }
  // Lets the held answer to /slow go.
  void releaseSlow() {
    // One newline-terminated command on the child's stdin. Waiting for the bytes to be written
    // means the command has left this process before the caller starts polling for the finished
    // row.
    process_.write("release\n");
    process_.waitForBytesWritten(5000);
  }

  // Each port stays zero until the child announces it.
  int http = 0;
  int echo = 0;
  int graphqlWS = 0;

 private:
  QProcess process_;
};

// Panes build their contents after turns of the event loop, so this polls until a child of the
// type (and of the object name, when one is given) exists. If waitFor gives up it returns nullptr,
// so callers still check the result.
template <typename Widget>
Widget* waitForChild(QWidget& parent, const char* name = nullptr) {
  Widget* found = nullptr;
  waitFor([&] {
    found = name ? parent.findChild<Widget*>(name) : parent.findChild<Widget*>();
    return found != nullptr;
  });
  return found;
}

// The environment variable overrides the build-tree default. The inspector subfolder is made on
// every call, and mkpath succeeds quietly when it already exists.
QString shotsFolder() {
  QString base = qEnvironmentVariable(
      "WIRELARK_SCREENSHOTS_DIR", QString(wirelark::testing::binaryDirectory()) + "/screenshots");
  QString folder = base + "/inspector";
  QDir().mkpath(folder);
  return folder;
}

// One request body and what the GraphQL tab should show for it: the expected operation name, and
// whether a variables card and a batch pill appear.
struct GraphQLCase {
  const char* name;
  QString body;
  QString operation;
  bool variables;
  bool batch;
};

// The persisted case carries no query text, only an operationName and a persistedQuery extension.
// The batch case holds three operations and expects the first one's name, A.
std::vector<GraphQLCase> graphQLCases() {
  return {
      {"query",
       R"({"query":"query GetUser($id: ID!) { user(id: $id) { name } }","variables":{"id":"7"}})",
       "GetUser", true, false},
      {"persisted",
       R"({"operationName":"Feed","extensions":{"persistedQuery":{"version":1,"sha256Hash":"abc"}}})",
       "Feed", false, false},
      {"batch",
       R"([{"query":"query A { a }"},{"query":"query B { b }"},{"query":"mutation C { c }"}])", "A",
       false, true},
  };
}

// Saves the widget as name plus .png in the screenshots folder, replacing a picture of the same
// name from an earlier run.
void shoot(QWidget& widget, const QString& name) {
  // Posted layout requests settle over a few turns of the event loop; only the picture waits.
  for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
  widget.grab().save(shotsFolder() + "/" + name + ".png");
}

}  // namespace

// One launched app serves every test. Its fields are filled in initTestCase and released in
// cleanupTestCase.
class InspectorTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<InspectorOrigin> origin_;
  // Made by the decrypt-notice test and reused by the certificate and domain tests declared after
  // it, so those depend on that order.
  std::unique_ptr<LocalOrigin> tlsOrigin_;
  // The test CA and origin certificate. The CA file is also what SSL_CERT_FILE names for the
  // engine and for curl.
  TestCertificates certificates_;
  // An offscreen inspector, separate from the main window's own, fed transactions directly through
  // show.
  std::unique_ptr<InspectorView> view_;
  // Hosts passed to the decrypt action, in call order, by the callback set in initTestCase.
  std::vector<std::string> decrypted_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }
  // Read fresh on each call, so every curl aims at the proxy's current port.
  uint16_t proxyPort() { return controller().state().port; }

  // Prepends silent mode with errors shown, a thirty-second cap and the proxy, so every call goes
  // through the engine. Returns curl's exit status, where 0 is success; the optional output
  // receives what the tool printed.
  int curl(QStringList arguments, std::string* output = nullptr) {
    arguments = QStringList{"-sS", "--max-time", "30", "-x",
                            QString("http://127.0.0.1:%1").arg(proxyPort())} +
                arguments;
    return runTool("curl", arguments, output);
  }

  // The newest captured exchange whose path starts with `path`, once it has ended.
  Transaction captured(const std::string& path, bool ended = true) {
    Transaction found;
    bool ok = waitFor([&] {
      const auto& rows = window().store().transactions();
      // Scans newest first, so a repeated prefix gets the latest exchange. starts_with is a prefix
      // test, so "/json.gz" would also match "/json.gz?window=1"; the newest row wins. With ended
      // false, an active row matches too. On a time-out the returned Transaction is
      // default-constructed.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (row->path.starts_with(path) && (!ended || row->endedAt)) {
          found = *row;
          return true;
        }
      }
      return false;
    });
    if (!ok) qWarning() << "no exchange for" << path.c_str();
    return found;
  }

  // The first captured exchange that `accept` takes; on a time-out, what was captured is logged.
  Transaction capturedWhere(const std::function<bool(const Transaction&)>& accept) {
    Transaction found;
    bool ok = waitFor([&] {
      // Oldest first, unlike captured: the first row accept takes is returned.
      for (const auto& row : window().store().transactions()) {
        if (accept(row)) {
          found = row;
          return true;
        }
      }
      return false;
    });
    // Each row's host, path, state, state detail and note go to the log, with "-" for a missing
    // detail or note, to show what was captured instead.
    if (!ok) {
      for (const auto& row : window().store().transactions()) {
        qWarning() << row.host.c_str() << row.path.c_str()
                   << Transaction::rawValue(row.state).data()
                   << row.stateDetail.value_or("-").c_str() << row.note.value_or("-").c_str();
      }
    }
    return found;
  }

  // Replaces the offscreen view's whole state. By default the root is trusted and the inspector
  // sits on the right.
  void show(const Transaction& transaction, bool rootTrusted = true,
            InspectorPlacement placement = InspectorPlacement::right) {
    InspectorView::State state;
    state.transaction = transaction;
    state.placement = placement;
    state.rootTrusted = rootTrusted;
    view_->update(state);
  }

  // Null when the view has no response pane, or its body pane has no viewer. Otherwise waits until
  // the viewer reports ready, so its mode and content widget are settled before a test reads them.
  BodyViewer* responseViewer() {
    auto* pane = view_->responsePane();
    auto* body = pane ? waitForChild<BodyPane>(*pane) : nullptr;
    if (!body || !body->viewer()) return nullptr;
    waitFor([&] { return body->viewer()->isReady(); });
    return body->viewer();
  }

  // Changes the app's rules document, then has the engine reread it. A test that edited the
  // document without the reload would still run under the old rules.
  void updateRules(const std::function<void(CaptureRules&)>& change) {
    app_->rules().update(change);
    controller().engine().reloadRules();
  }

 private slots:
  // Order matters here. SSL_CERT_FILE is set before capture starts, the origin starts once the
  // proxy is running, and both tab keys are removed so each pane opens on its default tab.
  void initTestCase() {
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    certificates_ = makeTestCertificates(AppTestEnvironment::root() / "certs");
    // The engine verifies origins against the default trust store, which this points at the
    // test CA before the engine starts (curl, a child, reads it too: it still does not know our
    // root).
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates_.caCertificate.string()));
    QVERIFY(startCapture(controller()));
    // Blocks until the child has announced all three ports.
    origin_ = std::make_unique<InspectorOrigin>();
    QVERIFY(origin_->http && origin_->echo && origin_->graphqlWS);
    // Only the decrypt action is supplied; it records the host it is given.
    InspectorActions actions;
    actions.decrypt = [this](const std::string& host) { decrypted_.push_back(host); };
    applyDarkAppearance(*qApp);
    view_ = std::make_unique<InspectorView>(window().store(), actions);
    // 620 by 820 is the size the GraphQL test returns the view to after widening it.
    view_->resize(620, 820);
    view_->show();
    userDefaults()->remove(RequestPane::tabKey);
    userDefaults()->remove(ResponsePane::tabKey);
  }

  void theMainWindowShowsTheSelectionBesideOrBelowTheList() {
    QCOMPARE(curl({QString::fromStdString(origin_->url("/json.gz?window=1")), "-o", "/dev/null"}),
             0);
    auto row = captured("/json.gz?window=1");
    RootSplitView::setPlacement(InspectorPlacement::right);
    window().placementChanged();
    window().resize(1380, 860);
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    window().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window()));
    auto& table = window().trafficArea().table();
    // The list shows the row only after its next reload, which a busy machine can delay a lot.
    QVERIFY(waitFor(
        [&] {
          table.selectIDs({row.id});
          return table.selectedIDs() == std::set<std::string>{row.id};
        },
        120000));
    auto& inspector = window().inspector();
    QVERIFY(waitFor([&] {
      return inspector.state().transaction && inspector.state().transaction->id == row.id;
    }));
    // Right placement: the panes split top to bottom.
    QCOMPARE(inspector.panes()->orientation(), Qt::Vertical);
    QVERIFY(inspector.responsePane());
    QVERIFY(waitFor([&] {
      auto* body = inspector.responsePane()->findChild<BodyPane*>();
      return body && body->viewer() && body->viewer()->isReady();
    }));
    shoot(window(), "placement-right");

    // The first press flips the stored placement to bottom. The panes are rebuilt, so their new
    // orientation is polled rather than read at once.
    QTest::keyClick(&window(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(RootSplitView::placement(), InspectorPlacement::bottom);
    QVERIFY(waitFor(
        [&] { return inspector.panes() && inspector.panes()->orientation() == Qt::Horizontal; }));
    QCOMPARE(table.selectedIDs(), std::set<std::string>{row.id});
    QCOMPARE(inspector.state().transaction->id, row.id);
    QVERIFY(waitFor([&] {
      auto* body = inspector.responsePane()->findChild<BodyPane*>();
      return body && body->viewer() && body->viewer()->isReady();
    }));
    shoot(window(), "placement-bottom");

    QTest::keyClick(&window(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(waitFor(
        [&] { return inspector.panes() && inspector.panes()->orientation() == Qt::Vertical; }));
    QCOMPARE(table.selectedIDs(), std::set<std::string>{row.id});

    // Two rows selected: the placeholder.
    QCOMPARE(curl({QString::fromStdString(origin_->url("/page.html?window=2")), "-o", "/dev/null"}),
             0);
    auto other = captured("/page.html?window=2");
    // The selection is retried inside the wait in case the second row has not reached the table
    // yet.
    QVERIFY(waitFor([&] {
      table.selectIDs({row.id, other.id});
      return table.selectedIDs().size() == 2;
    }));
    QVERIFY(waitFor([&] { return inspector.showsPlaceholder(); }));
    table.selectIDs({other.id});
    QVERIFY(waitFor([&] { return !inspector.showsPlaceholder(); }));
    // The inspector's actions reach the window as the table's commands.
    QSignalSpy commands(&window().trafficArea(), &TrafficArea::actionRequested);
    // Entry 1 of the header's menu must reach the traffic area as exactly one actionRequested
    // signal: a copyCurl action carrying the shown row's id.
    inspector.header()->actionsMenu()->actions()[1]->trigger();
    QCOMPARE(commands.count(), 1);
    auto action = commands.first().first().value<TrafficAction>();
    QCOMPARE(action.kind, TrafficAction::Kind::copyCurl);
    QCOMPARE(action.id, other.id);
  }

  // Each row added here runs the test below once, one row per code font.
  void aLongAddressIsShortenedInTheMiddleAtTheWindowsWidth_data() { addCodeFontRows(); }
  void aLongAddressIsShortenedInTheMiddleAtTheWindowsWidth() {
    // An early return counts as a pass for that row.
    if (!drawsCodeInRowFamily()) return;
    std::string path = "/json.gz?token=";
    // 600 letters cycling a to z: 23 full alphabets and 2 more letters. The middle is sure to be
    // cut, while the shown start still reads "token=abc".
    for (int i = 0; i < 600; ++i) path += static_cast<char>('a' + i % 26);
    path += "&page=the-end";
    QCOMPARE(curl({QString::fromStdString(origin_->url(path)), "-o", "/dev/null"}), 0);
    auto row = captured("/json.gz?token=");
    QString url = QString::fromStdString(row.url());
    QVERIFY(url.endsWith("&page=the-end"));
    auto& table = window().trafficArea().table();
    auto& inspector = window().inspector();
    // Slot 0 holds the text shown in the right placement, slot 1 the text shown in the bottom
    // placement.
    QString shownAt[2];
    for (auto placement : {InspectorPlacement::right, InspectorPlacement::bottom}) {
      RootSplitView::setPlacement(placement);
      window().placementChanged();
      QVERIFY(waitFor([&] {
        table.selectIDs({row.id});
        const auto& shown = inspector.state().transaction;
        return shown && shown->id == row.id && inspector.header();
      }));
      auto* address = inspector.header()->address();
      // Laid out at the inspector's width (a new widget starts 100 points wide).
      QVERIFY(waitFor(
          [&] { return address->isVisible() && address->width() >= 250 && address->isElided(); }));
      // The header makes room for it: the status row stays below the address.
      auto* status = inspector.header()->findChild<QWidget*>("status");
      QVERIFY(status);
      QVERIFY(waitFor([&] {
        // Compared in header coordinates. geometry().bottom() is the address's last pixel row, so
        // the status row may not start above it.
        return status->mapTo(inspector.header(), QPoint(0, 0)).y() >= address->geometry().bottom();
      }));
      // Three full lines: the start and the end of the address with "…" between them.
      QCOMPARE(address->shownLines(), 3);
      QString shown = address->shownText();
      QVERIFY2(shown.startsWith(QString::fromStdString(origin_->url("/json.gz?token=abc"))),
               qPrintable(shown));
      QVERIFY2(shown.endsWith("&page=the-end"), qPrintable(shown));
      QVERIFY(shown.contains(QChar(0x2026)));
      // Recomputes, with the address's own font and viewport width and a cap of three, that the
      // shown text fills exactly three lines.
      QCOMPARE(MiddleElidedText::lineCount(shown, address->font(), address->viewport()->width(), 3),
               3);
      // As tall as its three lines as laid out, the last one whole, and no taller.
      const auto& lines = *address->document()->documentLayout();
      double laidOut = lines.blockBoundingRect(address->document()->firstBlock()).height();
      // A cursor at the document's end locates the bottom of the last line for the check below.
      QTextCursor end(address->document());
      end.movePosition(QTextCursor::End);
      // No scroll range, the last line inside the viewport, and a height at most 4 px over the
      // laid-out block. The message gives the three measures on failure.
      QVERIFY2(address->verticalScrollBar()->maximum() == 0 &&
                   address->cursorRect(end).bottom() <= address->viewport()->height() &&
                   address->height() <= laidOut + 4,
               qPrintable(QString("lines %1 px, last line ends at %2 px in a %3 px view")
                              .arg(laidOut)
                              .arg(address->cursorRect(end).bottom())
                              .arg(address->viewport()->height())));
      // The whole address in the tooltip, in a copied selection and from the menu.
      QCOMPARE(address->toolTip(), url);
      address->selectAll();
      address->copy();
      QCOMPARE(QApplication::clipboard()->text(), url);
      // Menu entry 0 copies the full URL, the same text a whole selection gave.
      inspector.header()->actionsMenu()->actions()[0]->trigger();
      QCOMPARE(QApplication::clipboard()->text(), url);
      shownAt[placement == InspectorPlacement::right ? 0 : 1] = shown;
      if (placement == InspectorPlacement::right) {
        // The selection is cleared before the picture so the address is drawn unhighlighted.
        QTextCursor cursor = address->textCursor();
        cursor.clearSelection();
        address->setTextCursor(cursor);
        QVERIFY(waitFor([&] {
          auto* body = inspector.responsePane()->findChild<BodyPane*>();
          return body && body->viewer() && body->viewer()->isReady();
        }));
        shoot(window(), "long-address");
      }
    }
    // Below the list the inspector is wider, so more of the address shows.
    QVERIFY(shownAt[1].size() > shownAt[0].size());
    // Leaves the window in the right placement once both have been checked.
    RootSplitView::setPlacement(InspectorPlacement::right);
    window().placementChanged();
  }

  // QtTest calls this once after every other slot, whatever its place in the class. The offscreen
  // view is destroyed before capture stops.
  void cleanupTestCase() {
    view_.reset();
    QVERIFY(stopAndWait(controller()));
  }

  // The gzip body is decoded before display. Four modes, in order, and Pretty first, which builds
  // no tree. Tree must make exactly as many nodes as it shows. Raw and Hex show the same decoded
  // bytes, Hex with an offset column.
  void aGzipJSONResponseShowsPrettyTreeRawAndHex() {
    QCOMPARE(curl({QString::fromStdString(origin_->url("/json.gz")), "-o", "/dev/null"}), 0);
    auto row = captured("/json.gz");
    QVERIFY(row.responseBody);
    QCOMPARE(row.responseBody->contentEncoding, std::optional<std::string>("gzip"));
    show(row);
    auto* viewer = responseViewer();
    QVERIFY(viewer);
    QCOMPARE(viewer->modeSelector().count(), 4);
    QStringList titles;
    for (int i = 0; i < 4; ++i) titles << viewer->modeSelector().tabText(i);
    QCOMPARE(titles, QStringList({"Pretty", "Tree", "Raw", "Hex"}));
    auto* pretty = qobject_cast<CodeBlock*>(viewer->contentWidget());
    QVERIFY(pretty);
    // Pretty reindents with two spaces and " : " between key and value, unlike Raw's compact ": "
    // form checked below.
    QVERIFY(pretty->text().startsWith("{\n  \"items\" : [\n    0,\n    1,"));
    QVERIFY(pretty->text().contains("\"name\" : \"big/list\""));
    shoot(*view_, "json-pretty");

    // Pretty builds no tree at all.
    QVERIFY(!viewer->findChild<JSONTreeView*>());
    viewer->setMode(BodyViewer::Mode::tree);
    QVERIFY(waitFor([&] { return viewer->isReady(); }));
    auto* tree = qobject_cast<JSONTreeView*>(viewer->contentWidget());
    QVERIFY(tree);
    // index(0, 0) is the top node. It has three children, the first shown as "items [10000]".
    auto* model = tree->jsonModel();
    QModelIndex root = model->index(0, 0);
    QCOMPARE(model->rowCount(root), 3);
    QModelIndex items = model->index(0, 0, root);
    QCOMPARE(items.data().toString(), QString("items [10000]"));
    // The tree opens to its last level: the ten thousand elements are made as their array opens.
    QVERIFY(waitFor([&] { return !tree->isOpening(); }));
    QVERIFY(tree->isExpanded(items));
    QCOMPARE(model->rowCount(items), 10000);
    QCOMPARE(model->index(9999, 0, items).data().toString(), QString("9999: 9999"));
    // 1 + 3 + 10000 = 10004: the top node, its three children and the array's elements. Any other
    // node built would break the count.
    QCOMPARE(model->nodesMade(), size_t(1 + 3 + 10000));
    shoot(*view_, "json-tree");

    viewer->setMode(BodyViewer::Mode::raw);
    QVERIFY(waitFor([&] { return viewer->isReady(); }));
    QVERIFY(
        qobject_cast<CodeBlock*>(viewer->contentWidget())->text().startsWith("{\"items\": [0, 1"));
    viewer->setMode(BodyViewer::Mode::hex);
    QVERIFY(waitFor([&] { return viewer->isReady(); }));
    // The Hex view's text starts with the offset column at zero, then the first four bytes.
    QVERIFY(qobject_cast<CodeBlock*>(viewer->contentWidget())
                ->text()
                .startsWith("00000000  7b 22 69 74"));
    shoot(*view_, "hex");
  }

  // The request pane's stored tab is set to Body so it opens there; the key is removed at the end.
  void formsShowTheirFields() {
    userDefaults()->setValue(RequestPane::tabKey, "Body");
    // An empty "note" still counts as a field, so the table shows two: name and note.
    QCOMPARE(curl({QString::fromStdString(origin_->url("/form")), "-d", "name=Ada&note=", "-o",
                   "/dev/null"}),
             0);
    show(captured("/form"));
    auto* body = waitForChild<BodyPane>(*view_->requestPane());
    QVERIFY(body && body->viewer());
    QVERIFY(waitFor([&] { return body->viewer()->isReady(); }));
    QCOMPARE(body->viewer()->resolvedMode(), std::optional(BodyViewer::Mode::fields));
    auto* fields = body->viewer()->contentWidget()->findChild<FormFieldsTable*>();
    QVERIFY(fields);
    QCOMPARE(fields->findChildren<QWidget*>("formField").size(), 2);

    // A real file is written under the test root so curl's "@" form uploads it. The table then
    // shows its base name alone.
    QString upload = QString::fromStdString((AppTestEnvironment::root() / "upload.txt").string());
    QFile file(upload);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("file contents\n");
    file.close();
    QCOMPARE(curl({QString::fromStdString(origin_->url("/upload")), "-F", "title=report", "-F",
                   "attachment=@" + upload, "-o", "/dev/null"}),
             0);
    show(captured("/upload"));
    body = waitForChild<BodyPane>(*view_->requestPane());
    QVERIFY(waitFor([&] { return body->viewer()->isReady(); }));
    fields = body->viewer()->contentWidget()->findChild<FormFieldsTable*>();
    QVERIFY(fields);
    auto names = fields->findChildren<QLabel*>("fieldFilename");
    QCOMPARE(names.size(), 1);
    QCOMPARE(names[0]->text(), QString("upload.txt"));
    userDefaults()->remove(RequestPane::tabKey);
  }

  void imagesHtmlAndHostileJSON() {
    QCOMPARE(curl({QString::fromStdString(origin_->url("/image.png")), "-o", "/dev/null"}), 0);
    show(captured("/image.png"));
    auto* viewer = responseViewer();
    QVERIFY(viewer);
    auto* size = waitForChild<QLabel>(*viewer, "imageSize");
    QVERIFY(size);
    // Shown as width x height: 37 by 21 pixels for the origin's PNG.
    QCOMPARE(size->text(), QString("37 x 21"));

    QCOMPARE(curl({QString::fromStdString(origin_->url("/page.html")), "-o", "/dev/null"}), 0);
    show(captured("/page.html"));
    viewer = responseViewer();
    auto* markup = qobject_cast<CodeBlock*>(viewer->contentWidget());
    QVERIFY(markup);
    // The HTML is reindented two spaces per nesting level, and the void br tag stands on its own
    // line.
    QVERIFY(markup->text().contains("\n  <head>\n    <title>t</title>"));
    QVERIFY(markup->text().contains("\n      <br>\n"));

    // 100,000 levels deep: typed JSON, so Pretty shows the raw text and Tree nothing; no crash.
    QCOMPARE(curl({QString::fromStdString(origin_->url("/deep")), "-o", "/dev/null"}), 0);
    show(captured("/deep"));
    viewer = responseViewer();
    auto* raw = qobject_cast<CodeBlock*>(viewer->contentWidget());
    QVERIFY(raw);
    QVERIFY(raw->text().startsWith("[[[[["));
    viewer->setMode(BodyViewer::Mode::tree);
    QVERIFY(waitFor([&] { return viewer->isReady(); }));
    auto* tree = qobject_cast<JSONTreeView*>(viewer->contentWidget());
    // Tree mode gives a JSONTreeView with no model at all for this body.
    QVERIFY(tree && tree->model() == nullptr);
    // Sets Pretty back before the next test.
    viewer->setMode(BodyViewer::Mode::pretty);
  }

  // The /slow request runs as a separate process: the origin holds its answer until released, and
  // a blocking curl would stall the test.
  void waitingAndFailedExchanges() {
    QProcess slow;
    slow.start("curl",
               {"-sS", "--max-time", "30", "-x", QString("http://127.0.0.1:%1").arg(proxyPort()),
                QString::fromStdString(origin_->url("/slow")), "-o", "/dev/null"});
    // ended is false, so the row is taken while still active.
    auto active = captured("/slow", false);
    QCOMPARE(active.state, Transaction::State::active);
    show(active);
    QVERIFY(view_->responsePane()->showsWaiting());
    QCOMPARE(view_->responsePane()->findChild<QLabel*>("waitingText")->text(),
             QString::fromUtf8("Waiting for the response\u2026"));
    // The status arrives: the same exchange, rebuilt with its body.
    origin_->releaseSlow();
    auto done = captured("/slow");
    show(done);
    QVERIFY(!view_->responsePane()->showsWaiting());
    // Gives curl up to thirty seconds to exit before its QProcess goes out of scope.
    slow.waitForFinished(30000);

    // Nothing listens on the origin's port: the exchange fails and says why.
    uint16_t closedPort = freeLoopbackPort();
    // curl's exit status is ignored; the request is meant to fail.
    curl({QString("http://127.0.0.1:%1/nowhere").arg(closedPort)});
    auto failed = captured("/nowhere");
    QCOMPARE(failed.state, Transaction::State::failed);
    show(failed);
    // A failed row reuses the waiting panel, with the engine's reason as its text instead of the
    // waiting message.
    QVERIFY(view_->responsePane()->showsWaiting());
    // The engine's recorded reason, as a sentence (the exact reason depends on how the
    // connection failed).
    QString reason = view_->responsePane()->findChild<QLabel*>("waitingText")->text();
    QVERIFY(failed.stateDetail);
    // The shown text must be the presentation's explanation for the failed row, and not the
    // generic "No response.".
    QCOMPARE(reason, QString::fromStdString(*TransactionPresentation::explanation(failed, true)));
    QVERIFY(reason != "No response.");
  }

  // Three rules are added at once, each matching one path on the origin's host and port. They are
  // all cleared at the end so later tests go straight through.
  void ruleBannersOnRealExchangesAndTheHeaderMenu() {
    QString base = QString("127.0.0.1:%1").arg(origin_->http);
    updateRules([&](CaptureRules& rules) {
      rules.mapLocalRules.push_back(MapLocalRule("local", (base + "/mapped").toStdString(), "*",
                                                 200, "text/plain", "from a rule", true, {}));
      RewriteRule rewrite;
      rewrite.id = "rw";
      rewrite.name = "tag";
      rewrite.pattern = (base + "/rewritten").toStdString();
      RewriteAction action;
      action.id = "a";
      action.target = RewriteTarget::header;
      action.operation = RewriteOperation::set;
      action.name = "X-Tag";
      action.value = "1";
      rewrite.actions.push_back(action);
      rules.rewriteRules.push_back(rewrite);
      rules.breakpointRequestList.push_back((base + "/paused").toStdString());
    });
    std::string body;
    QCOMPARE(curl({QString::fromStdString(origin_->url("/mapped"))}, &body), 0);
    // The body is the Map Local rule's text.
    QCOMPARE(body, "from a rule");
    auto mapped = captured("/mapped");
    show(mapped);
    // If no banner appears, the row's note is printed.
    QVERIFY2(view_->header()->banner(), mapped.note.value_or("no note").c_str());
    QVERIFY(view_->header()->banner()->text().startsWith("Answered locally by a Map Local rule"));

    QCOMPARE(curl({QString::fromStdString(origin_->url("/rewritten")), "-o", "/dev/null"}), 0);
    show(captured("/rewritten"));
    QCOMPARE(view_->header()->banner()->text(),
             QString("Edited by a Rewrite rule or script before it went on the wire."));

    // The paused request runs in its own process because it blocks until the breakpoint is
    // resumed.
    QProcess paused;
    paused.start("curl",
                 {"-sS", "--max-time", "30", "-x", QString("http://127.0.0.1:%1").arg(proxyPort()),
                  QString::fromStdString(origin_->url("/paused")), "-o", "/dev/null"});
    std::vector<PendingBreakpoint> pending;
    // Polls the breakpoint store until the engine has recorded a pending request.
    QVERIFY(waitFor([&] {
      pending = BreakpointStore::load();
      return !pending.empty();
    }));
    controller().engine().resumeBreakpoint(pending.front().id, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
    QVERIFY(paused.waitForFinished(30000));
    // Several rows may exist for /paused. The one wanted is ended and noted "breakpoint-resumed".
    // The notes of all of them are gathered for the failure message.
    auto resumed = capturedWhere([](const Transaction& row) {
      return row.path == "/paused" && row.note == "breakpoint-resumed" && row.endedAt;
    });
    std::string notes;
    for (const auto& row : window().store().transactions()) {
      if (row.path == "/paused")
        notes += row.note.value_or("-") + (row.endedAt ? " ended; " : "; ");
    }
    QVERIFY2(resumed.note == "breakpoint-resumed", notes.c_str());
    show(resumed);
    QCOMPARE(view_->header()->banner()->text(), QString("Paused on a breakpoint, then resumed."));

    // The header's menu: copying the URL and, through the window, as cURL.
    auto* menu = view_->header()->actionsMenu();
    // Entry 0 copies the shown row's URL to the clipboard.
    menu->actions()[0]->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(resumed.url()));
    updateRules([](CaptureRules& rules) {
      rules.mapLocalRules.clear();
      rules.rewriteRules.clear();
      rules.breakpointRequestList.clear();
    });
  }

  // Decrypting is turned off for every host, so the HTTPS request is tunnelled as is. Its row
  // records the detail "ssl-not-proxied".
  void aConnectionThatWasNotDecryptedOffersToDecrypt() {
    tlsOrigin_ =
        std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "tls",
                                      LocalOrigin::Options{.body = "secret", .tls = certificates_});
    updateRules([](CaptureRules& rules) {
      rules.sslProxyingAll = false;
      rules.sslProxyingList.clear();
    });
    // -k makes curl accept the origin's certificate; the exit status is not checked.
    curl({"-k", QString("https://127.0.0.1:%1/hidden").arg(tlsOrigin_->port()), "-o", "/dev/null"});
    auto tunnelled = capturedWhere([](const Transaction& row) {
      return row.state == Transaction::State::tunnelled && row.stateDetail == "ssl-not-proxied";
    });
    // The row must carry a client app id before the notice is examined.
    QVERIFY(tunnelled.clientAppID);
    show(tunnelled);
    auto* notice = view_->notice();
    QVERIFY(notice);
    // The notice stands in place of the request and response panes.
    QVERIFY(!view_->panes());
    QVERIFY(notice->button("Decrypt curl"));
    // The decrypt action receives the host alone, without its port.
    notice->button("Only decrypt this host")->click();
    QCOMPARE(decrypted_, std::vector<std::string>({"127.0.0.1"}));
    shoot(*view_, "connection-notice");
  }

  void curlRefusingOurCertificateExplainsItsOwnStore() {
    // Decrypting is back on for every host, so the engine presents its own certificate to curl.
    updateRules([](CaptureRules& rules) { rules.sslProxyingAll = true; });
    // No --cacert: curl refuses the certificate Wirelark presents.
    QVERIFY(curl({QString("https://127.0.0.1:%1/refused").arg(tlsOrigin_->port())}) != 0);
    // The refused row counts as pinning-rejected in the data, even though the notice and the pill
    // below say no pinning took place.
    auto refused = capturedWhere([](const Transaction& row) { return row.isPinningRejected(); });
    show(refused, true);
    auto* notice = view_->notice();
    QVERIFY(notice);
    QVERIFY(notice->instructions());
    QVERIFY(notice->instructions()->text().contains("--cacert"));
    QVERIFY(notice->instructions()->text().contains(
        QString::fromStdString(CertificateExport::pemPath())));
    auto* save = notice->findChild<QPushButton*>("saveCertificateFile");
    QVERIFY(save);
    // Saving writes the root certificate to CertificateExport::pemPath. The file must be readable
    // and writable by its owner alone: mode 0600.
    save->click();
    QString pem = QString::fromStdString(CertificateExport::pemPath());
    QVERIFY(QFile::exists(pem));
    struct stat info {};
    QCOMPARE(::stat(pem.toLocal8Bit().constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
    std::string subject;
    // openssl must parse the saved PEM, and its subject must name the app.
    QCOMPARE(runTool("openssl", {"x509", "-in", pem, "-noout", "-subject"}, &subject), 0);
    QVERIFY(QString::fromStdString(subject).contains("Wirelark"));
    shoot(*view_, "own-store");

    // The pill says what the notice says: the certificate was refused for want of the root, and
    // nothing of pinning, in the header and in the list alike.
    QCOMPARE(refused.clientApp, std::optional<std::string>("curl"));
    auto* title = notice->findChild<QLabel*>("noticeTitle");
    QVERIFY(title);
    QCOMPARE(title->text(), QString("curl refused the certificate"));
    QVERIFY(notice->findChild<QWidget*>("ownStoreBox"));
    bool saysNotPinning = false;
    for (auto* label : notice->findChildren<QLabel*>()) {
      if (label->text() ==
          QString::fromUtf8("Not pinning \u2014 curl has its own certificate store"))
        saysNotPinning = true;
    }
    QVERIFY(saysNotPinning);
    auto* pill = view_->header()->findChild<QWidget*>("statusCell");
    QVERIFY(pill);
    QCOMPARE(pill->accessibleName(), QString("Untrusted"));
    QVERIFY2(!pill->toolTip().contains("pins"), qPrintable(pill->toolTip()));
    // A one-row table model over a shared snapshot checks that the list's status column uses the
    // same word as the pill.
    TrafficTableModel model;
    auto snapshot = std::make_shared<const std::vector<Transaction>>(std::vector{refused});
    model.setRows({&snapshot->front()}, snapshot);
    QCOMPARE(model.data(model.index(0, int(TrafficColumn::status)), Qt::DisplayRole).toString(),
             QString("Untrusted"));

    // Following the notice's advice works at once: curl given that very file is decrypted, with no
    // "Try Again" in between.
    QVERIFY(controller().engine().router().pinnedHosts().empty());
    QCOMPARE(curl({"--cacert", pem, QString("https://127.0.0.1:%1/advised").arg(tlsOrigin_->port()),
                   "-o", "/dev/null"}),
             0);
    auto advised = captured("/advised");
    QCOMPARE(advised.method, std::string("GET"));
    QCOMPARE(advised.statusCode, std::optional<int64_t>(200));
    QCOMPARE(int(advised.state), int(Transaction::State::completed));
    QVERIFY(!advised.isPinningRejected());
  }

  void connectionsWithoutARequestShowHostAndPortAndNoHTTP() {
    // An origin whose certificate signs itself: the engine refuses it before any request, and
    // curl, which does not know our root, never sends one. A failed TLS row.
    auto folder = AppTestEnvironment::root() / "self-signed";
    std::filesystem::create_directories(folder);
    // The same file is given as CA and as leaf certificate, since the certificate signs itself.
    TestCertificates selfSigned{folder / "cert.pem", folder / "cert.pem", folder / "key.pem"};
    std::string made;
    // A fresh RSA 2048 key with no passphrase (-nodes) and a one-day certificate for localhost,
    // with a matching subjectAltName.
    QCOMPARE(runTool("openssl",
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                      "-addext", "subjectAltName=DNS:localhost", "-days", "1", "-keyout",
                      QString::fromStdString(selfSigned.key.string()), "-out",
                      QString::fromStdString(selfSigned.certificate.string())},
                     &made),
             0);
    LocalOrigin origin(folder / "origin", LocalOrigin::Options{.body = "x", .tls = selfSigned});
    QVERIFY(origin.port() != 0);
    QString port = QString::number(origin.port());
    std::string hostPort = "localhost:" + port.toStdString();
    // Without -k, curl exits non-zero.
    QVERIFY(curl({"https://localhost:" + port + "/"}) != 0);
    auto failed = capturedWhere([&](const Transaction& row) {
      return row.host == hostPort && row.state == Transaction::State::failed;
    });
    QCOMPARE(failed.host, hostPort);
    QCOMPARE(failed.authority, hostPort);
    // If the row is not taken as an unverified origin, its state detail is printed.
    QVERIFY2(SummaryHeader::isUnverifiedOrigin(failed), failed.stateDetail.value_or("-").c_str());

    // The inspector's header: the address with host and port, no method, no protocol, nothing
    // to copy or repeat.
    show(failed);
    auto* header = view_->header();
    QCOMPARE(header->address()->fullText(), "https://" + QString::fromStdString(hostPort) + "/");
    QVERIFY(!header->findChild<QLabel*>("methodBadge"));
    QVERIFY(!header->findChild<QLabel*>("protocol"));
    // A row without a request has no actions menu at all.
    QVERIFY(!header->actionsMenu());
    // The list: no method, path or protocol either.
    TrafficTableModel model;
    auto snapshot = std::make_shared<const std::vector<Transaction>>(std::vector{failed});
    model.setRows({&snapshot->front()}, snapshot);
    auto cell = [&](TrafficColumn column) {
      return model.data(model.index(0, int(column)), Qt::DisplayRole).toString();
    };
    QCOMPARE(cell(TrafficColumn::host), QString::fromStdString(hostPort));
    // Missing method and protocol show an em dash; the path cell is an empty string.
    QCOMPARE(cell(TrafficColumn::method), QString::fromUtf8("\u2014"));
    QCOMPARE(cell(TrafficColumn::protocol), QString::fromUtf8("\u2014"));
    QCOMPARE(cell(TrafficColumn::path), QString());

    // The same origin decrypted, after curl has been told to accept any certificate and the
    // engine to accept the origin's: its row comes under the same host and port.
    window().handle(TrafficAction::single(TrafficAction::Kind::allowUnverifiedOrigin, failed.id));
    // The rule names the host; an entry covers every port.
    QVERIFY(std::ranges::count(app_->rules().rules().unverifiedOriginHosts, "localhost") == 1);
    // Reloaded so the engine applies the new host before the next request.
    controller().engine().reloadRules();
    QCOMPARE(curl({"-k", "https://localhost:" + port + "/read", "-o", "/dev/null"}), 0);
    auto read = captured("/read");
    QCOMPARE(read.host, hostPort);

    // Every row of an origin is one domain: the tunnelled, pinned and decrypted rows of the TLS
    // origin of the earlier tests as well. No domain without its port stands beside them.
    QCOMPARE(curl({"-k", QString("https://127.0.0.1:%1/decrypted").arg(tlsOrigin_->port()), "-o",
                   "/dev/null"}),
             0);
    // (Forgetting what was pinned changes nothing for curl, whose refusal was no pinning.)
    controller().engine().forgetPinned(std::nullopt);
    QCOMPARE(curl({"-k", QString("https://127.0.0.1:%1/decrypted").arg(tlsOrigin_->port()), "-o",
                   "/dev/null"}),
             0);
    captured("/decrypted");
    std::string tlsHost = "127.0.0.1:" + std::to_string(tlsOrigin_->port());
    // Waits for a /decrypted row of the TLS origin to end, not merely to appear.
    QVERIFY(waitFor([&] {
      const auto& rows = window().store().transactions();
      return std::ranges::any_of(rows, [&](const Transaction& row) {
        return row.host == tlsHost && row.path == "/decrypted" && row.endedAt;
      });
    }));
    auto groups = domainGroups(window().store().transactions());
    QStringList hosts;
    for (const auto& group : groups) hosts << QString::fromStdString(group.host);
    QVERIFY2(!hosts.contains("localhost") && !hosts.contains("127.0.0.1"),
             qPrintable(hosts.join(", ")));
    QCOMPARE(hosts.count(QString::fromStdString(hostPort)), 1);
    QCOMPARE(hosts.count(QString::fromStdString(tlsHost)), 1);
    // The TLS origin's group gathers its tunnelled, pinning-rejected and decrypted rows: at least
    // three, with both flags set.
    auto tls = std::ranges::find(groups, tlsHost, &DomainGroup::host);
    QVERIFY(tls->hasSSLBypass);
    QVERIFY(tls->hasPinned);
    QVERIFY(tls->count >= 3);
    // The sidebar lists the same domains.
    auto& sidebar = window().sidebarView();
    QVERIFY(waitFor([&] { return sidebar.indexOf(SidebarItem::domain(hostPort)).isValid(); }));
    QVERIFY(!sidebar.indexOf(SidebarItem::domain("localhost")).isValid());
    QVERIFY(!sidebar.indexOf(SidebarItem::domain("127.0.0.1")).isValid());

    // "Try Again" on a pinned row forgets the host alone, whatever its port.
    auto pinned = capturedWhere(
        [&](const Transaction& row) { return row.host == tlsHost && row.isPinningRejected(); });
    QVERIFY(pinned.isPinningRejected());
    // A pinning client run with the test CA must fail and leave a pinned host in the router.
    // retryPinned on the row must then empty the list.
    QVERIFY(pinningClient(proxyPort(), tlsOrigin_->port(),
                          QString::fromStdString(certificates_.caCertificate.string())) != 0);
    QVERIFY(waitFor([&] { return !controller().engine().router().pinnedHosts().empty(); }));
    window().handle(TrafficAction::single(TrafficAction::Kind::retryPinned, pinned.id));
    QVERIFY(controller().engine().router().pinnedHosts().empty());

    // The failed row in the window, for the eye.
    auto& table = window().trafficArea().table();
    // The wait allows up to 120 seconds because the table shows the row only after its next
    // reload.
    QVERIFY(waitFor(
        [&] {
          table.selectIDs({failed.id});
          return table.selectedIDs() == std::set<std::string>{failed.id};
        },
        120000));
    QVERIFY(waitFor([&] {
      auto& inspector = window().inspector();
      return inspector.state().transaction && inspector.state().transaction->id == failed.id;
    }));
    shoot(window(), "failed-tls");
    // Unverified hosts are cleared and reloaded, so the self-signed origin is refused again
    // afterwards.
    app_->rules().update([](CaptureRules& rules) { rules.unverifiedOriginHosts.clear(); });
    controller().engine().reloadRules();
  }

  void graphQLRequestsShowOperationsVariablesAndErrors() {
    // The request pane opens on the GraphQL tab for every case; the key is removed after the loop.
    userDefaults()->setValue(RequestPane::tabKey, "GraphQL");
    for (const auto& c : graphQLCases()) {
      QCOMPARE(
          curl({QString::fromStdString(origin_->url(std::string("/graphql?case=") + c.name)), "-H",
                "Content-Type: application/json", "--data-binary", c.body, "-o", "/dev/null"}),
          0);
      show(captured(std::string("/graphql?case=") + c.name));
      QCOMPARE(view_->requestPane()->selected(), RequestTab::graphql);
      auto* tab = waitForChild<GraphQLTab>(*view_->requestPane());
      QVERIFY2(tab, c.name);
      // The operation name, variables card and batch pill follow the case table. Every case
      // expects the same two errors from the response.
      QCOMPARE(tab->findChild<QLabel*>("operationName")->text(), c.operation);
      QCOMPARE(tab->findChild<QWidget*>("variablesCard") != nullptr, c.variables);
      QCOMPARE(tab->findChild<QLabel*>("batchPill") != nullptr, c.batch);
      // The gzip response's errors, decoded before parsing.
      QCOMPARE(tab->findChild<QLabel*>("errorHeading")->text(), QString("2 GraphQL errors"));
      QCOMPARE(tab->findChildren<QWidget*>("graphqlError").size(), 2);
      if (c.batch)
        QCOMPARE(tab->findChild<QLabel*>("batchPill")->text(), QString::fromUtf8("BATCH \u00d7 3"));
      if (QString(c.name) == "persisted") {
        QVERIFY(tab->findChild<QLabel*>("noDocument"));
        QVERIFY(tab->findChild<QWidget*>("extensionsCard"));
      }
      if (QString(c.name) == "query") {
        // Taller than the request pane: the tab scrolls rather than cutting its cards off.
        auto* scroll = view_->requestPane()->findChild<QScrollArea*>("graphqlScroll");
        QVERIFY(scroll);
        QVERIFY(waitFor([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
        shoot(*view_, "graphql");
      }
    }
    userDefaults()->remove(RequestPane::tabKey);
  }

  void aTenLineGraphQLQueryShowsWholeInTheScrollingTab_data() { addCodeFontRows(); }
  void aTenLineGraphQLQueryShowsWholeInTheScrollingTab() {
    if (!drawsCodeInRowFamily()) return;
    userDefaults()->setValue(RequestPane::tabKey, "GraphQL");
    // Ten lines of query text, matched by the query card's lineCount below.
    QString query =
        "query GetUser($id: ID!) {\n  user(id: $id) {\n    name\n    email\n    orders(last: 5) "
        "{\n      id\n      total\n    }\n  }\n}";
    QJsonObject body{{"query", query}, {"variables", QJsonObject{{"id", "7"}, {"page", 2}}}};
    QCOMPARE(curl({QString::fromStdString(origin_->url("/graphql?case=ten-lines")), "-H",
                   "Content-Type: application/json", "--data-binary",
                   QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)), "-o",
                   "/dev/null"}),
             0);
    // Both placements: beside the list the request pane is short, below it narrow.
    for (auto placement : {InspectorPlacement::right, InspectorPlacement::bottom}) {
      // Each placement gets its own view width, 620 or 900, and is passed to show along with the
      // row.
      view_->resize(placement == InspectorPlacement::right ? 620 : 900, 820);
      show(captured("/graphql?case=ten-lines"), true, placement);
      auto* tab = waitForChild<GraphQLTab>(*view_->requestPane());
      QVERIFY(tab);
      auto* scroll = view_->requestPane()->findChild<QScrollArea*>("graphqlScroll");
      QVERIFY(scroll);
      // What is not shown whole, once the layout has settled; empty when all is.
      auto notWhole = [&]() -> QString {
        // Every document as tall as its text: no scroll bar of its own inside the scrolling tab,
        // its last line clear of the block's lower edge.
        for (const char* name : {"queryCard", "variablesCard"}) {
          auto* card = tab->findChild<QWidget*>(name);
          auto* block = card ? card->findChild<CodeBlock*>() : nullptr;
          if (!block) return QString("no code block in ") + name;
          auto& editor = block->editor();
          if (editor.verticalScrollBar()->maximum() != 0) return QString("scrolls: ") + name;
          QRect lastLine = editor.cursorRect(QTextCursor(editor.document()->lastBlock()));
          if (lastLine.bottom() > editor.viewport()->height())
            return QString("last line cut: ") + name;
          int viewportBottom =
              editor.viewport()->mapTo(block, QPoint(0, editor.viewport()->height())).y();
          // At least 8 px must remain between the editor viewport's bottom and the code block's
          // lower edge.
          if (viewportBottom > block->height() - 8) return QString("no margin below: ") + name;
        }
        // The operation card and every error whole: no wrapped text shorter than it needs.
        for (const char* card : {"operationCard", "errorsCard"}) {
          for (auto* label : tab->findChild<QWidget*>(card)->findChildren<QLabel*>()) {
            if (!label->wordWrap() || label->text().isEmpty()) continue;
            // A word-wrapped label shorter than heightForWidth at its current width has its text
            // cut off.
            if (label->height() < label->heightForWidth(label->width())) {
              return QString("%1: %2 px for %3 at %4 wide")
                  .arg(label->text())
                  .arg(label->height())
                  .arg(label->heightForWidth(label->width()))
                  .arg(label->width());
            }
          }
        }
        return {};
      };
      // Polled until nothing is reported; on a time-out, the last reason becomes the failure
      // message.
      bool whole = waitFor([&] { return notWhole().isEmpty(); });
      QVERIFY2(whole, qPrintable(notWhole()));
      QCOMPARE(tab->findChild<QWidget*>("queryCard")->findChild<CodeBlock*>()->lineCount(), 10);
      QCOMPARE(tab->findChildren<QWidget*>("graphqlError").size(), 2);
      // Reachable: scrolled to, each document's card shows whole in the tab.
      for (const char* name : {"variablesCard", "queryCard"}) {
        auto* card = tab->findChild<QWidget*>(name);
        // Margins of zero bring the card flush to the viewport. Cards taller than the viewport are
        // skipped, since they cannot show whole.
        scroll->ensureWidgetVisible(card, 0, 0);
        QApplication::processEvents();
        QRect shown(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size());
        if (card->height() <= scroll->viewport()->height()) {
          QVERIFY2(scroll->viewport()->rect().contains(shown), name);
        }
      }
      shoot(*view_,
            placement == InspectorPlacement::right ? "graphql-query" : "graphql-query-bottom");
    }
    // Restores the default view size and clears the stored request tab.
    view_->resize(620, 820);
    userDefaults()->remove(RequestPane::tabKey);
  }

  void webSocketMessagesAreListedFilteredAndSearched() {
    std::string output;
    // The Python client connects through the proxy to the origin's echo port and must exit with
    // status 0.
    QCOMPARE(runTool(python,
                     {script("inspector_ws_client.py"), QString::number(proxyPort()), "echo",
                      QString::number(origin_->echo)},
                     &output),
             0);
    // First waits for any /chat row that has stored frames. Then it waits for an ended /chat row
    // with at least eight frames, since frames are flushed as they arrive and the close comes
    // last.
    auto row = capturedWhere([](const Transaction& candidate) {
      return candidate.path == "/chat" && candidate.webSocketFrames &&
             candidate.webSocketFrames->storedSize > 0;
    });
    // The capture flushes frames as they come; wait for the close.
    QVERIFY(waitFor([&] {
      row = capturedWhere([](const Transaction& candidate) {
        return candidate.path == "/chat" && candidate.endedAt.has_value();
      });
      auto frames = WSFrameRow::parse(window().store().storedBody(*row.webSocketFrames));
      return frames.size() >= 8;
    }));
    show(row);
    // ResponsePane::current must pick the WebSocket tab for this row.
    QCOMPARE(ResponsePane::current(row), ResponseTab::websocket);
    auto* frames = waitForChild<WebSocketFramesView>(*view_->responsePane());
    QVERIFY(frames);
    // All frames are shown at first, one per parsed frame, in stored order.
    auto all = frames->shownIds();
    auto parsed = WSFrameRow::parse(window().store().storedBody(*row.webSocketFrames));
    QCOMPARE(all.size(), parsed.size());
    QCOMPARE(parsed[0].payload, std::string("hello inspector"));
    QVERIFY(parsed[0].fromClient);
    QCOMPARE(parsed[1].payload, std::string("hello inspector"));
    QVERIFY(!parsed[1].fromClient);
    QVERIFY(parsed[2].binary);
    bool sawPing = false, sawClose = false;
    for (const auto& frame : parsed) {
      sawPing = sawPing || frame.opcode == "ping";
      sawClose = sawClose || frame.opcode == "close";
    }
    QVERIFY(sawPing && sawClose);
    frames->setDirection(WebSocketFramesView::Direction::sent);
    // Shown ids index into the parsed list. Under the sent filter, each one must be a client
    // frame, and fewer are shown than under all.
    for (auto id : frames->shownIds()) QVERIFY(parsed[static_cast<size_t>(id)].fromClient);
    QVERIFY(frames->shownIds().size() < all.size());
    frames->setDirection(WebSocketFramesView::Direction::all);
    frames->setSearch("STATUS");
    QCOMPARE(frames->shownIds().size(), size_t(2));
    frames->setSearch("");
    shoot(*view_, "websocket");

    // The same client, now speaking graphql-ws to the origin's third port.
    QCOMPARE(runTool(python,
                     {script("inspector_ws_client.py"), QString::number(proxyPort()), "graphql-ws",
                      QString::number(origin_->graphqlWS)},
                     &output),
             0);
    Transaction gql;
    QVERIFY(waitFor([&] {
      gql = capturedWhere([](const Transaction& candidate) {
        return candidate.path == "/graphql" && candidate.endedAt.has_value() &&
               candidate.webSocketFrames;
      });
      // At least seven frames must be stored before the exchange is shown.
      return gql.webSocketFrames &&
             WSFrameRow::parse(window().store().storedBody(*gql.webSocketFrames)).size() >= 7;
    }));
    show(gql);
    frames = waitForChild<WebSocketFramesView>(*view_->responsePane());
    QVERIFY(frames);
    QVERIFY(frames->decodeGraphQL());
    QVERIFY(waitForChild<QLabel>(*frames, "operationName"));
    QCOMPARE(frames->findChild<QLabel*>("operationName")->text(), QString("OnTicker"));
    // Keep-alives and the handshake are dimmed rows.
    QVERIFY(frames->findChildren<QWidget*>("compactFrame").size() >= 3);
    frames->setSearch("ontick");
    QCOMPARE(frames->shownIds().size(), size_t(1));
    frames->setSearch("");
    shoot(*view_, "graphql-ws");
  }
};

// Expands to the test program's main for this class. The moc include that follows supplies the
// Q_OBJECT code for a class defined in a .cpp file.
WIRELARK_APP_TEST_MAIN(InspectorTest)
#include "inspector_test.moc"
