/*
 * Runs the Sessions screen against real capture runs. A launched app proxies curl requests to a
 * local origin, and each start and stop of the proxy makes a session. Its cards, counts and names
 * are checked both on screen and in the capture database through the sqlite3 tool. The tests share
 * one app, one origin and one database, and each builds on the last in declaration order: two runs
 * with three requests, a rename, a scope choice, an export, a deletion that leaves one run, a live
 * run emptied and refilled, and a restart. waitForSessions is the usual sync point, polling until
 * the store, the total and the card list all agree.
 */
#include "app/screens/sessions_view.h"

#include <sys/stat.h>

#include <QDialog>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <fstream>
#include <map>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/header_origin.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/screen.h"
#include "app/screens/session_card.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/traffic_area.h"
#include "persistence/capture_store.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

std::string database() {
  // The capture database sits in the environment's shared directory, which is where it is queried
  // from outside the app.
  return (AppTestEnvironment::sharedDirectory() / "capture.sqlite").string();
}

// sqlite3 on the capture database, as a user would look at it.
std::string sql(const std::string& query) {
  std::string output;
  runTool("sqlite3", {QString::fromStdString(database()), QString::fromStdString(query)}, &output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace

class SessionsViewTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<HeaderOrigin> origin_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }
  SessionsView& screen() {
    auto* view = window().findChild<SessionsView*>();
    Q_ASSERT(view);
    return *view;
  }
  void showScreen() {
    window().setSidebar(SidebarItem::of(SidebarItem::Case::sessions));
    // After the sidebar switch, the screen has to be visible at once.
    QVERIFY(screen().isVisible());
  }
  void startCapture() {
    bool started = false;
    // Port 0 is passed to start; curl reads the port actually in use from state().
    controller().start(0, false, [&] { started = true; });
    QVERIFY(waitFor([&] { return started; }));
    // A finished start is not enough: requests are sent only once the proxy is intercepting.
    QVERIFY(waitUntilIntercepting(controller()));
  }
  void stopCapture() {
    bool stopped = false;
    controller().stop([&] { stopped = true; });
    QVERIFY(waitFor([&] { return stopped; }));
  }
  void curl(const std::string& path) {
    // A nonzero curl exit fails the test at the request that caused it.
    QCOMPARE(runTool("curl", {"-sS", "--max-time", "30", "-o", "/dev/null", "-x",
                              QString("http://127.0.0.1:%1").arg(controller().state().port),
                              QString::fromStdString(origin_->url(path))}),
             0);
  }
  // Waits until the screen lists `sessions` sessions holding `requests` exchanges in all.
  void waitForSessions(size_t sessions, int64_t requests) {
    // All three counts must agree, and on failure the message prints the counts the screen had
    // reached.
    QVERIFY2(waitFor([&] {
               return screen().store().sessions().size() == sessions &&
                      screen().totalCount() == requests && screen().cards().size() == sessions;
             }),
             qPrintable(QString("%1 sessions, %2 requests")
                            .arg(screen().store().sessions().size())
                            .arg(screen().totalCount())));
  }
  SessionCard* card(size_t index) { return screen().cards().at(index); }

 private slots:
  void initTestCase() {
    // One app and one origin serve every test, so the sessions one test makes are still there for
    // the next.
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<HeaderOrigin>();
    QVERIFY(origin_->port() != 0);
  }

  void anEmptyDatabaseShowsOnlyTheEmptyCard() {
    showScreen();
    // With no sessions stored, only the empty card shows and the all-sessions row stays hidden.
    QVERIFY(screen().emptyCard()->isVisible());
    QVERIFY(!screen().allSessionsRow()->isVisible());
    QVERIFY(screen().cards().empty());
  }

  void twoCaptureRunsGiveTwoCardsNewestFirstWithTheLiveOneMarked() {
    showScreen();
    startCapture();
    // The first run gets two requests, one of them on a gzip path that the export test looks for
    // later.
    curl("/first/plain");
    curl("/gzip/first");
    stopCapture();
    startCapture();
    curl("/second");
    // Runs holding 2 and 1 requests give 2 sessions and 3 requests in all.
    waitForSessions(2, 3);
    QVERIFY(!screen().emptyCard()->isVisible());
    QCOMPARE(screen().findChild<QLabel*>("allSessionsSubtitle")->text(),
             QString::fromUtf8("2 sessions \u00B7 3 requests"));
    // Cards are newest first, so card 0 is the live run, marked current and badged.
    QVERIFY(card(0)->isCurrent());
    QVERIFY(card(0)->liveBadge());
    QVERIFY(card(0)->subtitleText().startsWith("capturing"));
    // The live run holds one request: its count reads in the singular.
    QVERIFY2(
        card(0)->subtitleText().startsWith(QString::fromUtf8("capturing \u00B7 1 request \u00B7")),
        qPrintable(card(0)->subtitleText()));
    QVERIFY2(card(1)->subtitleText().contains(QString::fromUtf8(" \u00B7 2 requests")),
             qPrintable(card(1)->subtitleText()));
    // A desktop is clicked, not tapped.
    auto* subtitle = screen().findChild<Screen*>()->subtitleLabel();
    QCOMPARE(subtitle->text(),
             QString("Every capture run, newest first. Click one to scope Traffic to it."));
    QVERIFY(!card(1)->isCurrent());
    QVERIFY(!card(1)->liveBadge());
    QVERIFY(card(1)->subtitleText().contains(QString::fromUtf8(" \u00B7 2 requests")));
    // The order is checked on the start times themselves.
    QVERIFY(card(0)->summary().session.startedAt > card(1)->summary().session.startedAt);
    // The marker follows the capture state at once, and the run shows as closed, with its
    // length, while the screen stays up: it is not shown again to learn that.
    auto* shown = &screen();
    stopCapture();
    // The current marker goes without the screen being reopened. endedAt arrives later, and after
    // that the subtitle shows a length instead of "not closed".
    QVERIFY(waitFor([&] { return !card(0)->isCurrent(); }));
    QVERIFY(!card(0)->liveBadge());
    QVERIFY2(waitFor([&] { return card(0)->summary().session.endedAt.has_value(); }),
             qPrintable(card(0)->subtitleText()));
    QVERIFY2(!card(0)->subtitleText().startsWith("not closed"),
             qPrintable(card(0)->subtitleText()));
    QVERIFY2(card(0)->subtitleText().contains(QString::fromUtf8(" \u00B7 1 request")),
             qPrintable(card(0)->subtitleText()));
    QVERIFY(shown->isVisible());
    // The same screen object is still shown, so it was not rebuilt to pick up the change.
    QCOMPARE(&screen(), shown);
  }

  void aRenameReachesTheDatabaseAndABlankNameClearsIt() {
    waitForSessions(2, 3);
    std::string id = card(1)->summary().session.id;
    // Menu action 0 is Rename. The field starts empty because the session has no name yet.
    card(1)->actionsMenu()->actions()[0]->trigger();
    QVERIFY(screen().renamePrompt()->isVisible());
    QCOMPARE(screen().renameField()->text(), QString());
    // The surrounding spaces and the newline are trimmed, so the database stores "Morning run".
    screen().renameField()->setText("  Morning run\n");
    QTest::mouseClick(screen().renamePrompt()->findChild<QPushButton*>("renameSave"),
                      Qt::LeftButton);
    QVERIFY(!screen().renamePrompt()->isVisible());
    QVERIFY(!screen().renaming());
    // The sqlite3 tool reads the database from outside the app, so this checks what was written
    // rather than what the screen holds.
    QCOMPARE(sql("SELECT name FROM session WHERE id = '" + id + "'"), std::string("Morning run"));
    QVERIFY(waitFor([&] { return card(1)->titleText() == "Morning run"; }));

    card(1)->actionsMenu()->actions()[0]->trigger();
    QVERIFY(screen().renamePrompt()->isVisible());
    // Reopening the prompt fills in the current name.
    QCOMPARE(screen().renameField()->text(), QString("Morning run"));
    // A name made only of spaces clears it. quote() shows a SQL NULL as the text NULL, and the
    // title falls back to the start-time text.
    screen().renameField()->setText("   ");
    QTest::mouseClick(screen().renamePrompt()->findChild<QPushButton*>("renameSave"),
                      Qt::LeftButton);
    QVERIFY(!screen().renamePrompt()->isVisible());
    std::string cleared = sql("SELECT quote(name) FROM session WHERE id = '" + id + "'");
    QVERIFY2(cleared == "NULL", cleared.c_str());
    QVERIFY(waitFor([&] {
      return card(1)->titleText() ==
             SessionCard::startTimeText(card(1)->summary().session.startedAt);
    }));
  }

  void choosingASessionMarksItAndLeavesTheMainListWhole() {
    showScreen();
    waitForSessions(2, 3);
    std::string older = card(1)->summary().session.id;
    // Choosing a session stores its id in the user defaults under traffic.sessionFilter and takes
    // the window back to the traffic item.
    QTest::mouseClick(card(1)->selectButton(), Qt::LeftButton);
    QCOMPARE(userDefaults()->value("traffic.sessionFilter").toString().toStdString(), older);
    // The host goes back to the traffic, which still lists every run.
    QVERIFY(window().sidebar() && window().sidebar()->isTrafficItem());
    auto& main = window().store();
    // The main traffic store keeps an empty filter, so after a reload it still lists all three
    // exchanges.
    QCOMPARE(main.sessionFilter(), std::string());
    main.reload();
    QVERIFY(waitFor([&] { return main.transactions().size() == 3; }));
    QVERIFY(waitFor([&] { return window().trafficArea().table().rowsModel().rowCount() == 3; }));

    showScreen();
    // Back on the screen, the chosen card is selected and checked and the all-sessions checkmark
    // is hidden. Clicking that row clears the stored filter again.
    QVERIFY(waitFor([&] { return screen().cards().size() == 2 && card(1)->selected(); }));
    QVERIFY(card(1)->checkmark());
    QVERIFY(!screen().findChild<QLabel*>("allSessionsCheckmark")->isVisibleTo(&screen()));
    QTest::mouseClick(screen().allSessionsRow(), Qt::LeftButton);
    QCOMPARE(userDefaults()->value("traffic.sessionFilter").toString(), QString());
    QCOMPARE(main.transactions().size(), size_t(3));
  }

  void exportingASessionWritesAPrivateHARWithReadableBodies() {
    showScreen();
    waitForSessions(2, 3);
    auto summary = card(1)->summary();
    auto path = AppTestEnvironment::root() / "exports" / "older.har";
    // The export folder is created first so the dialog can save into it. The fixed temporary name
    // is removed so that its absence afterwards tells something.
    std::filesystem::create_directories(path.parent_path());
    auto temporary = std::filesystem::temp_directory_path() / "capture.har";
    std::error_code ec;
    std::filesystem::remove(temporary, ec);

    // Action 1 is Share HAR, which opens a file dialog as a top-level window; the loop keeps the
    // last visible one it finds.
    card(1)->actionsMenu()->actions()[1]->trigger();
    QFileDialog* dialog = nullptr;
    QVERIFY(waitFor([&] {
      for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) {
          dialog = found;
        }
      }
      return dialog != nullptr;
    }));
    // It starts in the user's documents (or home), never in the program's working folder.
    QString folder = dialog->directory().absolutePath();
    QVERIFY2(folder == QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                           .absolutePath() ||
                 folder == QDir::homePath(),
             qPrintable(folder));
    QVERIFY(folder != QDir::currentPath());
    // This keeps a file left from an earlier run from raising a second prompt.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->selectFile(QString::fromStdString(path.string()));
    // Accepting submits the selected path as the save target.
    static_cast<QDialog*>(dialog)->accept();
    QVERIFY(waitFor([&] { return std::filesystem::exists(path); }));
    // Existence and a nonzero size are polled separately, since the file can appear before it has
    // been written.
    QVERIFY(waitFor([&] { return std::filesystem::file_size(path) > 0; }));
    struct stat info {};
    QCOMPARE(::stat(path.c_str(), &info), 0);
    // The permission bits must be exactly 0600, so only the owner may read or write the export.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    // Afterwards no file by the temporary name is left in the temp directory.
    QVERIFY(!std::filesystem::exists(temporary));

    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto entries = QJsonDocument::fromJson(QByteArray::fromStdString(text))
                       .object()["log"]
                       .toObject()["entries"]
                       .toArray();
    // There is one HAR entry per exchange of the older run, and all of them come from its /first
    // paths.
    QCOMPARE(entries.size(), qsizetype(summary.transactionCount));
    bool sawGzip = false;
    for (const auto& entry : entries) {
      QString url = entry.toObject()["request"].toObject()["url"].toString();
      QVERIFY2(url.contains("/first"), qPrintable(url));
      // The gzip exchange's body appears as readable text, and its content has no encoding field.
      if (url.contains("/gzip/")) {
        sawGzip = true;
        auto content = entry.toObject()["response"].toObject()["content"].toObject();
        QVERIFY2(content["text"].toString().contains("hello from the origin"),
                 qPrintable(content["text"].toString()));
        QVERIFY(!content.contains("encoding"));
      }
    }
    QVERIFY(sawGzip);

    std::string output;
    int status = validateHar(path, &output);
    // A status of 77 from validateHar means the validator is not installed, so the test is skipped
    // instead of failed.
    if (status == 77) QSKIP("har-validator is not installed (node-har-validator)");
    QVERIFY2(status == 0, output.c_str());
  }

  void deletingASessionRemovesItsRowsAndBodyFiles() {
    showScreen();
    waitForSessions(2, 3);
    auto summary = card(1)->summary();
    std::string id = summary.session.id;
    // Choosing this session first makes it the stored scope, which its deletion must then clear.
    QTest::mouseClick(card(1)->selectButton(), Qt::LeftButton);
    showScreen();
    auto store = CaptureStore::open(CaptureStore::Role::reader);
    std::vector<std::filesystem::path> files;
    // Collects up to 100 of the session's rows and the body file named by each request and
    // response body, so their removal can be checked.
    for (const auto& row : store->fetchAll(id, 100)) {
      for (const auto& body : {row.requestBody, row.responseBody}) {
        if (body) files.push_back(store->bodiesDirectory() / body->fileName);
      }
    }
    QVERIFY(!files.empty());
    for (const auto& file : files) QVERIFY(std::filesystem::exists(file));

    QVERIFY(waitFor([&] { return screen().cards().size() == 2; }));
    // Action 2 is Delete, which asks for confirmation before anything is removed.
    card(1)->actionsMenu()->actions()[2]->trigger();
    auto* confirmation = screen().deleteConfirmation();
    QVERIFY(confirmation->isVisible());
    QCOMPARE(confirmation->text(), QString("Delete this session and all its requests?"));
    QCOMPARE(confirmation->informativeText(), QString("This cannot be undone."));
    auto* destructive = confirmation->findChild<QPushButton*>("confirmDelete");
    // The button counts the requests in singular or plural; two requests give "Delete 2 requests".
    QCOMPARE(destructive->text(), QString("Delete %1 request%2")
                                      .arg(summary.transactionCount)
                                      .arg(summary.transactionCount == 1 ? "" : "s"));
    QTest::mouseClick(destructive, Qt::LeftButton);

    // Right after the click, the session's exchanges and its session row are gone from the
    // database, and its body files are gone too.
    QCOMPARE(sql("SELECT count(*) FROM txn WHERE sessionId = '" + id + "'"), std::string("0"));
    QCOMPARE(sql("SELECT count(*) FROM session WHERE id = '" + id + "'"), std::string("0"));
    for (const auto& file : files) QVERIFY(!std::filesystem::exists(file));
    // The chosen scope was that session: it is all sessions again.
    QCOMPARE(userDefaults()->value("traffic.sessionFilter").toString(), QString());
    // One session with one request remains, and the traffic store follows.
    waitForSessions(1, 1);
    QVERIFY(waitFor([&] { return window().store().transactions().size() == 1; }));
  }

  // Deleting the run being recorded: its exchanges go, and what is captured next still belongs
  // to a listed, live run.
  void deletingTheLiveRunKeepsRecordingIntoAListedRun() {
    showScreen();
    // The previous test left one session with one request; a new run with one request makes two
    // and two.
    waitForSessions(1, 1);
    startCapture();
    curl("/live/before");
    waitForSessions(2, 2);
    // The engine saves a row while its exchange runs and again when it has ended: deleted before
    // that last save, the row would come back with it.
    QVERIFY(waitFor([&] {
      for (const auto& row : screen().store().transactions()) {
        if (row.path == "/live/before" && row.state != Transaction::State::active) return true;
      }
      return false;
    }));
    auto live = card(0)->summary();
    QVERIFY(card(0)->isCurrent());
    card(0)->actionsMenu()->actions()[2]->trigger();
    QTest::mouseClick(screen().deleteConfirmation()->findChild<QPushButton*>("confirmDelete"),
                      Qt::LeftButton);
    // The live run's exchanges are gone, but the run itself stays listed and current with zero
    // requests, giving two sessions and one request.
    QCOMPARE(sql("SELECT count(*) FROM txn WHERE sessionId = '" + live.session.id + "'"),
             std::string("0"));
    waitForSessions(2, 1);
    QCOMPARE(card(0)->summary().session.id, live.session.id);
    QVERIFY(card(0)->isCurrent());
    // A new request lands in that same run, which then holds one request.
    curl("/live/after");
    waitForSessions(2, 2);
    QCOMPARE(card(0)->summary().transactionCount, 1);
    stopCapture();
  }

  // A session chosen before a restart hides nothing after it: the new run's traffic shows in All
  // Traffic, on top, and the runs follow newest first although every run counts from 1 again.
  void afterARestartNewTrafficShowsNewestRunFirst() {
    showScreen();
    waitForSessions(2, 2);
    std::string chosen = card(1)->summary().session.id;
    // The older run is chosen as the scope before the app is closed.
    QTest::mouseClick(card(1)->selectButton(), Qt::LeftButton);
    QCOMPARE(userDefaults()->value("traffic.sessionFilter").toString().toStdString(), chosen);

    // The app is destroyed and launched again on the same database and defaults.
    app_.reset();
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    // After the restart, the traffic item is shown.
    QVERIFY(window().sidebar() && window().sidebar()->isTrafficItem());
    startCapture();
    curl("/after/restart");
    // Three rows are expected: one from each of the two earlier runs and the new one.
    auto& rows = window().trafficArea().table().rowsModel();
    // The new run's only row comes first, above the older runs' rows with higher seq.
    QVERIFY2(
        waitFor([&] { return rows.rowCount() == 3 && rows.rowAt(0)->path == "/after/restart"; }),
        qPrintable(
            QString("%1 listed of %2, first %3")
                .arg(rows.rowCount())
                .arg(window().store().transactions().size())
                .arg(rows.rowCount() ? QString::fromStdString(rows.rowAt(0)->path) : QString())));
    // The new run numbers its first exchange 1 again, so seq alone cannot order rows across runs.
    QCOMPARE(rows.rowAt(0)->seq, 1);

    // Every row's run started no later than the row's above; within a run, seq falls.
    showScreen();
    waitForSessions(3, 3);
    // Maps each session id to its start time so that rows from different runs can be ordered.
    std::map<std::string, TimePoint> started;
    for (const auto& summary : screen().store().sessions()) {
      started[summary.session.id] = summary.session.startedAt;
    }
    // Switches back to All Traffic before walking the rows.
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    for (int i = 1; i < rows.rowCount(); ++i) {
      const Transaction& above = *rows.rowAt(i - 1);
      const Transaction& below = *rows.rowAt(i);
      // Within one run, seq falls down the list; across runs, the upper row's run started later.
      if (above.sessionId == below.sessionId) {
        QVERIFY(above.seq > below.seq);
      } else {
        QVERIFY(started.at(above.sessionId) > started.at(below.sessionId));
      }
    }
    stopCapture();
  }

  void cleanupTestCase() {
    // The origin is released before the app.
    origin_.reset();
    app_.reset();
  }
};

WIRELARK_APP_TEST_MAIN(SessionsViewTest)
#include "sessions_view_test.moc"
