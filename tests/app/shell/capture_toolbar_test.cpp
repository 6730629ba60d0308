/*
 * Checks how the capture toolbar reflects a proxy controller's state and an update checker's
 * findings, without a main window. Each test builds a Fixture that wires a real CaptureToolbar to
 * a StoppingController, a TrafficStore and an UpdateChecker. It then drives the controller or the
 * checker and reads back the start/stop action, the status pill and the update action. Messages
 * the toolbar posts are collected in the fixture so tests can assert on them.
 */
#include "app/shell/capture_toolbar.h"

#include <QToolBar>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/theme.h"
#include "app/onboarding/update_checker.h"
#include "app/shell/mac_storage.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/status_pill.h"
#include "app/traffic/traffic_store.h"

using namespace wirelark;
using namespace wirelark::testing;

class CaptureToolbarTest : public QObject {
  Q_OBJECT

 private:
  // Members are constructed in declaration order, so the controller, toolbar, store and update
  // checker all exist before items is built from them. The message callback appends to messages,
  // which the clear test reads back.
  struct Fixture {
    explicit Fixture(UpdateChecker::Options updateOptions = {})
        : updates(std::move(updateOptions)),
          items(toolbar, *controller, store, updates,
                [this](const QString& text) { messages << text; }) {}
    StoppingController controller;
    QToolBar toolbar;
    TrafficStore store;
    UpdateChecker updates;
    CaptureToolbar items;
    QStringList messages;
  };

 private slots:
  // Storage bootstrap must succeed before any fixture is built; a failing initTestCase stops
  // QtTest from running the test functions at all.
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  void startingDisablesStartAndThePillSaysSo() {
    Fixture f;
    QCOMPARE(f.items.startStopAction()->text(), QString("Start"));
    QCOMPARE(f.items.startStopAction()->toolTip(),
             QString("Point this computer's network settings at Wirelark"));
    // The start completes later, so these checks must come before the wait. Right after start()
    // the action is already disabled and the pill reads Starting… in orange.
    f.controller->start(0, false);
    QVERIFY(!f.items.startStopAction()->isEnabled());
    QCOMPARE(f.items.statusPill()->look().label, QString::fromUtf8("Starting\u2026"));
    QCOMPARE(f.items.statusPill()->look().tint, SystemColors::orange());
    QCOMPARE(f.items.statusPill()->toolTip(), QString("Binding the proxy."));
    // Once running, the same action is enabled again and becomes Stop, with the restore tooltip.
    QVERIFY(waitFor([&] { return f.controller->state().isRunning(); }));
    QVERIFY(f.items.startStopAction()->isEnabled());
    QCOMPARE(f.items.startStopAction()->text(), QString("Stop"));
    QCOMPARE(f.items.startStopAction()->toolTip(),
             QString("Stop capturing and put this computer's network settings back"));
  }

  void capturingWithoutTheSystemProxyIsNotRouted() {
    Fixture f;
    f.controller->start(0, false);
    QVERIFY(waitFor([&] { return f.controller->state().isRunning(); }));
    uint16_t port = f.controller->state().port;
    // Running is not enough for Capturing: after this start no network service points at the
    // proxy, so the pill stays orange with Not routed.
    QCOMPARE(f.items.statusPill()->look().label, QString("Not routed"));
    QCOMPARE(f.items.statusPill()->look().tint, SystemColors::orange());
    QCOMPARE(f.items.statusPill()->toolTip(),
             QString::fromUtf8("Listening on 127.0.0.1:%1, but no network service points at it "
                               "\u2014 nothing will be captured.")
                 .arg(port));
  }

  void aFailedStartReadsFailedAndOffersStartAgain() {
    HeldPorts held(17, 43000);
    // held.first must be non-zero for the test to mean anything. Starting on that port is what
    // drives the controller into Case::failed.
    QVERIFY(held.first != 0);
    Fixture f;
    f.controller->start(held.first, false);
    QVERIFY(waitFor(
        [&] { return f.controller->state().kind == ProxyController::State::Case::failed; }));
    QCOMPARE(f.items.statusPill()->look().label, QString("Failed"));
    QCOMPARE(f.items.statusPill()->look().tint, SystemColors::red());
    // The pill's tooltip carries the controller's failure message verbatim, and the action returns
    // to Start so the user can try again.
    QCOMPARE(f.items.statusPill()->toolTip(), f.controller->state().message);
    QVERIFY(f.items.startStopAction()->isEnabled());
    QCOMPARE(f.items.startStopAction()->text(), QString("Start"));
  }

  void clearIsEnabledOnlyWithRowsAndSaysCaptureCleared() {
    Fixture f;
    // With an empty store the Clear action is disabled. Calling clear() directly still runs and
    // posts exactly one Capture cleared message.
    QVERIFY(!f.items.clearAction()->isEnabled());
    f.items.clear();
    QCOMPARE(f.messages, QStringList{"Capture cleared"});
  }

  void aNewerReleaseFromALocalHTTPSServerIsOfferedInTheToolbar() {
    auto certificates = makeTestCertificates(AppTestEnvironment::root() / "certificates");
    // SSL_CERT_FILE points certificate verification at the test CA, so the local HTTPS origin
    // serving certificates from it is accepted. It is unset at the end so later tests do not
    // inherit it.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.caCertificate.string()));
    LocalOrigin origin(AppTestEnvironment::root() / "updates",
                       {.body = "{\"version\":\"1.2.0\",\"downloadURL\":\"https://downloads."
                                "example/wirelark-1.2.0.tar.gz\",\"notesURL\":\"https://"
                                "downloads.example/notes\"}",
                        .tls = certificates});
    UpdateChecker::Options options;
    options.endpoint = origin.url("/api/latest/");
    options.installedVersion = "1.0.0";
    // The served version 1.2.0 is newer than the installed 1.0.0, so the hidden update action
    // appears only after check() completes.
    Fixture f(options);
    QVERIFY(!f.items.updateAction()->isVisible());
    bool checked = false;
    f.updates.check([&] { checked = true; });
    // Up to 90 s is allowed for the HTTPS round trip; check()'s callback is the only signal that
    // the result has been applied.
    QVERIFY(waitFor([&] { return checked; }, 90000));
    QVERIFY(f.items.updateAction()->isVisible());
    QCOMPARE(f.items.updateAction()->text(), QString("Update to 1.2.0"));
    QCOMPARE(f.items.updateAction()->toolTip(),
             QString("Wirelark 1.2.0 is available. Downloads the new version; install it in "
                     "place of this one."));
    // Taking the update hands the download page to the desktop (recorded here, never opened).
    AppTestEnvironment::openedUrls().clear();
    // Triggering opens the downloadURL from the served JSON, not its notesURL.
    f.items.updateAction()->trigger();
    QCOMPARE(AppTestEnvironment::openedUrls(),
             std::vector<QUrl>{QUrl("https://downloads.example/wirelark-1.2.0.tar.gz")});
    qunsetenv("SSL_CERT_FILE");
  }
};

WIRELARK_APP_TEST_MAIN(CaptureToolbarTest)
#include "capture_toolbar_test.moc"
