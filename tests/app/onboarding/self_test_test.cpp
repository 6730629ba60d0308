// The built-in self-test, run the way a user runs it: the real `wirelark --selftest`, without a
// display, in the private desktop.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/onboarding/skeleton_checks.h"
#include "app/shell/wirelark_app.h"
#include "support/build_paths.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// Result of one self-test run: `status` stays -1 when the process did not start or finish in time,
// and becomes -3 when it ended abnormally, for example by crashing, so neither can be mistaken for
// the app's own exit codes 0 or 1.
struct Run {
  int status = -1;
  QStringList lines;
};

// `wirelark --selftest` with no display at all, the keyfile settings backend and `changes` on top.
Run runSelfTest(const std::map<QString, QString>& changes = {}) {
  QProcess process;
  auto environment = QProcessEnvironment::systemEnvironment();
  // Unsetting all three variables leaves the app no display server and no platform plugin chosen
  // through the environment, which is the headless case under test.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(name);
  }
  // GSettings then stores values in a keyfile instead of dconf, so the test's reads and the app's
  // writes go to the same file.
  environment.insert("GSETTINGS_BACKEND", "keyfile");
  // `changes` are inserted last, so they can override the display removals and the keyfile backend
  // as well as add new variables.
  for (const auto& [name, value] : changes) environment.insert(name, value);
  process.setProcessEnvironment(environment);
  // Separate channels keep anything on stderr out of the report lines parsed from stdout.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(wirelark::testing::appExecutable(), {"--selftest"});
  Run run;
  // The run gets 30 s to start and 120 s to finish. On either timeout the process is killed and
  // reaped, and the caller gets status -1 with no lines.
  if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  QString standardError = QString::fromUtf8(process.readAllStandardError());
  // Stderr is only logged for diagnosis and is never compared.
  if (!standardError.isEmpty()) qInfo("self-test stderr: %s", qPrintable(standardError));
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
  // SkipEmptyParts drops the empty piece after the final newline, so a full report counts exactly
  // ten lines: nine checks plus the summary.
  run.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  return run;
}

// Every proxy key the desktop has, as `gsettings` prints it.
std::vector<std::string> proxySettings() {
  // The six keys are read in a fixed order, so two snapshots can be compared element by element.
  // Each value is in `gsettings` print form, such as "'manual'".
  std::vector<std::string> values;
  for (const auto& [schema, key] :
       std::initializer_list<std::pair<std::string, const char*>>{{proxySchema, "mode"},
                                                                  {proxySchema, "autoconfig-url"},
                                                                  {httpSchema, "host"},
                                                                  {httpSchema, "port"},
                                                                  {httpsSchema, "host"},
                                                                  {httpsSchema, "port"}}) {
    values.push_back(gsettingsGet(schema, key));
  }
  return values;
}

// Anything the self-test could have left: its own folders and the user's shared directory.
QStringList leftovers() {
  // Only the top level of each folder is scanned. The error_code overload makes a missing folder
  // yield no entries instead of throwing.
  QStringList found;
  for (const auto& folder : {AppTestEnvironment::runtimeDir(), AppTestEnvironment::dataHome()}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("wirelark-selftest-") || name == "Wirelark") {
        found << QString::fromStdString(entry.path().string());
      }
    }
  }
  return found;
}

}  // namespace

class SelfTestTest : public QObject {
  Q_OBJECT

