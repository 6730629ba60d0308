// A real browser through the window's engine, as a new user first browses: headful Chromium
// under Xvfb with a fresh profile whose NSS database trusts our root, loading a local HTTPS page
// of several resources on one host (so the browser preconnects and drops spare connections).
// And a development server with a self-signed certificate, answered with a readable 502 until the
// user allows it from the inspector or in Settings.

#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/editors/rules_document.h"
#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/inspector/summary_header.h"
#include "app/screens/settings_window.h"
#include "app/shell/mac_storage.h"
#include "app/shell/proxy_controller.h"
#include "app/targeting/app_icon_cache.h"
#include "app/targeting/app_targeting.h"
#include "app/traffic/traffic_filter.h"
#include "core/routing/flow_router.h"
#include "persistence/capture_store.h"
#include "shared/rules/rules_store.h"
#include "support/browser_hosts.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

namespace fs = std::filesystem;

// Every browser run ends by this bound, loaded or not.
constexpr int browserLimitMs = 120000;

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// An X server of the test's own on a free display; stopped with the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int attempt = 0; attempt < 20 && number_ < 0; ++attempt) {
      int candidate = 200 + (static_cast<int>(::getpid()) + attempt * 37) % 700;
      std::string n = std::to_string(candidate);
      if (fs::exists("/tmp/.X11-unix/X" + n) || fs::exists("/tmp/.X" + n + "-lock")) continue;
      process_.start("Xvfb", {QString::fromStdString(":" + n), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"});
      if (!process_.waitForStarted(30000)) continue;
      if (waitFor([&] {
            return fs::exists("/tmp/.X11-unix/X" + n) || process_.state() == QProcess::NotRunning;
          }) &&
          process_.state() == QProcess::Running) {
        number_ = candidate;
      } else {
        process_.kill();
        process_.waitForFinished();
      }
    }
  }
  ~VirtualDisplay() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // -1 when no server started.
  int number() const { return number_; }

 private:
  QProcess process_;
  int number_ = -1;
};

std::vector<Transaction> rowsUnder(const std::string& prefix) {
  std::vector<Transaction> rows;
  try {
    for (auto& row : CaptureStore::open(CaptureStore::Role::reader)->fetchAll(5000)) {
      if (row.path.starts_with(prefix)) rows.push_back(std::move(row));
    }
  } catch (const std::exception&) {
  }
  return rows;
}

// curl through the engine, bounded; its output with the status code on a last line.
std::string curlThrough(uint16_t proxyPort, const fs::path& trust, const std::string& url) {
  std::string output;
  runTool("curl",
          {"-sS", "--noproxy", "", "-x", QString("http://127.0.0.1:%1").arg(proxyPort), "--cacert",
           QString::fromStdString(trust.string()), "--max-time", "60", "-w", "\n%{http_code}",
           QString::fromStdString(url)},
          &output, 90000);
  return output;
}

}  // namespace

class BrowserTest : public QObject {
  Q_OBJECT

  fs::path folder_;
  std::optional<TestCertificates> origins_;

  // Our root as a PEM file.
  fs::path writeRoot(ProxyController& controller) {
    auto root = controller.engine().router().rootCA();
    if (!root) return {};
    auto file = folder_ / "wirelark-root.pem";
    writeText(file, root->certificatePEM());
    return file;
  }

 private slots:
  void initTestCase() {
    QVERIFY(MacStorage::bootstrap().has_value());
    folder_ = AppTestEnvironment::root() / "browser";
    fs::create_directories(folder_);
    origins_ = makeTestCertificates(folder_ / "origin-ca");
    // The engine verifies local origins against their own test CA, as it would against the
    // system's store for real servers.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(origins_->caCertificate.string()));
  }

