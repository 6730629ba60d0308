// The inspector's own buttons through the real main window: the engine on loopback, real curl
// clients, local origins (one behind TLS), the rules file and the root trusted in the private
// desktop's certificate database. Each press is seen by its effect: what "config.json" holds,
// whether the next connection is decrypted, what the origin received.
#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QSignalSpy>
#include <fstream>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/inspector/connection_notice.h"
#include "app/inspector/inspector_view.h"
#include "app/inspector/summary_header.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "app/targeting/app_targeting.h"
#include "app/traffic/traffic_actions.h"
#include "app/traffic/traffic_area.h"
#include "app/traffic/traffic_table.h"
#include "ca/root_ca.h"
#include "shared/rules/rules_store.h"
#include "system/ca_trust_manager.h"

using namespace wirelark;
using namespace wirelark::testing;

class InspectorActionsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;
  std::unique_ptr<LocalOrigin> plainOrigin_;
  std::unique_ptr<LocalOrigin> secureOrigin_;
  // The test CA (for the origin) and our root (for what the engine presents), for a curl that
  // accepts both a tunnel and a decrypted connection.
  QString bothRoots_;
  // The test origins' CA alone.
  QString testCA_;

  RootSplitView& window() { return app_->mainWindow(); }
  ProxyController& controller() { return app_->controller(); }

  // curl through the proxy; `roots` is the CA file it trusts, the test CA alone when empty (so
  // it refuses the certificate Wirelark presents).
  int curl(QStringList arguments, const QString& roots, std::string* output = nullptr) {
    QStringList common{"-sS", "--max-time", "30", "-x",
                       QString("http://127.0.0.1:%1").arg(controller().state().port)};
    if (!roots.isEmpty()) common << "--cacert" << roots;
    return runTool("curl", common + arguments, output);
  }

  std::set<std::string> rowIDs() {
    std::set<std::string> ids;
    for (const auto& row : window().store().transactions()) ids.insert(row.id);
    return ids;
  }

  // The first row that came after `before` and that `accept` takes; on a time-out, what was
  // captured is logged.
  Transaction newRow(const std::set<std::string>& before,
                     const std::function<bool(const Transaction&)>& accept) {
    Transaction found;
    bool ok = waitFor([&] {
      for (const auto& row : window().store().transactions()) {
        if (!before.contains(row.id) && accept(row)) {
          found = row;
          return true;
        }
      }
      return false;
    });
    if (!ok) {
      for (const auto& row : window().store().transactions()) {
        qWarning() << row.scheme.c_str() << row.host.c_str() << row.path.c_str()
                   << Transaction::rawValue(row.state).data()
                   << row.stateDetail.value_or("-").c_str() << row.statusCode.value_or(0);
      }
    }
    return found;
  }

  static bool decrypted(const Transaction& row, const std::string& path) {
    return row.path == path && row.scheme == "https" && row.statusCode == 200;
  }

  // Selects the row in the table and waits for the inspector to show it.
  bool select(const Transaction& row) {
    window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
    auto& table = window().trafficArea().table();
    auto& inspector = window().inspector();
    return waitFor([&] {
      table.selectIDs({row.id});
      const auto& shown = inspector.state().transaction;
      return shown && shown->id == row.id && inspector.isVisibleTo(&window());
    });
  }

  QPushButton* noticeButton(const QString& text) {
    auto* notice = window().inspector().notice();
    return notice ? notice->button(text) : nullptr;
  }

  QAction* headerItem(const QString& text) {
    auto* header = window().inspector().header();
    if (!header || !header->actionsMenu()) return nullptr;
    for (auto* action : header->actionsMenu()->actions()) {
      if (action->text() == text) return action;
    }
    return nullptr;
  }

  void setDecryption(std::vector<std::string> hosts) {
    app_->rules().update([&](CaptureRules& rules) {
      rules.sslProxyingAll = false;
      rules.sslProxyingList = hosts;
      rules.sslProxyingApps.clear();
    });
    controller().engine().forgetPinned(std::nullopt);
  }

  std::string secureURL(const std::string& path) { return secureOrigin_->url(path); }

 private slots:
  void initTestCase() {
    auto certificates = makeTestCertificates(AppTestEnvironment::root() / "certificates");
    // The engine verifies origins; the test origin's CA stands in for the system store (curl, a
    // child, reads it too).
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.caCertificate.string()));
    testCA_ = QString::fromStdString(certificates.caCertificate.string());
    resetProxySettings();
    // A returning user: the first-run sheets have been answered, so none of them takes the
    // keyboard from the window. Tunnels and every client stay in the list.
    userDefaults()->setValue("telemetry.consent.policyVersion", 1);
    userDefaults()->setValue("mac.setupCompleted", true);
    userDefaults()->setValue(TrafficArea::hideEncryptedKey, false);
    userDefaults()->setValue(TrafficArea::hideSystemKey, false);
    WirelarkApp::Options options;
    options.updates = UpdateChecker::Options{};
    auto controllerOptions = patientAttribution();
    controllerOptions.statusInterval = std::chrono::milliseconds(300);
    options.controller = std::move(controllerOptions);
    app_ = std::make_unique<WirelarkApp>(std::move(options));
    app_->launch();
    QVERIFY(waitFor([&] { return app_->launched(); }));
    QVERIFY(QTest::qWaitForWindowExposed(&window()));

    // The root, trusted in the private desktop's certificate database before capture starts, so
    // the window's trust check (run as capture starts) finds it trusted.
    auto root = RootCA::loadOrCreate();
    CATrustManager::install(root.certificateDER());
    auto bundle = AppTestEnvironment::root() / "both-roots.pem";
    {
      std::ifstream testCA(certificates.caCertificate, std::ios::binary);
      std::ofstream out(bundle, std::ios::binary);
      out << testCA.rdbuf() << "\n" << root.certificatePEM();
    }
    bothRoots_ = QString::fromStdString(bundle.string());

    // Capture with the desktop pointed at it, so a repeated request goes through the proxy too.
    window().targeting().startCapture();
    QVERIFY(waitUntilIntercepting(controller()));
    window().refreshTrust();
    QVERIFY(waitFor([&] { return window().trust() == TrustCheck::State::trusted; }, 90000));
    plainOrigin_ = std::make_unique<LocalOrigin>(AppTestEnvironment::root() / "plain",
                                                 LocalOrigin::Options{.body = "plain answer"});
    secureOrigin_ = std::make_unique<LocalOrigin>(
        AppTestEnvironment::root() / "secure",
        LocalOrigin::Options{.body = "secret answer", .tls = certificates});
    QVERIFY(plainOrigin_->port() != 0 && secureOrigin_->port() != 0);
  }

  void decryptButtonsPutTheAppOrTheHostIntoTheRules() {
    struct Case {
      const char* button;
      // Whether "config.json" now decrypts what the undecrypted row came from.
      std::function<bool(const CaptureRules&, const Transaction&)> written;
    } cases[] = {
        {"Decrypt curl",
         [](const CaptureRules& rules, const Transaction& row) {
           return row.clientAppID &&
                  rules.sslProxyingApps == std::vector<std::string>{*row.clientAppID} &&
                  rules.sslProxyingList.empty();
         }},
        {"Only decrypt this host",
         [](const CaptureRules& rules, const Transaction&) {
           return rules.sslProxyingList == std::vector<std::string>{"127.0.0.1"} &&
                  rules.sslProxyingApps.empty();
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
      ++round;
      setDecryption({});
      auto before = rowIDs();
      int seen = secureOrigin_->requests();
      std::string body;
      QCOMPARE(curl({QString::fromStdString(secureURL("/hidden")), "-o", "/dev/null"}, bothRoots_),
               0);
      auto tunnelled = newRow(before, [](const Transaction& row) {
        return row.state == Transaction::State::tunnelled && row.stateDetail == "ssl-not-proxied";
      });
      QVERIFY2(!tunnelled.id.empty(), c.button);
      QVERIFY(tunnelled.clientAppID);
      QVERIFY(select(tunnelled));
      auto* button = noticeButton(c.button);
      QVERIFY2(button, c.button);
      QTest::mouseClick(button, Qt::LeftButton);
      QVERIFY2(c.written(RulesStore::load(), tunnelled), c.button);

      // The next connection is read: a row with its scheme and status.
      before = rowIDs();
      std::string path = "/after-" + std::to_string(round);
      QCOMPARE(curl({QString::fromStdString(secureURL(path))}, bothRoots_, &body), 0);
      QCOMPARE(body, std::string("secret answer"));
      QVERIFY2(
          !newRow(before, [&](const Transaction& row) { return decrypted(row, path); }).id.empty(),
          c.button);
      QCOMPARE(secureOrigin_->requests(), seen + 2);
    }
    setDecryption({});
  }

  void aRefusedHostCanBeRetriedOrNoLongerDecrypted() {
    setDecryption({"127.0.0.1"});
    // A client that pins refuses what Wirelark presents; the engine remembers it and passes the
    // client's next connection through unread, where it meets the origin's own certificate.
    auto port = controller().state().port;
    auto before = rowIDs();
    QVERIFY(pinningClient(port, secureOrigin_->port(), testCA_) != 0);
    auto refused = newRow(before, [](const Transaction& row) { return row.isPinningRejected(); });
    QVERIFY(!refused.id.empty());
    QVERIFY(waitFor([&] { return !controller().engine().router().pinnedHosts().empty(); }));
    before = rowIDs();
    std::string chain;
    QCOMPARE(pinningClient(port, secureOrigin_->port(), bothRoots_, &chain), 0);
    // (The test origins' CA is "Wirelark Test CA", ours "Wirelark CA".)
    QVERIFY2(chain.find("Wirelark Test CA") != std::string::npos, chain.c_str());
    QVERIFY2(chain.find("Wirelark CA") == std::string::npos, chain.c_str());
    auto blind = newRow(before, [](const Transaction& row) { return row.isPinningRejected(); });
    QVERIFY(!blind.id.empty());
    QVERIFY(!blind.statusCode);

    QVERIFY(select(refused));
    auto* retry = noticeButton("Try Again");
    QVERIFY(retry);
    QVERIFY(noticeButton("Stop Decrypting 127.0.0.1"));
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(retry->text(), QString("Will Retry on Next Connection"));
    QVERIFY(!retry->isEnabled());
    QVERIFY(controller().engine().router().pinnedHosts().empty());
    // Decrypted again: the client meets Wirelark's certificate.
    QCOMPARE(pinningClient(port, secureOrigin_->port(), bothRoots_, &chain), 0);
    QVERIFY2(chain.find("Wirelark CA") != std::string::npos, chain.c_str());

    // Refused again, and this time the host is taken off the list.
    before = rowIDs();
    QVERIFY(pinningClient(port, secureOrigin_->port(), testCA_) != 0);
    refused = newRow(before, [](const Transaction& row) { return row.isPinningRejected(); });
    QVERIFY(select(refused));
    auto* stop = noticeButton("Stop Decrypting 127.0.0.1");
    QVERIFY(stop);
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(RulesStore::load().sslProxyingList.empty());
    QCOMPARE(window().toast().text(), std::optional<QString>("Stopped decrypting 127.0.0.1"));
    // No longer listed: the notice offers no stop any more.
    QVERIFY(waitFor([&] { return !noticeButton("Stop Decrypting 127.0.0.1"); }));
    before = rowIDs();
    QCOMPARE(curl({QString::fromStdString(secureURL("/unlisted")), "-o", "/dev/null"}, bothRoots_),
             0);
    QVERIFY(!newRow(before, [](const Transaction& row) {
               return row.state == Transaction::State::tunnelled &&
                      row.stateDetail == "ssl-not-proxied";
             }).id.empty());
  }

  void repeatAndCopyAsCurlFromTheHeaderReachTheOrigin() {
    setDecryption({"127.0.0.1"});
    struct Case {
      const char* name;
      LocalOrigin* origin;
      std::string path;
      QStringList extra;  // curl's arguments besides the address
      std::string method;
      std::optional<std::string> body;
    } cases[] = {
        {"plain POST",
         plainOrigin_.get(),
         "/posted?x=1",
         {"--data-binary", "a=1&b=2"},
         "POST",
         std::string("POST a=1&b=2")},
        {"decrypted GET", secureOrigin_.get(), "/fetched", {}, "GET", std::nullopt},
    };
    for (const auto& c : cases) {
      auto before = rowIDs();
      std::string answer;
      QCOMPARE(curl(QStringList{QString::fromStdString(c.origin->url(c.path))} + c.extra,
                    bothRoots_, &answer),
               0);
      auto matches = [&](const Transaction& row) {
        return row.path == c.path && row.method == c.method && row.statusCode == 200;
      };
      auto original = newRow(before, matches);
      QVERIFY2(!original.id.empty(), c.name);
      int seen = c.origin->requests();
      QVERIFY(select(original));

      // Repeat: sent again through the proxy, so the origin sees it twice and the list grows.
      QSignalSpy finished(&window().actions(), &TrafficActions::replayFinished);
      auto* repeat = headerItem("Repeat Request");
      QVERIFY(repeat);
      before = rowIDs();
      repeat->trigger();
      QVERIFY2(waitFor([&] { return finished.count() == 1; }, 90000), c.name);
      QCOMPARE(finished.at(0).at(0).toBool(), true);
      auto repeated = newRow(before, matches);
      QVERIFY2(!repeated.id.empty(), c.name);
      QCOMPARE(c.origin->requests(), seen + 1);
      // The repeat is the app's own request, and the user sees it under the default filters.
      QCOMPARE(repeated.clientApp, std::optional<std::string>("Wirelark"));
      window().setSidebar(SidebarItem::of(SidebarItem::Case::allTraffic));
      auto& listed = window().trafficArea().table().rowsModel();
      QVERIFY2(waitFor([&] { return listed.rowOf(repeated.id) >= 0; }), c.name);
      QVERIFY(select(original));

      // Copy as cURL: a command that, run, reaches the origin with the same request.
      auto* copy = headerItem("Copy as cURL");
      QVERIFY(copy);
      QApplication::clipboard()->clear();
      copy->trigger();
      QString command = QApplication::clipboard()->text();
      QVERIFY2(command.startsWith("curl "), qPrintable(command));
      std::string printed;
      // Run as it was copied, with the test origin's CA among the roots.
      int status = runTool(
          "sh", {"-c", command + " -sS --max-time 30 --cacert '" + bothRoots_ + "'"}, &printed);
      QVERIFY2(status == 0, qPrintable(command + "\n" + QString::fromStdString(printed)));
      QVERIFY2(printed.find(c.origin == secureOrigin_.get() ? "secret answer" : "plain answer") !=
                   std::string::npos,
               printed.c_str());
      QCOMPARE(c.origin->requests(), seen + 2);
      if (c.body) {
        QCOMPARE(c.origin->bodies(), (std::vector<std::string>{*c.body, *c.body, *c.body}));
      }
    }
    setDecryption({});
  }

  void cleanupTestCase() {
    if (controller().state().isRunning()) {
      bool stopped = false;
      controller().stop([&] { stopped = true; });
      QVERIFY(waitFor([&] { return stopped; }));
    }
    qunsetenv("SSL_CERT_FILE");
  }
};

WIRELARK_APP_TEST_MAIN(InspectorActionsTest)
#include "inspector_actions_test.moc"
