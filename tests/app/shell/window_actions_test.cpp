/*
 * Drives one launched app with real traffic: curl and python clients go through the capture proxy
 * to two local origins, one plain and one TLS, and the tests then act through the window's start
 * picker, sidebar, targeting calls and traffic actions. Each action is checked against what it
 * leaves behind: the capture store, the rules on disk, the config file, the toast, the clipboard
 * or an exported HAR file. QtTest runs the slots in their declared order, and later slots build on
 * earlier ones. The capture started by debugOnCurl is still running in replayResends, and rows
 * such as /from-curl/1 and the POST to /echo?x=1 are looked up again in later slots, so reordering
 * or removing a slot breaks the ones after it. initTestCase must run first, because it writes the
 * desktop entry and the certificate path before the app launches.
 */
#include <sys/stat.h>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <fstream>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/shell/capture_toolbar.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/wirelark_app.h"
#include "app/targeting/app_picker_view.h"
#include "app/targeting/app_scope_bar.h"
#include "app/targeting/app_target_menu.h"
#include "app/targeting/app_targeting.h"
#include "app/traffic/traffic_actions.h"
#include "app/traffic/transaction_presentation.h"
#include "ca/root_ca.h"
#include "shared/base/app_constants.h"
#include "shared/base/shared_storage.h"
#include "shared/inspect/code_gen.h"
#include "shared/rules/rules_store.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so tests can compare the config byte for byte before and
// after an action.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The window's targeting, sidebar and traffic actions with real traffic: the engine on loopback,
// real curl and python clients, local origins, the capture store and the rules file.
class WindowActionsTest : public QObject {
  Q_OBJECT

