// The window started where there is no desktop: on a machine reached over SSH it runs the proxy
// engine in the foreground instead, and a display that cannot be opened ends with one clear line.
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "app/fixtures/app_test_main.h"
#include "support/build_paths.h"

using namespace wirelark::testing;

namespace {

// The real window executable without any display, the private desktop's folders and `changes`.
void startWindow(QProcess& process, const std::map<QString, QString>& changes) {
  auto environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(name);
  }
  environment.insert("GSETTINGS_BACKEND", "keyfile");
  for (const auto& [name, value] : changes) environment.insert(name, value);
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(wirelark::testing::appExecutable(), {"--port", "0"});
}

}  // namespace

class HeadlessStartTest : public QObject {
  Q_OBJECT

 private slots:
  void withoutADisplayTheEngineRunsInTheForeground() {
    QProcess window;
    startWindow(window, {});
    QVERIFY(window.waitForStarted(30000));
    QString output;
    QRegularExpression listening("^listening on 127\\.0\\.0\\.1:[0-9]+$",
                                 QRegularExpression::MultilineOption);
    bool listened = waitFor(
        [&] {
          output += QString::fromUtf8(window.readAllStandardOutput());
          return listening.match(output).hasMatch() || window.state() == QProcess::NotRunning;
        },
        120000);
    QString errors = QString::fromUtf8(window.readAllStandardError());
    QVERIFY2(listened && window.state() == QProcess::Running, qPrintable(output + "\n" + errors));
    QVERIFY2(errors.contains("wirelark: no display") &&
                 errors.contains("the window needs a desktop session"),
             qPrintable(errors));
    // Where to find what a user of the engine alone needs.
    QVERIFY2(output.contains("root certificate: ") && output.contains("wirelark-ca.pem"),
             qPrintable(output));
    QVERIFY2(output.contains("capture database: ") && output.contains("capture.sqlite"),
             qPrintable(output));

    ::kill(static_cast<pid_t>(window.processId()), SIGTERM);
    QVERIFY(window.waitForFinished(60000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);
  }

  void aDisplayThatCannotBeOpenedEndsWithOneLineAndStatusTwo() {
    QProcess window;
    // A display number nothing serves: the X socket is missing, so Qt cannot connect.
    startWindow(window, {{"DISPLAY", ":7913"}});
    QVERIFY(window.waitForStarted(30000));
    QVERIFY(window.waitForFinished(120000));
    QString errors = QString::fromUtf8(window.readAllStandardError());
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);  // not an abort
    QCOMPARE(window.exitCode(), 2);
    QVERIFY2(errors.contains("wirelark: cannot open the display \":7913\""), qPrintable(errors));
    QVERIFY2(!errors.contains("Reinstalling the application"), qPrintable(errors));
  }
};

WIRELARK_APP_TEST_MAIN(HeadlessStartTest)
#include "headless_start_test.moc"