  void chromiumLoadsAPageDecryptedAndAttributedThreeTimesInARow() {
    for (const char* tool : {"chromium", "Xvfb", "certutil"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) {
        QSKIP(qPrintable(QString(tool) +
                         " is not installed (bash scripts/install-deps.sh installs it)"));
      }
    }
    VirtualDisplay display;
    QVERIFY2(display.number() >= 0, "no X server could be started");
    // The browser's own services are blocked before any name lookup: the test stays on loopback.
    CaptureRules rules;
    rules.blockList = browserServiceHosts();
    RulesStore::save(rules);
    StoppingController controller(patientAttribution(controllerOptions()));
    QVERIFY(startCapture(*controller));
    QVERIFY(waitFor([&] {
      return controller->engine().isInterceptionReady() && controller->engine().isCaptureReady();
    }));
    uint16_t proxyPort = controller->state().port;
    fs::path root = writeRoot(*controller);
    QVERIFY(!root.empty());
    OriginProcess origin({"--mode", "page"}, origins_);
    QVERIFY(origin.port() != 0);

    for (int run = 1; run <= 3; ++run) {
      // A fresh home and profile; the home's NSS database trusts our root, as "Install & Trust"
      // leaves it.
      auto home = folder_ / ("home-" + std::to_string(run));
      auto nss = home / ".pki" / "nssdb";
      fs::create_directories(nss);
      QString database = QString::fromStdString("sql:" + nss.string());
      std::string output;
      QCOMPARE(runTool("certutil", {"-N", "-d", database, "--empty-password"}, &output), 0);
      QCOMPARE(runTool("certutil",
                       {"-A", "-d", database, "-n", "Wirelark CA", "-t", "C,,", "-i",
                        QString::fromStdString(root.string())},
                       &output),
               0);

      std::string prefix = "/run" + std::to_string(run) + "/";
      QProcess browser;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert("HOME", QString::fromStdString(home.string()));
      environment.insert("DISPLAY", QString(":%1").arg(display.number()));
      browser.setProcessEnvironment(environment);
      browser.setProcessChannelMode(QProcess::MergedChannels);
      browser.start(
          "chromium",
          {// Chromium refuses to run as root with its sandbox.
           "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
           "--disable-sync", "--disable-background-networking", "--disable-component-update",
           "--password-store=basic",
           // Nothing the browser would fetch on its own: the test stays on loopback.
           "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
           "--disable-client-side-phishing-detection", "--disable-breakpad",
           "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter,"
           "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
           "--user-data-dir=" + QString::fromStdString((home / "profile").string()),
           QString("--proxy-server=http://127.0.0.1:%1").arg(proxyPort),
           // Chromium sends loopback hosts around any proxy unless told otherwise.
           "--proxy-bypass-list=<-loopback>",
           QString("https://127.0.0.1:%1%2")
               .arg(origin.port())
               .arg(QString::fromStdString(prefix))});
      QVERIFY(browser.waitForStarted(30000));
      std::set<std::string> seen;
      bool loaded = waitFor(
          [&] {
            for (const auto& line : origin.newLines()) {
              if (line.starts_with("REQUEST ")) seen.insert(line.substr(8));
            }
            return seen.count(prefix + "done") > 0 || browser.state() == QProcess::NotRunning;
          },
          browserLimitMs);
      // The origin has the page's last request; its answer must reach the browser before the
      // browser goes, or that exchange ends as cut short by the client.
      if (loaded) {
        waitFor(
            [&] {
              for (const auto& row : rowsUnder(prefix)) {
                if (row.path == prefix + "done" && row.state != Transaction::State::active) {
                  return true;
                }
              }
              return false;
            },
            browserLimitMs);
      }
      browser.terminate();
      if (!browser.waitForFinished(15000)) {
        browser.kill();
        browser.waitForFinished();
      }
      std::string recorded;
      for (const auto& row : rowsUnder("")) {
        recorded += row.path + " " + std::string(Transaction::rawValue(row.state)) + " " +
                    row.stateDetail.value_or("") + "\n";
      }
      QVERIFY2(loaded && seen.count(prefix + "done"),
               qPrintable("run " + QString::number(run) + ": the page did not load; browser said " +
                          QString::fromUtf8(browser.readAll().right(1500)) + "\nrecorded:\n" +
                          QString::fromStdString(recorded)));

      // Every resource of the page, each decrypted and named after Chromium.
      std::vector<std::string> paths{prefix, prefix + "style.css", prefix + "app.js",
                                     prefix + "done"};
      for (int i = 0; i < 8; ++i) paths.push_back(prefix + "img" + std::to_string(i) + ".gif");
      std::vector<Transaction> rows;
      QVERIFY2(waitFor([&] {
                 rows = rowsUnder(prefix);
                 std::set<std::string> ended;
                 for (const auto& row : rows) {
                   if (row.state != Transaction::State::active) ended.insert(row.path);
                 }
                 return std::all_of(paths.begin(), paths.end(),
                                    [&](const auto& path) { return ended.count(path) > 0; });
               }),
               qPrintable("run " + QString::number(run) + ": " + QString::number(rows.size()) +
                          " rows"));
      for (const auto& row : rows) {
        QString what = QString::fromStdString("run " + std::to_string(run) + " " + row.path);
        QCOMPARE(row.scheme, std::string("https"));
        QVERIFY2(row.state == Transaction::State::completed, qPrintable(what));
        QVERIFY2(row.statusCode == 200, qPrintable(what));
        QVERIFY2(
            row.clientAppID == std::optional<std::string>("chromium"),
            qPrintable(what + ": " + QString::fromStdString(row.clientAppID.value_or("none"))));
        QVERIFY2(row.clientApp && row.clientApp->find("Chromium") != std::string::npos,
                 qPrintable(what));
      }
      // Shown with the default filters: nothing hidden as a system service or as encrypted.
      auto refs = refsOf(rows);
      auto shown = NoiseFilter{}.apply(refs);
      QCOMPARE(shown.rows.size(), refs.size());
      QCOMPARE(shown.hiddenSystem, int64_t(0));
      QVERIFY2(controller->engine().router().pinnedHosts().empty(),
               qPrintable("run " + QString::number(run) + ": the browser was taken for pinning"));
    }
    QVERIFY(AppIconCache::icon(std::string("chromium")).cacheKey() !=
            AppIconCache::unknown().cacheKey());
    // What the browser asked for on its own (its update and sign-in services) was blocked by the
    // engine, never looked up: nothing left the machine.
    for (const auto& row : rowsUnder("")) {
      if (row.host.starts_with("127.0.0.1")) continue;
      QVERIFY2(row.stateDetail && row.stateDetail->starts_with("blocked"),
               qPrintable(QString::fromStdString(row.host + ": " + row.stateDetail.value_or(""))));
    }
  }