 private slots:
  void aFullPassPrintsNineChecksWithoutADisplayAndLeavesNothing() {
    prepareAutoConfiguration();
    // The snapshot is taken after preparation, so the self-test must put back exactly this state,
    // autoconfiguration included.
    auto before = proxySettings();
    Run run = runSelfTest();
    QCOMPARE(run.status, 0);
    QCOMPARE(run.lines.size(), 10);
    const char* packages[] = {"ProxyShared",      "ProxyCore",       "ProxyCA",
                              "ProxyPersistence", "ProxyScripting",  "SystemSupport",
                              "ProxyController",  "ProxyController", "ProxyGuard"};
    for (int i = 0; i < 9; ++i) {
      // "ok" is followed by three spaces so that it fills the same width as "FAIL ".
      QVERIFY2(run.lines[i].startsWith(QString("[selftest] ok   %1: ").arg(packages[i])),
               qPrintable(run.lines[i]));
    }
    QCOMPARE(run.lines[0], QString("[selftest] ok   ProxyShared: rule matching: matched "
                                   "tracker.example.com/track/*"));
    QCOMPARE(run.lines[2],
             QString("[selftest] ok   ProxyCA: linked; CA common name is Wirelark CA"));
    QCOMPARE(run.lines[3], QString("[selftest] ok   ProxyPersistence: transaction record: GET "
                                   "https://example.com/"));
    QCOMPARE(run.lines[4], QString("[selftest] ok   ProxyScripting: JS set X-M0: ok"));
    QCOMPARE(run.lines[5], QString("[selftest] ok   SystemSupport: 1 network service(s) readable"));
    // The port must be nonzero and have no leading zero, so a listener bound to port 0 fails the
    // match.
    QVERIFY(QRegularExpression("^\\[selftest\\] ok   ProxyController: listening on "
                               "127\\.0\\.0\\.1:[1-9][0-9]*$")
                .match(run.lines[6])
                .hasMatch());
    QCOMPARE(run.lines[8],
             QString("[selftest] ok   ProxyGuard: stopped cleanly, no system changes"));
    QCOMPARE(run.lines[9], QString("[selftest] 9/9 passed"));
    // The desktop's settings are as they were, and nothing was left on disk.
    QCOMPARE(proxySettings(), before);
    QCOMPARE(leftovers(), QStringList());
  }

  void withoutTheDesktopsProxySchemaTheServiceCheckFails() {
    // GSETTINGS_SCHEMA_DIR only adds a folder to the system's schema folders, which live under
    // XDG_DATA_DIRS; both point at an empty folder, so no schema at all is installed.
    auto emptySchemas = AppTestEnvironment::root() / "no-schemas";
    std::filesystem::create_directories(emptySchemas);
    auto empty = QString::fromStdString(emptySchemas.string());
    // The empty folder stands in for both schema sources, so the desktop proxy schema cannot be
    // found at all.
    Run run = runSelfTest({{"GSETTINGS_SCHEMA_DIR", empty}, {"XDG_DATA_DIRS", empty}});
    // One failed check gives exit code 1, but every check still reports, so there are still ten
    // lines.
    QCOMPARE(run.status, 1);
    QCOMPARE(run.lines.size(), 10);
    QCOMPARE(run.lines[5], QString("[selftest] FAIL SystemSupport: 0 network service(s) readable"));
    QCOMPARE(run.lines[9], QString("[selftest] 8/9 passed"));
    QCOMPARE(leftovers(), QStringList());
  }

  // The status column is five characters wide: "ok" plus three spaces, or "FAIL" plus one. The
  // summary is passed/total, and an empty list gives 0/0 instead of failing.
  void theReportLinesKeepTheirColumns() {
    SkeletonCheck passed{"id", "ProxyCA", "linked", true};
    SkeletonCheck failed{"id", "ProxyGuard", "left a proxy backup behind", false};
    QCOMPARE(passed.reportLine(), std::string("[selftest] ok   ProxyCA: linked"));
    QCOMPARE(failed.reportLine(),
             std::string("[selftest] FAIL ProxyGuard: left a proxy backup behind"));
    QCOMPARE(SkeletonChecks::summaryLine({passed, failed}), std::string("[selftest] 1/2 passed"));
    QCOMPARE(SkeletonChecks::summaryLine({}), std::string("[selftest] 0/0 passed"));
  }
};

WIRELARK_APP_TEST_MAIN(SelfTestTest)
#include "self_test_test.moc"
