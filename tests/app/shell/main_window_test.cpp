/*
 * Drives one fully launched WirelarkApp through its real window. Toolbar clicks and shortcuts
 * start and stop capture, curl sends traffic through the proxy, and the desktop's proxy settings
 * are read back with gsettings. Every test slot shares a single app and a single local origin, and
 * QtTest runs the slots in declaration order. So each test that starts capture stops it again, and
 * the store is left in a known state for the next. The final slot closes the window and quits the
 * application, so it must stay last, and cleanupTestCase only releases the origin and the app.
 */
#include <signal.h>

#include <QProcess>
#include <QSignalSpy>
#include <QToolBar>
#include <QToolButton>
#include <atomic>
#include <chrono>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/status_pill.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "app/traffic/traffic_store.h"
#include "ca/nss_database.h"
#include "ca/root_ca.h"
#include "persistence/capture_store.h"
#include "shared/base/app_constants.h"
#include "shared/base/darwin_notify.h"
#include "shared/base/uuid.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Built once in initTestCase and shared by all slots; released in cleanupTestCase after the
  // origin.
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<LocalOrigin> origin_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }

  // Finds the toolbar by its object name and returns the button Qt created for the action, so
  // clicks exercise the real widget rather than the action alone.
  QToolButton* toolbarButton(QAction* action) {
    auto* toolbar = window().findChild<QToolBar*>("captureToolbar");
    return qobject_cast<QToolButton*>(toolbar->widgetForAction(action));
  }

  // A failing QVERIFY in a helper returns only from the helper, but the failure is still recorded
  // against the calling test.
  void clickStartStop() {
    auto* button = toolbarButton(window().toolbar().startStopAction());
    QVERIFY(button && button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // The click only requests a start. This waits until the controller is actually intercepting
  // before any test sends traffic.
  void startCapturing() {
    clickStartStop();
    QVERIFY(waitUntilIntercepting(controller()));
  }

  void stopCapturing() {
    clickStartStop();
    // Stopping is awaited until the state equals stopped(); by then the tests expect the desktop
    // settings to be restored.
    QVERIFY(waitFor([&] { return controller().state() == ProxyController::State::stopped(); }));
  }

  // Sends each URL through the proxy on the controller's current port, so it must run while
  // capturing. It returns the result of running curl, which tests compare with 0, and fills output
  // when one is given.
  int curl(const std::vector<std::string>& urls, std::string* output = nullptr) {
    QStringList arguments{"-sS", "--max-time", "30", "-x",
                          QString("http://127.0.0.1:%1").arg(controller().state().port)};
    for (const auto& url : urls) arguments << QString::fromStdString(url);
    return runTool("curl", arguments, output);
  }

 private slots:
  void initTestCase() {
    // The settings prepared here are what a stop must restore: later tests expect mode auto, with
    // this autoconfig URL, back after capture ends.
    prepareAutoConfiguration();
    ProxyController::Options controllerOptions;
    controllerOptions.statusInterval = std::chrono::milliseconds(300);
    app_ = launchReturningUser(appOptions(std::move(controllerOptions)));
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "origin",
                                            LocalOrigin::Options{.body = "hello from origin"});
    // A non-zero port means the origin is bound; every curl request in these tests targets it.
    QVERIFY(origin_->port() != 0);
  }

  void theWindowOpensIdleWithItsMenusAndTitle() {
    QCOMPARE(window().windowTitle(), QString("All Traffic"));
    QVERIFY(window().minimumSize() == QSize(1040, 600));
    QCOMPARE(window().toolbar().startStopAction()->text(), QString("Start"));
    QCOMPARE(window().toolbar().statusPill()->look().label, QString("Idle"));
    QCOMPARE(window().toolbar().statusPill()->toolTip(), QString("Not capturing."));
    QVERIFY(!window().toolbar().clearAction()->isEnabled());
    QVERIFY(!window().toolbar().updateAction()->isVisible());
    QCOMPARE(app_->captureAction()->text(), QString("Start Capturing"));
    QCOMPARE(app_->captureAction()->shortcut(), QKeySequence("Ctrl+Shift+P"));
    QCOMPARE(app_->clearCaptureAction()->shortcut(), QKeySequence("Ctrl+K"));
    QCOMPARE(app_->togglePlacementAction()->shortcut(), QKeySequence("Ctrl+Alt+I"));
    // Both banners are hidden on an idle window, the baseline later tests rely on to see them
    // appear.
    QVERIFY(!window().strandedBanner().isVisibleTo(&window()));
    QVERIFY(!window().trustBanner().isVisibleTo(&window()));
  }

  void capturingRoutesTheDesktopRecordsTrafficAndClears() {
    startCapturing();
    uint16_t port = controller().state().port;
    // Starting routes the desktop: the proxy mode becomes manual, and the HTTP port equals the
    // controller's port.
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'manual'");
    QCOMPARE(gsettingsGet(httpSchema, "port"), std::to_string(port));
    QCOMPARE(window().toolbar().startStopAction()->text(), QString("Stop"));
    QCOMPARE(app_->captureAction()->text(), QString("Stop Capturing"));
    QCOMPARE(window().toolbar().statusPill()->look().label, QString("Capturing"));
    QVERIFY(window().toolbar().statusPill()->toolTip().startsWith(
        QString("Capturing on 127.0.0.1:%1.").arg(port)));

    std::string body;
    QCOMPARE(curl({origin_->url("/first")}, &body), 0);
    QCOMPARE(body, "hello from origin");
    auto& store = window().store();
    // Rows arrive some time after the proxy records them, so the store is polled until the /first
    // row appears with status 200.
    QVERIFY(waitFor([&] {
      for (const auto& row : store.transactions()) {
        if (row.path == "/first" && row.statusCode == 200) return true;
      }
      return false;
    }));

    // A burst: a hundred requests cost a re-read per 200 ms at most, not one per request or per
    // flush. curl runs beside the event loop, so the window sees the flushes as they come.
    std::atomic<int> flushes{0};
    // Counts every change notification posted during the burst, which gives the upper bound for
    // re-reads below.
    auto token =
        DarwinNotify::observe(AppConstants::Notify::transactionsDidChange, [&] { ++flushes; });
    int reloadsBefore = store.reloadsStarted();
    auto began = std::chrono::steady_clock::now();
    QStringList arguments{"-sS",
                          "-o",
                          "/dev/null",
                          "--max-time",
                          "60",
                          "-x",
                          QString("http://127.0.0.1:%1").arg(port)};
    for (int i = 0; i < 100; ++i) {
      arguments << QString::fromStdString(origin_->url("/burst/" + std::to_string(i)));
    }
    QProcess burst;
    burst.start("curl", arguments);
    QVERIFY(burst.waitForStarted());
    QVERIFY(waitFor([&] { return burst.state() == QProcess::NotRunning; }, 90000));
    QCOMPARE(burst.exitCode(), 0);
    // 101 rows are expected: the earlier /first request plus the 100 burst requests.
    QVERIFY(waitFor([&] { return store.transactions().size() >= 101; }));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count();
    DarwinNotify::stop(token);
    int reloads = store.reloadsStarted() - reloadsBefore;
    qInfo("a burst of 100 requests: %d flushes announced, %d re-reads, %lld ms", flushes.load(),
          reloads, static_cast<long long>(elapsed));
    QVERIFY(reloads >= 1);
    // Re-reads are bounded both by the 200 ms cadence and by the notifications. A burst lasting
    // 1000 ms with 40 flushes allows at most 1000/200 + 2 = 7 re-reads; with 3 flushes, at most 4.
    QVERIFY2(reloads <= elapsed / 200 + 2 && reloads <= flushes.load() + 1,
             qPrintable(QString("%1 reloads in %2 ms").arg(reloads).arg(elapsed)));
    QVERIFY(window().toolbar().clearAction()->isEnabled());

    // Ctrl+K shows the toast at once. The store empties later, and the toast must disappear within
    // 10 s.
    QTest::keyClick(&window(), Qt::Key_K, Qt::ControlModifier);
    QCOMPARE(window().toast().text(), std::optional<QString>("Capture cleared"));
    QVERIFY(waitFor([&] { return store.transactions().empty(); }));
    QVERIFY(waitFor([&] { return !window().toast().text().has_value(); }, 10000));

    stopCapturing();
    // Stopping puts back the automatic configuration prepared in initTestCase.
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
    QCOMPARE(gsettingsGet(proxySchema, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
    QCOMPARE(window().toolbar().statusPill()->look().label, QString("Idle"));
  }

  void anUntrustedRootWhileCapturingShowsTheTrustBanner() {
    startCapturing();
    // The engine makes its root at start; nothing in this private desktop trusts it.
    window().refreshTrust();
    // Either state is accepted. The check runs after refreshTrust returns, so the result is
    // polled.
    QVERIFY(waitFor([&] {
      return window().trust() == TrustCheck::State::untrusted ||
             window().trust() == TrustCheck::State::noCA;
    }));
    QVERIFY(waitFor([&] { return window().trustBanner().isVisibleTo(&window()); }));
    QVERIFY(window().trustBanner().headline().contains("this computer"));
    // No store was ever given the root: the banner names none of them.
    QVERIFY2(window().trustBanner().detail().endsWith("Not installed yet."),
             qPrintable(window().trustBanner().detail()));
    QVERIFY2(!window().trustBanner().detail().contains("Not trusted in"),
             qPrintable(window().trustBanner().detail()));
    // The banner belongs to the traffic view: switching to Rules hides it, and returning shows it
    // again.
    window().setSidebar(SidebarItem::of(SidebarItem::Case::rules));
    QCOMPARE(window().windowTitle(), QString("Rules"));
    QVERIFY(!window().trustBanner().isVisibleTo(&window()));
    // The trust button is looked up by object name while Rules is shown. It is clicked only after
    // returning, and it moves the sidebar to the certificate page.
    auto* trust = window().findChild<QPushButton*>("trustCertificate");
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    QVERIFY(window().trustBanner().isVisibleTo(&window()));
    QTest::mouseClick(trust, Qt::LeftButton);
    QCOMPARE(window().sidebar(), SidebarItem::of(SidebarItem::Case::certificate));
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    stopCapturing();
    QVERIFY(!window().trustBanner().isVisibleTo(&window()));
  }

  // The shared NSS database holds the root without trust (a user took it away): the banner names
  // that store; once the database is gone again the root reads as not installed.
  void aStoreThatHoldsButRefusesTheRootIsNamedInTheTrustBanner() {
    auto directory = std::filesystem::path(QDir::homePath().toStdString()) / ".pki" / "nssdb";
    // The database is removed first so create() starts from an empty store in this private home.
    std::filesystem::remove_all(directory);
    ProcessRunner runner;
    NSSDatabase database(runner, directory);
    QVERIFY(database.create().succeeded());
    auto der = RootCA::loadOrCreate().certificateDER();
    // The trust string ,, sets no trust flags in any of NSS's three categories, so the store holds
    // the root but does not trust it.
    QVERIFY(database.add(der, NSSDatabase::nicknameFor(der, RootCA::commonName), ",,").succeeded());
    startCapturing();
    auto& banner = window().trustBanner();
    window().refreshTrust();
    QVERIFY2(waitFor([&] { return banner.detail().endsWith("Not trusted in: ~/.pki/nssdb."); }),
             qPrintable(banner.detail()));
    QCOMPARE(window().trust(), std::optional(TrustCheck::State::untrusted));
    QVERIFY(banner.isVisibleTo(&window()));
    QVERIFY(!banner.detail().contains("Not installed yet"));

    // Removing the database again turns the detail back to Not installed yet, while the banner
    // stays visible.
    std::filesystem::remove_all(directory);
    window().refreshTrust();
    QVERIFY2(waitFor([&] { return banner.detail().endsWith("Not installed yet."); }),
             qPrintable(banner.detail()));
    QVERIFY(banner.isVisibleTo(&window()));
    stopCapturing();
  }

  void aStrandedSettingShowsTheBannerUntilSwitchedOff() {
    strandProxySettings(9191);
    bool repaired = false;
    // The repair reports completion through its callback. The stranded settings then leave the
    // controller in its stranded state, and the banner shows.
    controller().repairAfterUncleanExit([&] { repaired = true; });
    QVERIFY(waitFor([&] { return repaired; }));
    QVERIFY(controller().isStranded());
    QVERIFY(window().strandedBanner().isVisibleTo(&window()));
    QVERIFY(window().strandedBanner().headline().startsWith("This computer is still routing"));
    // Switching off from the banner sets the desktop proxy mode to none. The banner hides once the
    // controller is no longer stranded.
    QTest::mouseClick(window().findChild<QPushButton*>("strandedSwitchOff"), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !controller().isStranded(); }));
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'none'");
    QVERIFY(!window().strandedBanner().isVisibleTo(&window()));
  }

  void aBlockFromTheWindowAndAnotherProcessesRuleBothSurvive() {
    // A separate executable writes a no-cache rule into the shared directory before the window
    // writes its block.
    QCOMPARE(runTool(wirelark::testing::rulesWriterExecutable(),
                     {QString::fromStdString(AppTestEnvironment::sharedDirectory().string()),
                      "other-process.example"}),
             0);
    window().block("ads.example");
    QCOMPARE(window().toast().text(), std::optional<QString>("Blocking ads.example"));
    auto stored = RulesStore::load();
    // Both lists survive: the window's block is kept alongside the other process's write, not
    // saved over it.
    QCOMPARE(stored.blockList, std::vector<std::string>{"ads.example"});
    QCOMPARE(stored.noCacheList, std::vector<std::string>{"other-process.example"});
  }

  void pausedMessagesAskForAttentionOnlyWhenTheirCountGrows() {
    QSignalSpy attention(&window(), &RootSplitView::attentionRequested);
    auto writer = CaptureStore::open(CaptureStore::Role::writer);
    std::string session = makeUUID();
    writer->startSession({session, currentTime(), std::nullopt, std::nullopt});
    // Rows noted breakpoint-paused are the ones pausedCount reports. Each row gets a fresh id in
    // the same session.
    auto paused = [&](int64_t seq) {
      Transaction row(makeUUID(), session, seq, currentTime(), "http", "GET", "paused.test",
                      "paused.test", "/", "1.1", "127.0.0.1");
      row.note = "breakpoint-paused";
      return row;
    };
    auto first = paused(1);
    auto second = paused(2);
    writer->save({first, second}, false);
    // Saving alone does not refresh the window; posting the change notification is what triggers
    // the reload.
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return window().pausedCount() == 2; }));
    QCOMPARE(attention.count(), 1);  // two pauses in one reload: one request
    writer->deleteTransactions({first.id});
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return window().pausedCount() == 1; }));
    QCOMPARE(attention.count(), 1);  // an answered pause asks for nothing
    // Clearing every row leaves the shared capture store empty for the tests that follow.
    writer->clearAll();
    DarwinNotify::post(AppConstants::Notify::transactionsDidChange);
    QVERIFY(waitFor([&] { return window().store().transactions().empty(); }));
  }

  void thePlacementToggleAndTheMenuAgree() {
    RootSplitView::setPlacement(InspectorPlacement::right);
    // setPlacement is static, so the window is told of the change to bring its toggle's text in
    // line.
    window().placementChanged();
    QCOMPARE(window().placementToggle()->text(), QString("Move Inspector to Bottom"));
    app_->togglePlacementAction()->trigger();
    QCOMPARE(RootSplitView::placement(), InspectorPlacement::bottom);
    // The menu action persists the new placement under mac.inspectorPlacement in user defaults.
    QCOMPARE(userDefaults()->value("mac.inspectorPlacement").toString(), QString("bottom"));
    QCOMPARE(window().placementToggle()->text(), QString("Move Inspector to Right"));
    window().placementToggle()->trigger();
    QCOMPARE(RootSplitView::placement(), InspectorPlacement::right);
  }

  void aKilledCaptureIsRepairedAtTheNextLaunch() {
    prepareAutoConfiguration();
    // With this setting, the child reaches manual mode without any click. sync writes the setting
    // out before the child starts.
    userDefaults()->setValue("mac.startCapturingAtLaunch", true);
    userDefaults()->sync();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(wirelark::testing::appExecutable(), {});
    QVERIFY(child.waitForStarted());
    QVERIFY(waitFor([&] { return gsettingsGet(proxySchema, "mode") == "'manual'"; }, 60000));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished();
    // The setting is removed so no later launch starts capturing by itself.
    userDefaults()->remove("mac.startCapturingAtLaunch");
    userDefaults()->sync();
    // The next launch: its controller's repair puts the user's settings back.
    ProxyController::Options options;
    // The new controller is pointed at the same shared directory the killed app used, so its
    // repair restores that app's capture.
    options.supportDirectory = AppTestEnvironment::sharedDirectory();
    ProxyController next(std::move(options));
    bool repaired = false;
    next.repairAfterUncleanExit([&] { repaired = true; });
    QVERIFY(waitFor([&] { return repaired; }));
    QCOMPARE(next.repairedServices(), QStringList{"GNOME"});
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'auto'");
    QCOMPARE(gsettingsGet(proxySchema, "autoconfig-url"), "'http://wpad.corp/wpad.dat'");
  }

  // Last: the application quits here.
  void closingWhileCapturingQuitsOnlyAfterTheRestoreAndTheSessionEnd() {
    prepareAutoConfiguration();
    startCapturing();
    QCOMPARE(curl({origin_->url("/last")}), 0);
    // terminating is observed twice. The spy counts emissions, and the connection samples the
    // proxy mode at that moment, showing the restore happened before termination.
    QSignalSpy terminating(&app_->delegate(), &AppDelegate::terminating);
    std::string modeAtExit;
    connect(&app_->delegate(), &AppDelegate::terminating, this,
            [&] { modeAtExit = gsettingsGet(proxySchema, "mode"); });
    window().close();
    // Closing while capturing does not hide the window at once; it stays until the restore and the
    // session end complete.
    QVERIFY(window().isVisible());  // the window stays until the answer comes
    QVERIFY(waitFor([&] { return terminating.count() == 1; }));
    QCOMPARE(modeAtExit, "'auto'");
    // The capture's last row is stored and its session has its end.
    auto reader = CaptureStore::open(CaptureStore::Role::reader);
    std::optional<std::string> lastSession;
    // The /last row's session is looked up, and that session must have an end time.
    for (const auto& row : reader->fetchAll(5000)) {
      if (row.path == "/last") lastSession = row.sessionId;
    }
    QVERIFY(lastSession.has_value());
    bool ended = false;
    for (const auto& session : reader->fetchSessions()) {
      if (session.id == *lastSession) ended = session.endedAt.has_value();
    }
    QVERIFY(ended);
  }

  void cleanupTestCase() {
    // The origin is released before the app, the reverse of the order in which initTestCase
    // created them.
    origin_.reset();
    app_.reset();
  }
};

WIRELARK_APP_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