 private:
  // Created once in initTestCase and shared by every slot, so capture state, rules and recorded
  // rows carry over from one slot to the next.
  std::unique_ptr<WirelarkApp> app_;
  // Plain HTTP origin that answers "plain answer"; the block test reads its request count and the
  // replay test reads the bodies it received.
  std::unique_ptr<LocalOrigin> origin_;
  // TLS origin signed by the test CA that answers "secret answer"; it is read back in clear only
  // once curl is decrypted.
  std::unique_ptr<LocalOrigin> secureOrigin_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }
  // Tests read this file's bytes and modification time to tell whether a targeting action wrote to
  // disk.
  std::filesystem::path configFile() {
    return AppTestEnvironment::sharedDirectory() / "config.json";
  }

  // Copy of /bin/sleep whose path is the Exec line of the test desktop entry, so a running process
  // can be matched to that entry.
  static fs::path pickedTool() { return AppTestEnvironment::root() / "programs" / "picked-tool"; }

  // Built from the port the controller reports, so it follows whichever port the capture actually
  // listens on.
  QString proxy() { return QString("http://127.0.0.1:%1").arg(controller().state().port); }

  // Prepends silent-with-errors output, a 30 second cap and the proxy to the caller's arguments,
  // then returns curl's exit status.
  int curl(QStringList arguments, std::string* output = nullptr) {
    arguments = QStringList{"-sS", "--max-time", "30", "-x", proxy()} + arguments;
    return runTool("curl", arguments, output);
  }

  // Linear scan of the store's rows that returns the first match, or nullptr when none matches.
  const Transaction* findRow(const std::function<bool(const Transaction&)>& match) {
    for (const auto& row : window().store().transactions()) {
      if (match(row)) return &row;
    }
    return nullptr;
  }

  // The assignment inside the predicate keeps the last probe's result, so the row found on the
  // successful poll is returned; nullptr if waitFor gives up.
  const Transaction* waitForRow(const std::function<bool(const Transaction&)>& match) {
    const Transaction* found = nullptr;
    waitFor([&] { return (found = findRow(match)) != nullptr; });
    return found;
  }

  // Waits for interception rather than just a running engine, since HTTPS is only read once the
  // engine has its root loaded.
  void startCapture() {
    window().targeting().startCapture();
    QVERIFY(waitUntilIntercepting(controller()));
  }

  // Stopping is asynchronous: the callback sets the flag and waitFor polls it until the controller
  // reports completion.
  void stopCapture() {
    bool stopped = false;
    controller().stop([&] { stopped = true; });
    QVERIFY(waitFor([&] { return stopped; }));
  }

 private slots:
  void initTestCase() {
    // Certificates are made first because both SSL_CERT_FILE and the TLS origin's options need
    // them.
    auto certificates = makeTestCertificates(AppTestEnvironment::root() / "certificates");
    // The engine verifies origins; the test origin's CA stands in for the system store.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.caCertificate.string()));
    resetProxySettings();
    auto controllerOptions = patientAttribution();
    controllerOptions.statusInterval = std::chrono::milliseconds(300);
    // A desktop program the start picker offers while it runs, listed before the window reads
    // the desktop's entries.
    fs::create_directories(pickedTool().parent_path());
    // Overwrites any copy left by an earlier run so the program exists before the picker looks for
    // running apps.
    fs::copy_file("/bin/sleep", pickedTool(), fs::copy_options::overwrite_existing);
    fs::path applications = AppTestEnvironment::dataHome() / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "org.example.Picked.desktop")
        << "[Desktop Entry]\nType=Application\nName=Picked Tool\nExec=" << pickedTool().string()
        << "\n";
    // Launch happens after the desktop entry is written, because the window reads the desktop's
    // entries when it starts.
    app_ = launchReturningUser(appOptions(std::move(controllerOptions)));
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    origin_ = std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "origin",
                                            LocalOrigin::Options{.body = "plain answer"});
    secureOrigin_ = std::make_unique<LocalOrigin>(
        AppTestEnvironment::root() / "secure-origin",
        LocalOrigin::Options{.body = "secret answer", .tls = certificates});
    // A zero port means an origin failed to bind; every later request depends on both origins.
    QVERIFY(origin_->port() != 0 && secureOrigin_->port() != 0);
  }

  // Runs before any traffic, so the store is empty and the picker is what the window shows.
  void withoutTrafficTheStartPickerAsksWhatIsDebugged() {
    QVERIFY(window().store().transactions().empty());
    QVERIFY(window().showsStartPicker());
    auto& picker = window().startPicker();
    QVERIFY(picker.isVisibleTo(&window()));
    QCOMPARE(picker.titleLabel()->text(), QString("What are you debugging?"));
    QVERIFY(picker.subtitleLabel()->text().startsWith("Pick an app. Wirelark starts capturing"));
    QVERIFY(picker.secondaryButton()->isVisibleTo(&picker));
    QCOMPARE(picker.secondaryButton()->text(), QString("Capture Everything Instead"));
    // The inspector column is not beside the picker.
    QVERIFY(!window().findChild<QWidget*>("inspector")->isVisibleTo(&window()));
    // No app seen yet: the picker says how to send one's traffic to the proxy, instead of an empty
    // grid. (A desktop app of this user running now, such as a browser another program started,
    // is offered instead.)
    auto saysHowTo = [&](uint16_t port) {
      // The how-to block is shown exactly when the picker has no app cards, with or without a test
      // program running.
      QCOMPARE(picker.howTo()->isVisibleTo(&picker), picker.cards().empty());
      QVERIFY(picker.browserHint()->text().contains(QString("127.0.0.1:%1").arg(port)));
      // Every line of the hint has its room.
      auto* hint = picker.browserHint();
      // A label shorter than its heightForWidth would clip its last lines.
      QVERIFY(hint->height() >= hint->heightForWidth(hint->width()));
      QCOMPARE(picker.terminalCommands()->text(),
               QString("curl -x 127.0.0.1:%1 https://example.com\n"
                       "export https_proxy=http://127.0.0.1:%1\n"
                       "export http_proxy=http://127.0.0.1:%1")
                   .arg(port));
    };
    // With nothing started yet, the hint uses the controller's fixed capture port; the later call
    // passes the live port instead.
    saysHowTo(ProxyController::capturePort);
    QVERIFY(!picker.localhostHint()->isVisibleTo(&picker));

    // An app of the desktop that runs now is offered instead, once the picker is rebuilt.
    QProcess program;
    // sleep 120 keeps the picked tool alive long enough for the picker to see it while capture
    // runs.
    program.start(QString::fromStdString(pickedTool().string()), {"120"});
    QVERIFY(program.waitForStarted());

    // The secondary button starts capturing everything, which also hides the button and switches
    // the subtitle.
    QTest::mouseClick(picker.secondaryButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return controller().state().isRunning(); }));
    QVERIFY(waitFor([&] { return !picker.secondaryButton()->isVisibleTo(&picker); }));
    QVERIFY(picker.subtitleLabel()->text().startsWith("Capturing."));
    // Capturing with nothing to show: one line on why a local server stays missing, and what to
    // use instead, whether or not apps are offered.
    auto* localhost = picker.localhostHint();
    QVERIFY(localhost->isVisibleTo(&picker));
    QCOMPARE(localhost->text(), AppPickerView::localhostText());
    // The localhost hint must name each of these, so it explains why loopback traffic is missing
    // and what to use instead.
    for (const char* named : {"localhost", "127.0.0.1", "/etc/hosts", "<-loopback>"}) {
      QVERIFY2(localhost->text().contains(named), named);
    }
    QVERIFY(localhost->height() >= localhost->heightForWidth(localhost->width()));
    // Matches by desktop id, the entry's file name without ".desktop", rather than by the visible
    // title.
    auto offered = [&] {
      for (auto* card : picker.cards()) {
        if (card->candidate().id == "org.example.Picked") return card;
      }
      return static_cast<AppCard*>(nullptr);
    };
    // Cards arrive only once the picker is rebuilt, so this polls instead of checking once.
    QVERIFY(waitFor([&] { return offered() != nullptr; }));
    QCOMPARE(offered()->text(), QString("Picked Tool"));
    QCOMPARE(offered()->countLine(), QString("Running"));
    QVERIFY(!picker.howTo()->isVisibleTo(&picker));
    stopCapture();
    program.kill();
    // Waiting for the process to finish ensures it is really gone before capture restarts and the
    // picker rebuilds.
    program.waitForFinished();
    // With the program gone it is no longer offered; the instructions name the address capture
    // listens on.
    window().targeting().startCapture();
    // Restarting capture rebuilds the picker; both conditions must hold at once so the check sees
    // the rebuilt, card-free picker.
    QVERIFY(waitFor([&] { return controller().state().isRunning() && offered() == nullptr; }));
    saysHowTo(controller().state().port);
    stopCapture();
  }

  void curlAndPythonAreListedAndBlockRefusesTheHost() {
    startCapture();
    // One curl run fetches two URLs, which is why curl's sidebar count is 2 further down.
    QCOMPARE(curl({QString::fromStdString(origin_->url("/from-curl/1")),
                   QString::fromStdString(origin_->url("/from-curl/2"))}),
             0);
    QString script = QString(
                         "import urllib.request\n"
                         "opener = urllib.request.build_opener(urllib.request.ProxyHandler("
                         "{'http': '%1'}))\n"
                         "print(opener.open('%2', timeout=30).read().decode())\n")
                         .arg(proxy(), QString::fromStdString(origin_->url("/from-python")));
    std::string printed;
    QCOMPARE(runTool(pythonExecutable(), {"-c", script}, &printed), 0);
    QCOMPARE(printed, std::string("plain answer\n"));
    const Transaction* python =
        waitForRow([](const Transaction& row) { return row.path == "/from-python"; });
    QVERIFY(python && python->clientAppID);
    // Waits for all three rows (two from curl, one from python) so that the sidebar counts below
    // are final.
    QVERIFY(waitFor([&] { return window().store().transactions().size() >= 3; }));
    std::string pythonID = *python->clientAppID;
    // The app id recorded for the python client must contain "python".
    QVERIFY2(pythonID.find("python") != std::string::npos, pythonID.c_str());

    auto& sidebar = window().sidebarView();
    QVERIFY(waitFor([&] { return sidebar.sectionShown("Apps"); }));
    // curl is identified in the sidebar by its executable path, with "curl" as the display name.
    auto curlRow = sidebar.indexOf(SidebarItem::app("/usr/bin/curl", "curl"));
    QVERIFY(curlRow.isValid());
    QCOMPARE(curlRow.data(SidebarView::countRole).toInt(), 2);
    auto pythonRow = sidebar.indexOf(SidebarItem::app(pythonID, *python->clientApp));
    QCOMPARE(pythonRow.data(SidebarView::countRole).toInt(), 1);
    // The host as recorded (a plain request's host keeps its port).
    std::string host = python->host;
    auto domain = sidebar.indexOf(SidebarItem::domain(host));
    // Blocking names the host alone: a block entry covers every port.
    std::string name = TransactionPresentation::hostName(host);
    QString shownHost = QString::fromStdString(name);
    // All three requests went to the same origin host, so its domain row counts 3.
    QCOMPARE(domain.data(SidebarView::countRole).toInt(), 3);

    // Selecting an application narrows to it and shows its scope bar.
    sidebar.scrollTo(pythonRow);
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {},
                      sidebar.visualRect(pythonRow).center());
    QCOMPARE(window().sidebar(), std::optional(SidebarItem::app(pythonID, *python->clientApp)));
    QVERIFY(window().scopeBar().isVisibleTo(&window()));
    // Only the single python request is in scope, which gives "1 request · 1 host".
    QCOMPARE(window().scopeBar().summaryLabel()->text(),
             QString::fromUtf8("1 request \u00b7 1 host"));
    QCOMPARE(window().windowTitle(), QString::fromStdString(*python->clientApp));

    // Block from the domain's menu: written to the rules, and the next request is refused.
    auto menu = sidebar.contextMenuFor(domain);
    QAction* block = nullptr;
    for (auto* action : menu->actions()) {
      if (action->text() == "Block " + shownHost) block = action;
    }
    QVERIFY(block);
    block->trigger();
    QCOMPARE(window().toast().text(), std::optional<QString>("Blocking " + shownHost));
    auto rules = RulesStore::load();
    // Exactly one entry, stored as the host name without the port.
    QVERIFY(std::count(rules.blockList.begin(), rules.blockList.end(), name) == 1);
    std::string refused;
    // curl's exit status is ignored: the proxy refuses the connection, and only the missing origin
    // body matters.
    curl({QString::fromStdString(origin_->url("/after-block"))}, &refused);
    QVERIFY(refused.find("plain answer") == std::string::npos);
    // Refused at the connection: recorded as blocked, without a request line.
    QVERIFY(waitForRow([](const Transaction& row) { return row.isBlocked(); }));
    // The origin still counts only the three earlier requests, so the blocked request never
    // reached it.
    QCOMPARE(origin_->requests(), 3);
    // The block is removed and the sidebar reset so later slots can reach the origin and see all
    // traffic.
    app_->rules().update([&](CaptureRules& rules) { std::erase(rules.blockList, name); });
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    QVERIFY(!window().scopeBar().isVisibleTo(&window()));
  }

  void debugOnCurlTargetsItAndStartsCapture() {
    // Capture must be stopped so that the debug action itself is what starts it again.
    stopCapture();
    // Clears every decryption rule so the debug action has something to change and the toast and
    // disk checks below are meaningful.
    app_->rules().update([](CaptureRules& rules) {
      rules.sslProxyingAll = false;
      rules.sslProxyingList.clear();
      rules.sslProxyingApps.clear();
    });
    // The application menu offers curl from the traffic.
    auto& menu = window().appMenu();
    // The menu is filled when it is about to show, so the signal is emitted by hand before its
    // actions are read.
    emit menu.menu()->aboutToShow();
    QAction* curlItem = nullptr;
    for (auto* action : menu.menu()->actions()) {
      if (action->text() == "curl") curlItem = action;
    }
    QVERIFY(curlItem);
    curlItem->trigger();
    QCOMPARE(window().sidebar(), std::optional(SidebarItem::app("/usr/bin/curl", "curl")));
    QCOMPARE(window().toast().text(), std::optional<QString>("Decrypting everything from curl"));
    // Targeting curl lists only its executable path in the per-app decryption list.
    QCOMPARE(RulesStore::load().sslProxyingApps, std::vector<std::string>{"/usr/bin/curl"});
    // Running is not enough: until the engine has loaded its root, HTTPS is relayed unread.
    QVERIFY(waitUntilIntercepting(controller()));
    // Starting capture also sets the system proxy mode to manual in GNOME's settings.
    QCOMPARE(gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    QVERIFY(waitFor([&] { return window().scopeBar().stopButton()->isVisibleTo(&window()); }));

    auto rootFile = AppTestEnvironment::root() / "wirelark-root.pem";
    // curl trusts the app's root CA through this file, so the proxy's interception certificate for
    // the TLS origin is accepted.
    std::ofstream(rootFile) << RootCA::load().certificatePEM();
    std::string body;
    QCOMPARE(curl({"--cacert", QString::fromStdString(rootFile.string()),
                   QString::fromStdString(secureOrigin_->url("/secure"))},
                  &body),
             0);
    QCOMPARE(body, std::string("secret answer"));
    // A recorded https row with status 200 and the path shows the TLS exchange was decrypted, not
    // just relayed.
    QVERIFY(waitForRow([](const Transaction& row) {
      return row.path == "/secure" && row.scheme == "https" && row.statusCode == 200;
    }));

    // Targeting it again changes nothing on disk and says nothing.
    auto before = readFile(configFile());
    window().toast().show("marker");
    window().targeting().debug({"/usr/bin/curl", "curl", 0});
    QCOMPARE(readFile(configFile()), before);
    QCOMPARE(window().toast().text(), std::optional<QString>("marker"));
  }

  void hostDecryptionTogglesWriteOnlyWhenTheyChangeSomething() {
    auto& targeting = window().targeting();
    // Each step is an action, the toast it must show and whether it must write the config file.
    struct Step {
      std::function<void()> act;
      QString toast;
      bool writes;
    } steps[] = {
        {[&] { QVERIFY(targeting.decrypt("Api.Example.TEST")); }, "Decrypting api.example.test",
         true},
        {[&] { QVERIFY(targeting.decrypt("API.example.test")); },
         "api.example.test is already decrypted", false},
        {[&] { targeting.stopDecrypting("api.EXAMPLE.test"); },
         "Stopped decrypting api.EXAMPLE.test", true},
        {[&] { targeting.stopDecrypting("api.example.test"); },
         "api.example.test isn't on the SSL Proxying list", false},
        {[&] { targeting.retryPinned("pinned.example.test"); },
         "pinned.example.test will be decrypted again on its next connection", false},
        {[&] { targeting.stopDecryptingApp("org.never.listed", "Never"); },
         "Stopped decrypting Never", true},
    };
    // Steps run in order on shared state: the host is added, re-added (a no-op), removed, then
    // removed again (a no-op).
    for (auto& step : steps) {
      window().toast().show("marker");
      auto before = std::filesystem::last_write_time(configFile());
      auto bytes = readFile(configFile());
      // Without this wait, a write within the clock's resolution could keep the same modification
      // time.
      QTest::qWait(20);  // distinct modification times
      step.act();
      QCOMPARE(window().toast().text(), std::optional<QString>(step.toast));
      bool written = std::filesystem::last_write_time(configFile()) != before;
      QVERIFY2(written == step.writes, qPrintable(step.toast));
      // For steps that must not write, unchanged bytes are checked as well as the modification
      // time.
      if (!step.writes) QCOMPARE(readFile(configFile()), bytes);
    }
    // The list is empty again because the third step removed what the first added.
    QVERIFY(RulesStore::load().sslProxyingList.empty());
  }

  void replayResendsThroughTheProxyAsANewRow() {
    // Capture is still running from debugOnCurlTargetsItAndStartsCapture.
    QVERIFY(controller().state().isRunning());
    std::string answer;
    QCOMPARE(curl({"-X", "POST", "--data-binary", "payload=1&b=2",
                   QString::fromStdString(origin_->url("/echo?x=1"))},
                  &answer),
             0);
    const Transaction* original = waitForRow([](const Transaction& row) {
      return row.method == "POST" && row.path == "/echo?x=1" && row.statusCode == 200;
    });
    QVERIFY(original);
    std::string id = original->id;
    // The spy is attached before the action so a quick replayFinished emission is not missed.
    QSignalSpy finished(&window().actions(), &TrafficActions::replayFinished);
    window().handle(TrafficAction::single(TrafficAction::Kind::repeatRequest, id));
    QVERIFY(waitFor([&] { return finished.count() == 1; }, 90000));
    // The signal's first argument is true when the replay succeeded.
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(window().toast().text(), std::optional<QString>("Request sent"));
    // Replay adds a second row with the same method, path and status instead of changing the
    // original.
    QVERIFY(waitFor([&] {
      int count = 0;
      for (const auto& row : window().store().transactions()) {
        if (row.method == "POST" && row.path == "/echo?x=1" && row.statusCode == 200) ++count;
      }
      return count == 2;
    }));
    const Transaction* replayed =
        findRow([&](const Transaction& row) { return row.path == "/echo?x=1" && row.id != id; });
    QVERIFY(replayed && replayed->requestBody);
    QCOMPARE(window().store().storedBody(*replayed->requestBody),
             std::optional<std::string>("payload=1&b=2"));
    // The origin received the same body twice, so the replay resent the recorded request body.
    QCOMPARE(origin_->bodies(),
             (std::vector<std::string>{"POST payload=1&b=2", "POST payload=1&b=2"}));
    // A row that has left the list does nothing.
    window().handle(TrafficAction::single(TrafficAction::Kind::repeatRequest, "gone"));
    window().handle(TrafficAction::single(TrafficAction::Kind::showApp, "gone"));
    QCOMPARE(window().toast().text(), std::optional<QString>("No app recorded for this request"));
  }

  void copiesPutExactlyOneString() {
    const Transaction* row =
        findRow([](const Transaction& r) { return r.method == "POST" && r.path == "/echo?x=1"; });
    QVERIFY(row);
    window().handle(TrafficAction::single(TrafficAction::Kind::copyURL, row->id));
    QCOMPARE(window().toast().text(), std::optional<QString>("URL copied"));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Each copy puts a single text/plain format on the clipboard.
    QCOMPARE(data->formats(), QStringList{"text/plain"});
    QCOMPARE(data->text(), QString::fromStdString(row->url()));

    window().handle(TrafficAction::single(TrafficAction::Kind::copyCurl, row->id));
    QCOMPARE(window().toast().text(), std::optional<QString>("cURL copied"));
    // The expected text is rebuilt with the same code generator from the row's method, URL,
    // headers in recorded order and the known body, so the clipboard must match it exactly.
    CodeGen::Request request{row->method, row->url(), {}, std::string("payload=1&b=2")};
    for (const auto& header : row->requestHeaders)
      request.headers.emplace_back(header.name, header.value);
    data = QGuiApplication::clipboard()->mimeData();
    QCOMPARE(data->formats(), QStringList{"text/plain"});
    QCOMPARE(data->text().toStdString(), CodeGen::snippet(request, CodeGen::Language::curl));
  }

  void rowActionsNarrowTheListAndChangeDecryption() {
    const Transaction* row = findRow([](const Transaction& r) { return r.path == "/from-curl/1"; });
    QVERIFY(row);
    std::string id = row->id;
    // The rule lists name the host alone, without the port the row was recorded with.
    std::string name = TransactionPresentation::hostName(*row);
    QString host = QString::fromStdString(name);
    using Kind = TrafficAction::Kind;
    struct Case {
      Kind kind;
      std::optional<SidebarItem> sidebar;
      std::optional<QString> toast;
    } cases[] = {
        {Kind::showHost, SidebarItem::domain(row->host), std::nullopt},
        {Kind::showApp, SidebarItem::app("/usr/bin/curl", "curl"), std::nullopt},
        {Kind::sslProxyHost, std::nullopt, "Decrypting " + host},
        {Kind::stopDecrypting, std::nullopt, "Stopped decrypting " + host},
        {Kind::retryPinned, std::nullopt, host + " will be decrypted again on its next connection"},
        {Kind::blockHost, std::nullopt, "Blocking " + host},
        {Kind::blockHost, std::nullopt, "Blocking " + host},
    };
    // Every case starts from all traffic with a marker toast; where a case expects no toast,
    // value_or keeps "marker", so that action must leave the toast alone.
    for (const auto& c : cases) {
      window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
      window().toast().show("marker");
      window().handle(TrafficAction::single(c.kind, id));
      if (c.sidebar) QCOMPARE(window().sidebar(), c.sidebar);
      QCOMPARE(window().toast().text(), std::optional<QString>(c.toast.value_or("marker")));
    }
    // Blocking twice lists the host twice.
    auto blocks = RulesStore::load().blockList;
    // Two blockHost actions leave two identical entries in the block list.
    QCOMPARE(std::count(blocks.begin(), blocks.end(), name), 2);
    app_->rules().update([&](CaptureRules& rules) { std::erase(rules.blockList, name); });
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
  }

  void harExportWritesThreeRowsToTheChosenPathOnly() {
    // Removes any earlier capture.har in the temp directory, so the check at the end proves the
    // export wrote only to the chosen path.
    QFile::remove(QDir::temp().filePath("capture.har"));
    const auto& rows = window().store().transactions();
    QVERIFY(rows.size() >= 4);
    // Skipping the third row shows that the export takes exactly the given ids, not a range of
    // rows.
    std::set<std::string> ids = {rows[0].id, rows[1].id, rows[3].id};
    QSignalSpy finished(&window().actions(), &TrafficActions::exportFinished);
    window().handle(TrafficAction::exportHAR(ids));
    auto* dialog = window().findChild<QFileDialog*>("saveDialog");
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    auto path = AppTestEnvironment::root() / "export" / "three.har";
    std::filesystem::create_directories(path.parent_path());
    // Without this option the accept could stop at an overwrite question.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->selectFile(QString::fromStdString(path.string()));
    static_cast<QDialog*>(dialog)->accept();
    QVERIFY(waitFor([&] { return finished.count() == 1; }));
    struct stat info {};
    QCOMPARE(::stat(path.c_str(), &info), 0);
    // The exported file is readable and writable only by its owner.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    auto document = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(path)));
    auto entries = document.object()["log"].toObject()["entries"].toArray();
    QCOMPARE(entries.size(), 3);
    // The first entry is the first selected row, so the export keeps the list's order.
    QCOMPARE(entries[0].toObject()["request"].toObject()["url"].toString(),
             QString::fromStdString(rows[0].url()));
    QVERIFY(!QFile::exists(QDir::temp().filePath("capture.har")));
    std::string output;
    int status = validateHar(path, &output);
    // An exit status of 77 means the validator is missing, and the check is skipped instead of
    // failed.
    if (status == 77) QSKIP("har-validator is not installed (an optional test tool)");
    QVERIFY2(status == 0, output.c_str());
  }

  // Once the capture is cleared the picker still offers the apps the window has seen.
  void afterClearingThePickerOffersTheAppsSeenEarlier() {
    // Depends on curl rows recorded by earlier slots; clearing removes them, but the picker must
    // still remember the app.
    QVERIFY(findRow([](const Transaction& row) { return row.clientApp == "curl"; }));
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    // Clearing empties the store, which brings back the start picker.
    window().toolbar().clearAction()->trigger();
    QVERIFY(waitFor([&] { return window().store().transactions().empty(); }));
    QVERIFY(window().showsStartPicker());
    auto& picker = window().startPicker();
    AppCard* curl = nullptr;
    QVERIFY(waitFor([&] {
      curl = nullptr;
      for (auto* card : picker.cards()) {
        if (card->text() == "curl") curl = card;
      }
      return curl != nullptr;
    }));
    // The card comes from apps seen earlier, not from a running process, and says so in its count
    // line.
    QVERIFY(curl->candidate().seenEarlier);
    QCOMPARE(curl->countLine(), QString("Seen earlier"));
    QVERIFY(!picker.howTo()->isVisibleTo(&picker));
    // Picking it targets it as any other card does.
    QTest::mouseClick(curl, Qt::LeftButton);
    // Clicking the card targets it like the application menu does, which narrows the sidebar to
    // that app's id.
    QVERIFY(waitFor([&] {
      return window().sidebar() && window().sidebar()->kind == SidebarItem::Case::app &&
             window().sidebar()->id == curl->candidate().id;
    }));
  }

  void cleanupTestCase() {
    // Capture is stopped only if it is still running, and the certificate override is removed so
    // it does not outlive the test.
    if (controller().state().isRunning()) stopCapture();
    qunsetenv("SSL_CERT_FILE");
  }
};

WIRELARK_APP_TEST_MAIN(WindowActionsTest)
#include "window_actions_test.moc"
