// The window executable on a machine without a desktop (reached over SSH): it says so in one line
// and runs the proxy engine in the foreground instead; a display that is named but cannot be
// opened ends with that message and status 2, never with Qt's abort.
#include <QProcess>
#include <QProcessEnvironment>

#include "app_test_main.h"
#include "capture_fixture.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

// This program's private desktop without any display and without a chosen Qt platform.
QProcessEnvironment withoutDisplay() {
  auto environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(name);
  }
  return environment;
}

}  // namespace

class NoDisplayTest : public QObject {
  Q_OBJECT

 private slots:
  void withoutADisplayTheEngineRunsInTheForeground() {
    QProcess window;
    window.setProcessEnvironment(withoutDisplay());
    window.setProcessChannelMode(QProcess::MergedChannels);
    uint16_t port = unusedLoopbackPort();
    QVERIFY(port != 0);
    window.start(WIRELARK_APP_EXECUTABLE, {"--port", QString::number(port)});
    QVERIFY(window.waitForStarted(30000));
    QByteArray output;
    QString listening = QString("listening on 127.0.0.1:%1").arg(port);
    bool listened = waitFor(
        [&] {
          output += window.readAll();
          return output.contains(listening.toUtf8()) || window.state() == QProcess::NotRunning;
        },
        60000);
    QVERIFY2(listened && output.contains(listening.toUtf8()), output.constData());
    QVERIFY2(output.contains("no display to show the window on"), output.constData());
    QVERIFY2(output.contains("needs a desktop session"), output.constData());
    QVERIFY2(output.contains("certificates/wirelark-ca.pem"), output.constData());
    QVERIFY2(output.contains("capture.sqlite"), output.constData());
    window.terminate();
    QVERIFY(window.waitForFinished(60000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
  }

  void aDisplayThatCannotBeOpenedEndsWithStatusTwo() {
    QProcess window;
    auto environment = withoutDisplay();
    // A display number nothing serves.
    environment.insert("DISPLAY", ":173");
    window.setProcessEnvironment(environment);
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(WIRELARK_APP_EXECUTABLE, {});
    QVERIFY(window.waitForStarted(30000));
    QVERIFY(window.waitForFinished(60000));
    QByteArray output = window.readAll();
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 2);
    QVERIFY2(output.contains("cannot be opened"), output.constData());
    QVERIFY2(!output.contains("Reinstalling the application"), output.constData());
  }
};

WIRELARK_APP_TEST_MAIN(NoDisplayTest)
#include "no_display_test.moc"