  // A development server's self-signed certificate: the client reads a 502 naming the host and
  // the reason; allowed from the failed row's inspector the same request is decrypted; removed in
  // Settings it is refused again, and added there it is decrypted again.
  void aSelfSignedOriginIsAnswered502UntilTheUserAllowsIt() {
    auto selfSigned = folder_ / "self-signed";
    fs::create_directories(selfSigned);
    auto path = [&](const char* name) {
      return QString::fromStdString((selfSigned / name).string());
    };
    QCOMPARE(runTool("openssl",
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"),
                      "-out", path("leaf.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost"}),
             0);
    TestCertificates certificates{selfSigned / "leaf.pem", selfSigned / "leaf.pem",
                                  selfSigned / "leaf.key"};
    LocalOrigin origin(selfSigned / "origin", {.body = "{\"ok\":true}", .tls = certificates});
    QVERIFY(origin.port() != 0);

    RulesStore::save(CaptureRules());
    StoppingController controller;
    QVERIFY(startCapture(*controller));
    QVERIFY(waitFor([&] {
      return controller->engine().isInterceptionReady() && controller->engine().isCaptureReady();
    }));
    uint16_t proxyPort = controller->state().port;
    fs::path root = writeRoot(*controller);
    RulesDocument rules([engine = controller->sharedEngine()] { engine->reloadRules(); });
    ProxySettings settings(*controller, rules);
    std::vector<QString> toasts;
    AppTargeting targeting({rules, *controller,
                            [&](const QString& text) { toasts.push_back(text); },
                            [](std::optional<SidebarItem>) {}});

    auto refused = curlThrough(proxyPort, root, origin.url("/first"));
    QVERIFY2(refused.ends_with("\n502"), qPrintable(QString::fromStdString(refused)));
    QVERIFY2(refused.find("self-signed certificate") != std::string::npos,
             qPrintable(QString::fromStdString(refused)));
    QVERIFY(refused.find("127.0.0.1") != std::string::npos);
    QCOMPARE(origin.requests(), 0);

    // The failed row keeps the reason, and its inspector offers to allow the host.
    std::optional<Transaction> failed;
    std::string recorded;
    QVERIFY2(waitFor([&] {
               recorded.clear();
               for (auto& row : rowsUnder("")) {
                 recorded += row.path + " " + std::string(Transaction::rawValue(row.state)) + " " +
                             row.stateDetail.value_or("") + "\n";
                 if (SummaryHeader::isUnverifiedOrigin(row)) failed = row;
               }
               return failed.has_value();
             }),
             recorded.c_str());
    QVERIFY(failed->stateDetail->find("self-signed certificate") != std::string::npos);
    InspectorActions actions;
    actions.allowUnverifiedOrigin = [&](const std::string& host) {
      targeting.allowUnverifiedOrigin(host);
    };
    SummaryHeader header(*failed, true, actions);
    QVERIFY(header.allowUnverifiedButton());
    header.allowUnverifiedButton()->click();
    QCOMPARE(rules.rules().unverifiedOriginHosts, std::vector<std::string>{"127.0.0.1"});
    QVERIFY(settings.unverifiedHosts()->shownPatterns().contains("127.0.0.1"));

    auto allowed = curlThrough(proxyPort, root, origin.url("/second"));
    QVERIFY2(allowed.ends_with("\n200"), qPrintable(QString::fromStdString(allowed)));
    QVERIFY(allowed.find("{\"ok\":true}") != std::string::npos);
    QVERIFY(waitFor([&] {
      auto rows = rowsUnder("/second");
      return !rows.empty() && rows.front().state == Transaction::State::completed;
    }));

    // Settings: removed, refused again; added back, decrypted again.
    settings.unverifiedHosts()->remove("127.0.0.1");
    QVERIFY(rules.rules().unverifiedOriginHosts.empty());
    QVERIFY(curlThrough(proxyPort, root, origin.url("/third")).ends_with("\n502"));
    settings.unverifiedHosts()->draftField()->setText("127.0.0.1");
    settings.unverifiedHosts()->add();
    QCOMPARE(rules.rules().unverifiedOriginHosts, std::vector<std::string>{"127.0.0.1"});
    QVERIFY(curlThrough(proxyPort, root, origin.url("/fourth")).ends_with("\n200"));
  }
};

WIRELARK_APP_TEST_MAIN(BrowserTest)
#include "browser_test.moc"
