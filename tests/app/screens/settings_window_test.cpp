// The Settings window on the real application: the HTTP/2 switch reaches a running engine (curl
// through it against an HTTP/2 origin), the port field, where the engine listens, the system
// proxy reset and the diagnostics consent.
#include "app/screens/settings_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/onboarding/telemetry.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "shared/rules/rules_store.h"
#include "support/tool_process.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reports whether a TCP connect to loopback `port` succeeds at this moment, so `waitFor` can poll
// it until a server listens. The socket is closed on both outcomes, so repeated polling holds no
// descriptors open.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Clicks 6 pixels in from the toggle's left edge, halfway down, rather than at the widget's centre
// as a plain `mouseClick` would.
void clickToggle(QAbstractButton* toggle) {
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
}

}  // namespace

// One application and one nghttpd HTTP/2 origin serve every slot, and slots run in declaration
// order with state carried between them. For example, the port slot expects the engine that the
// HTTP/2 slot started to still be running, and it stops that engine itself.
class SettingsWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  // The nghttpd origin, started in `initTestCase` and killed in `cleanupTestCase`.
  QProcess origin_;
  // A free loopback port chosen in `initTestCase`; 0 before that.
  uint16_t originPort_ = 0;
  TestCertificates certificates_;

  ProxyController& controller() { return app_->controller(); }
  SettingsWindow& settings() { return *app_->settingsWindow(); }

  // Whether the proxy decrypts: the engine makes its leaf issuer in the background after start,
  // and until then connections pass through unread.
  bool decrypting() {
    // `-k` lets curl accept any certificate the proxy presents. `-o /dev/null` drops the body,
    // because only the verbose handshake log is read.
    std::string verbose;
    runTool("curl",
            {"-v", "-k", "-o", "/dev/null", "--max-time", "60", "-x",
             QString("http://127.0.0.1:%1").arg(controller().state().port),
             QString("https://localhost:%1/").arg(originPort_)},
            &verbose);
    // The app's CA name shows up as the issuer only when the proxy presents its own leaf, which
    // means it has stopped passing the connection through.
    return verbose.find("issuer: CN=Wirelark CA") != std::string::npos;
  }

  // What the proxy's side of the decrypted connection agreed with curl, which offers h2 first.
  std::string acceptedProtocol(uint16_t originPort) {
    std::string verbose;
    runTool("curl",
            {"-v", "-k", "--http2", "-o", "/dev/null", "--max-time", "60", "-x",
             QString("http://127.0.0.1:%1").arg(controller().state().port),
             QString("https://localhost:%1/").arg(originPort)},
            &verbose);
    // Picks the value off the "ALPN: server accepted h2\r\n" line, which gives "h2". Without that
    // line the whole log is returned, so the `QVERIFY2` messages show what curl printed.
    const std::string marker = "ALPN: server accepted ";
    auto at = verbose.find(marker);
    if (at == std::string::npos) return verbose;
    // When the marker is on the last line and no line break follows, `end` is npos and `substr`
    // clamps the length to the rest of the string.
    auto end = verbose.find_first_of("\r\n", at);
    return verbose.substr(at + marker.size(), end - at - marker.size());
  }

  // The HTTP version of a whole exchange through the proxy.
  std::string httpVersion(uint16_t originPort) {
    // `-w %{http_version}` writes only the version, such as "2" or "1.1". `-sS` keeps progress
    // output out of the captured text while still reporting errors.
    std::string output;
    runTool("curl",
            {"-sS", "-k", "--http2", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_version}",
             "-x", QString("http://127.0.0.1:%1").arg(controller().state().port),
             QString("https://localhost:%1/").arg(originPort)},
            &output);
    return output;
  }

 private slots:
  // The order here matters. The locale and `SSL_CERT_FILE` are set before the app launches, so the
  // port field and the engine see them, and the origin is confirmed listening before any slot
  // proxies to it.
  void initTestCase() {
    // A locale that groups digits: the port must still read 9191.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    certificates_ = makeTestCertificates(AppTestEnvironment::root() / "origin-tls");
    const auto& certificates = certificates_;
    // The engine checks the origin's certificate against this test CA.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.caCertificate.string()));
    originPort_ = freeLoopbackPort();
    auto docroot = AppTestEnvironment::root() / "docroot";
    std::filesystem::create_directories(docroot);
    origin_.start("/usr/sbin/nghttpd",
                  {"-d", QString::fromStdString(docroot.string()), QString::number(originPort_),
                   QString::fromStdString(certificates.key.string()),
                   QString::fromStdString(certificates.certificate.string())});
    QVERIFY(origin_.waitForStarted());
    // `waitForStarted` only means the process was spawned; polling `accepts` waits until nghttpd
    // actually listens.
    QVERIFY(waitFor([&] { return accepts(originPort_); }));

    prepareAutoConfiguration();
    app_ = launchReturningUser();
    QVERIFY(app_->launched());
    app_->showSettings();
    QVERIFY(app_->settingsWindow());
    QVERIFY(QTest::qWaitForWindowExposed(&settings()));
  }

  // The engine is stopped while the app still exists, and only then is the app destroyed. The C
  // locale is restored for whatever runs next in the process.
  void cleanupTestCase() {
    QVERIFY(stopAndWait(controller()));
    app_.reset();
    origin_.kill();
    origin_.waitForFinished();
    QLocale::setDefault(QLocale::c());
  }

  void theWindowHasItsThreeTabsAtAFixedSize() {
    QCOMPARE(settings().size(), QSize(540, 460));
    QCOMPARE(settings().tabs()->count(), 3);
    QCOMPARE(settings().tabs()->tabText(0), QString("General"));
    QCOMPARE(settings().tabs()->tabText(1), QString("Proxy"));
    QCOMPARE(settings().tabs()->tabText(2), QString("Privacy"));
    // Shown again, it is the same window.
    auto* first = app_->settingsWindow();
    // Asking for the window a second time must reuse the existing window, not build a new one.
    app_->showSettings();
    QCOMPARE(app_->settingsWindow(), first);
  }

  void theGeneralTabStoresStartAtLaunchAndShowsTheVersion() {
    auto* general = settings().general();
    QVERIFY(!general->startAtLaunch()->isChecked());
    // Each click writes the user default straight away, with no separate save step.
    clickToggle(general->startAtLaunch());
    QVERIFY(userDefaults()->value("mac.startCapturingAtLaunch").toBool());
    clickToggle(general->startAtLaunch());
    QVERIFY(!userDefaults()->value("mac.startCapturingAtLaunch").toBool());
    QCOMPARE(general->installed()->text(),
             QString::fromStdString(UpdateChecker::installedVersionWithBuild()));
    QVERIFY(!general->available()->isVisibleTo(general));
    // Only https pages are opened.
    QVERIFY(!GeneralSettings::openPage(QUrl("file:///etc/passwd")));
    QVERIFY(!GeneralSettings::openPage(QUrl("http://example.invalid/download")));
    // The list is cleared so the comparison below sees only the one https page; the refused file
    // and http URLs must never reach it.
    AppTestEnvironment::openedUrls().clear();
    QVERIFY(GeneralSettings::openPage(QUrl("https://downloads.example/notes")));
    QCOMPARE(AppTestEnvironment::openedUrls(),
             std::vector<QUrl>{QUrl("https://downloads.example/notes")});
  }

  void turningHTTP2OffReachesTheEngine() {
    // An HTTP/1.1 origin too: with HTTP/2 off the proxy speaks HTTP/1.1 to the origin as well.
    LocalOrigin plain(AppTestEnvironment::root() / "plain-origin",
                      {.body = "hello", .tls = certificates_});
    controller().start(ProxyController::capturePort, false);
    QVERIFY(waitFor([&] { return controller().state().isRunning(); }));
    auto* proxy = settings().proxy();
    QVERIFY(proxy->http2()->isChecked());
    // The 90-second limit covers the engine creating its leaf issuer in the background; until that
    // is done, curl sees the origin's own certificate.
    QVERIFY(waitFor([&] { return decrypting(); }, 90000));
    QCOMPARE(acceptedProtocol(originPort_), std::string("h2"));
    QCOMPARE(httpVersion(originPort_), std::string("2"));

    // The Proxy tab is brought to the front so the toggle is visible to receive the mouse click.
    settings().tabs()->setCurrentWidget(proxy);
    clickToggle(proxy->http2());
    // Both the stored rules and the app's in-memory copy must show the change.
    QVERIFY(!RulesStore::load().http2Enabled);
    QVERIFY(!app_->rules().rules().http2Enabled);
    // The engine takes the saved rules up on its own thread; a busy machine delays that.
    std::string protocol;
    // `protocol` is assigned inside the lambda, so a timeout reports the last value curl printed.
    QVERIFY2(waitFor([&] { return (protocol = acceptedProtocol(originPort_)) == "http/1.1"; }),
             protocol.c_str());
    QCOMPARE(httpVersion(plain.port()), std::string("1.1"));

    // Another screen's save moves the switch, and the engine offers HTTP/2 again.
    app_->rules().update([](CaptureRules& rules) { rules.http2Enabled = true; });
    QVERIFY(proxy->http2()->isChecked());
    QVERIFY2(waitFor([&] { return (protocol = acceptedProtocol(originPort_)) == "h2"; }),
             protocol.c_str());
  }

  void thePortAndWhereTheEngineListens() {
    auto* proxy = settings().proxy();
    QVERIFY(controller().state().isRunning());
    // While the engine runs, the label shows its address and the port field is locked.
    QCOMPARE(proxy->listeningOn()->text(), QString("127.0.0.1:%1").arg(controller().state().port));
    QVERIFY(!proxy->portField()->isEnabled());
    QVERIFY(stopAndWait(controller()));
    QCOMPARE(proxy->listeningOn()->text(), QString::fromUtf8("—"));
    QVERIFY(proxy->portField()->isEnabled());
    // 9191 without the locale's grouping.
    QCOMPARE(proxy->portField()->text(), QString("9191"));
    struct Case {
      const char* typed;
      int stored;
    };
    // Entries that are out of range ("70000"), negative or not numeric leave the value from the
    // entry before them in place. "9292" comes first so those entries have a stored value to keep,
    // and "0" is accepted and stored as 0.
    const Case cases[] = {{"9292", 9292}, {"70000", 9292}, {"-1", 9292}, {"abc", 9292}, {"0", 0}};
    for (const auto& c : cases) {
      proxy->portField()->setFocus();
      // Selecting all makes the typed text replace the field's current value instead of adding to
      // it.
      proxy->portField()->selectAll();
      QTest::keyClicks(proxy->portField(), c.typed);
      QTest::keyClick(proxy->portField(), Qt::Key_Return);
      QCOMPARE(userDefaults()->value("mac.proxyPort").toInt(), c.stored);
    }
  }

  void resetSystemProxyUnderTheKeyfileBackend() {
    auto* proxy = settings().proxy();
    // The GNOME proxy mode is forced to manual first, so the reset has something to undo.
    gsettingsSet("org.gnome.system.proxy", "mode", "'manual'");
    QTest::mouseClick(proxy->resetButton(), Qt::LeftButton);
    QVERIFY(waitFor([] { return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }));
    QCOMPARE(proxy->systemProxy()->text(), QString("Untouched"));
    QVERIFY(!proxy->notConfigured()->isVisibleTo(proxy));
  }

  void theDiagnosticsSwitchStoresItsAnswerAndRunsTheBreadcrumbFile() {
    auto* privacy = settings().privacy();
    bool before = app_->consent().isGranted();
    // Consent may already be granted from an earlier run, so the switch is first brought to off.
    if (before) clickToggle(privacy->diagnostics());
    QVERIFY(!app_->consent().isGranted());
    QVERIFY(!CrashReporting::clientRunning());
    clickToggle(privacy->diagnostics());
    QVERIFY(app_->consent().isGranted());
    QVERIFY(CrashReporting::clientRunning());
    auto file = CrashReporting::reportFile();
    QVERIFY(file.has_value());
    // The report file can appear after the client starts, so its existence is polled rather than
    // checked once.
    QVERIFY(waitFor([&] { return std::filesystem::exists(*file); }));
    clickToggle(privacy->diagnostics());
    QVERIFY(!app_->consent().isGranted());
    QVERIFY(!CrashReporting::clientRunning());
    // Turning diagnostics off stops the client and removes the report file as well.
    QVERIFY(!std::filesystem::exists(*file));
    // A fresh consent object reads the stored answer.
    TelemetryConsent reread(userDefaults());
    QVERIFY(!reread.isGranted());
    QVERIFY(!reread.isUnanswered());
  }
};

WIRELARK_APP_TEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
