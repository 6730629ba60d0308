// The setup assistant's steps, actions and reports against a real controller, the real trust
// check and a real traffic model, through its sheet's widgets.
#include "app/onboarding/setup_assistant.h"

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/kit/step_button.h"
#include "app/kit/theme.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"
#include "app/traffic/traffic_store.h"
#include "ca/nss_database.h"
#include "ca/root_ca.h"
#include "persistence/capture_store.h"
#include "shared/base/uuid.h"

using namespace wirelark;
using namespace wirelark::testing;

using Step = SetupAssistant::Step;

namespace {

// The onboarding steps reported while consent is granted, in order.
std::vector<std::string> reportedSteps() {
  // Only "onboarding_step_viewed" crumbs are kept. `at` and `std::get` throw if such a crumb has
  // no string "step" entry.
  std::vector<std::string> steps;
  for (const auto& crumb : CrashReporting::breadcrumbs()) {
    if (crumb.message != "onboarding_step_viewed") continue;
    steps.push_back(std::get<std::string>(crumb.data.at("step")));
  }
  return steps;
}

}  // namespace

class SetupAssistantTest : public QObject {
  Q_OBJECT

 private:
  // Each test builds its own controller, traffic store and sheet. The constructor waits for the
  // store's first reload, so exchanges saved beforehand are already loaded.
  struct Fixture {
    Fixture() {
      store.start();
      QVERIFY(waitFor([&] { return store.reloadsApplied() > 0; }));
    }
    ~Fixture() {
      // The sheet is built on the store, so it is destroyed explicitly before the store stops.
      sheet.reset();
      store.stop();
    }
    SetupAssistantSheet& open() {
      // Each call counts as a new presentation. Assigning destroys the previous sheet, which is
      // how one fixture shows the sheet twice.
      sheet = std::make_unique<SetupAssistantSheet>(*controller, store, nullptr);
      sheet->show();
      return *sheet;
    }
    StoppingController controller;
    TrafficStore store;
    std::unique_ptr<SetupAssistantSheet> sheet;
  };

 private slots:
  void initTestCase() {
    QVERIFY(MacStorage::bootstrap().has_value());
    // This puts the desktop proxy in a known state before any controller touches it.
    resetProxySettings();
    // Reports reach the breadcrumbs only with consent; the test reads them there.
    Telemetry::apply(true);
  }

  void init() {
    // Each test starts with an empty capture store and with setup not completed, so no earlier run
    // marks steps as done.
    CaptureStore::open(CaptureStore::Role::writer)->clearAll();
    userDefaults()->remove("mac.setupCompleted");
  }

  void stepsAreNumberedOneToThree() {
    // Raw step numbers are 1 to 3. Anything outside that range, including 0 and negatives, maps to
    // nullopt. The first-request step is reported under the analytics name "capture".
    QCOMPARE(SetupAssistant::stepFromRaw(1), std::optional(Step::certificate));
    QCOMPARE(SetupAssistant::stepFromRaw(3), std::optional(Step::firstRequest));
    for (int raw : {0, 4, -1}) QCOMPARE(SetupAssistant::stepFromRaw(raw), std::nullopt);
    QCOMPARE(SetupAssistant::reported(Step::firstRequest), AnalyticsEvent::OnboardingStep::capture);
  }

  void aFailedStartOffersTryAgainWithTheControllersMessage() {
    Fixture f;
    auto& sheet = f.open();
    // The test waits until the trust check has left noCA, so the certificate step reflects a real
    // trust state before the controller is started.
    QVERIFY(waitFor([&] { return sheet.model().trust() != TrustCheck::State::noCA; }));
    QCOMPARE(sheet.model().current(), Step::certificate);
    // The held port is kept busy, so starting the controller on it fails. `held.first` being
    // nonzero shows that a port was actually held.
    HeldPorts held(17, 44000);
    QVERIFY(held.first != 0);
    f.controller->start(held.first, false);
    auto& capture = sheet.card(Step::capture);
    // Starting: a progress row instead of the button.
    QVERIFY(capture.progressRow()->isVisibleTo(&sheet));
    // This is read right after `start`, before the failure arrives, so it sees the in-between
    // "Starting…" state.
    QCOMPARE(capture.progressText(), QString::fromUtf8("Starting\u2026"));
    QVERIFY(!capture.captureButton()->isVisibleTo(&sheet));
    QVERIFY(waitFor(
        [&] { return f.controller->state().kind == ProxyController::State::Case::failed; }));
    QCOMPARE(capture.captureButton()->text(), QString("Try Again"));
    QCOMPARE(capture.captureButton()->systemImage(), std::optional<std::string>("arrow.clockwise"));
    QVERIFY(capture.notice()->isVisibleTo(&sheet));
    // The notice shows the controller's own failure message word for word, tinted as an error.
    QCOMPARE(capture.noticeText(), f.controller->state().message);
    QCOMPARE(capture.noticeTint(), Palette::error());
    // Not running: still the certificate step while the root is untrusted.
    QCOMPARE(sheet.model().current(), Step::certificate);
  }

  void capturingWithoutTheDesktopsProxyStaysOnCaptureAndTryAgainRestarts() {
    Fixture f;
    auto& sheet = f.open();
    QVERIFY(waitFor([&] { return sheet.model().trust() == TrustCheck::State::untrusted; }));
    auto& certificate = sheet.card(Step::certificate);
    // The skip link is shown while the root is untrusted.
    QVERIFY(certificate.skipLink()->isVisibleTo(&sheet));
    // "Skip": capture without the root; capture runs, so the user moves past the first step.
    QTest::mouseClick(certificate.skipLink(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return sheet.model().captureDone(); }));
    QCOMPARE(sheet.model().current(), Step::firstRequest);
    QVERIFY(!sheet.model().isDone(Step::certificate));
    QVERIFY(certificate.installButton()->isVisibleTo(&sheet));
    QVERIFY(!certificate.skipLink()->isVisibleTo(&sheet));
    // A skipped step stays visible but is drawn at 0.55 opacity, keeps its install button and
    // loses its skip link.
    QCOMPARE(certificate.drawnOpacity(), 0.55);

    // The desktop's proxy reset while the listener runs: back to the capture step.
    QVERIFY(stopAndWait(*f.controller));
    f.controller->start(0, false);
    QVERIFY(waitFor([&] { return f.controller->state().isRunning(); }));
    // The listener is running but the desktop proxy was not changed, so the step falls back to
    // capture and offers Try Again with a warning-tinted notice.
    QCOMPARE(sheet.model().current(), Step::capture);
    auto& capture = sheet.card(Step::capture);
    QCOMPARE(capture.captureButton()->text(), QString("Try Again"));
    QCOMPARE(capture.noticeTint(), Palette::warn());
    QVERIFY(capture.noticeText().contains("proxy settings were not changed"));
    QCOMPARE(capture.detailText(),
             QString::fromUtf8("Listening on 127.0.0.1:%1, but no network service could be pointed "
                               "at it \u2014 nothing will be captured.")
                 .arg(f.controller->state().port));
    // Try Again sets the desktop proxy mode to 'manual'. Stopping the controller puts it back to
    // 'none'.
    QTest::mouseClick(capture.captureButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return sheet.model().captureDone(); }));
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'manual'");
    QVERIFY(stopAndWait(*f.controller));
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'none'");
    // Stopped with the root untrusted: back to the first step.
    QVERIFY(waitFor([&] { return sheet.model().current() == Step::certificate; }));
  }

  void exchangesAlreadyListedCountWithoutClosingTheSheet() {
    // The exchange is saved before the fixture exists, so the store picks it up on its first
    // reload and the sheet opens with the last step already done.
    auto writer = CaptureStore::open(CaptureStore::Role::writer);
    std::string session = makeUUID();
    writer->startSession({session, currentTime(), std::nullopt, std::nullopt});
    writer->save({Transaction(makeUUID(), session, 1, currentTime(), "http", "GET", "earlier.test",
                              "earlier.test", "/", "1.1", "127.0.0.1")},
                 true);
    Fixture f;
    QVERIFY(waitFor([&] { return !f.store.transactions().empty(); }));
    // Crumbs reported by earlier tests are counted here so they can be cut off before comparing.
    auto crumbsBefore = reportedSteps().size();
    auto& sheet = f.open();
    QVERIFY(sheet.model().isDone(Step::firstRequest));
    QCOMPARE(sheet.caption(), QString("COMPLETE"));
    QVERIFY(!sheet.skipForNowButton()->isVisibleTo(&sheet));
    QCOMPARE(sheet.finishButton()->text(), QString("Done"));
    QTest::qWait(1500);  // longer than the close delay: nothing closes by itself
    QVERIFY(!sheet.model().finished());
    // Only the explicit Done click finishes the sheet and sets "mac.setupCompleted".
    QTest::mouseClick(sheet.finishButton(), Qt::LeftButton);
    QVERIFY(sheet.model().finished());
    QVERIFY(userDefaults()->value("mac.setupCompleted").toBool());
    auto steps = reportedSteps();
    steps.erase(steps.begin(), steps.begin() + static_cast<long>(crumbsBefore));
    // Only the first and last reported steps are pinned, as "welcome" and "done".
    QCOMPARE(steps.front(), std::string("welcome"));
    QCOMPARE(steps.back(), std::string("done"));
  }

  void eachStepIsReportedOncePerPresentation() {
    Fixture f;
    // Both presentations run on one fixture. Each must report its own steps again from the start.
    for (int presentation = 0; presentation < 2; ++presentation) {
      auto crumbsBefore = reportedSteps().size();
      auto& sheet = f.open();
      QVERIFY(waitFor([&] { return sheet.model().trust() != TrustCheck::State::noCA; }));
      // certificate → capture → certificate → capture: each reported once.
      f.controller->start(0, false);
      QVERIFY(waitFor([&] { return sheet.model().current() == Step::capture; }));
      QVERIFY(stopAndWait(*f.controller));
      QVERIFY(waitFor([&] { return sheet.model().current() == Step::certificate; }));
      f.controller->start(0, false);
      QVERIFY(waitFor([&] { return sheet.model().current() == Step::capture; }));
      // "Skip for now" is clicked while on the capture step. The expected list below shows that
      // revisiting a step in the same presentation does not report it a second time.
      QTest::mouseClick(sheet.skipForNowButton(), Qt::LeftButton);
      QVERIFY(stopAndWait(*f.controller));
      auto steps = reportedSteps();
      steps.erase(steps.begin(), steps.begin() + static_cast<long>(crumbsBefore));
      QCOMPARE(steps, (std::vector<std::string>{"welcome", "capture", "certificate"}));
    }
  }

  // The root sits in the NSS database without trust (a user took it away): the stores refuse it,
  // so the step offers to install it again and says why; a root no store holds offers the first
  // install.
  void aRootTheStoreHoldsButRefusesIsInstalledAgain() {
    // This starts from an empty NSS database in the user's home folder, with no root in it.
    auto directory = std::filesystem::path(QDir::homePath().toStdString()) / ".pki" / "nssdb";
    std::filesystem::remove_all(directory);
    ProcessRunner runner;
    NSSDatabase database(runner, directory);
    QVERIFY(database.create().succeeded());
    {
      Fixture f;
      auto& sheet = f.open();
      QVERIFY(waitFor([&] { return sheet.model().trust() == TrustCheck::State::untrusted; }));
      // No store holds the root, so the button offers the first install and the detail never says
      // "again".
      QVERIFY(!sheet.model().installed());
      auto& certificate = sheet.card(Step::certificate);
      QCOMPARE(certificate.installButton()->text(), QString("Install & Trust"));
      QVERIFY2(!certificate.detailText().contains("again"), qPrintable(certificate.detailText()));
    }
    auto der = RootCA::loadOrCreate().certificateDER();
    // The ",," trust argument gives the root no SSL, email or code-signing trust. The database
    // holds the root, but every store refuses it.
    QVERIFY(database.add(der, NSSDatabase::nicknameFor(der, RootCA::commonName), ",,").succeeded());
    Fixture f;
    auto& sheet = f.open();
    QVERIFY(waitFor([&] { return sheet.model().trust() == TrustCheck::State::untrusted; }));
    QVERIFY(waitFor([&] { return sheet.model().installed(); }));
    auto& certificate = sheet.card(Step::certificate);
    QCOMPARE(certificate.installButton()->text(), QString("Install & Trust Again"));
    QVERIFY2(certificate.detailText().contains("Installing again"),
             qPrintable(certificate.detailText()));
    QVERIFY2(certificate.detailText().contains("Not trusted in: ~/.pki/nssdb."),
             qPrintable(certificate.detailText()));
    std::filesystem::remove_all(directory);
  }

  void aFailedInstallShowsTheProblemAndKeepsTheButton() {
    // A file where the NSS database folder belongs: certutil cannot open it.
    auto pki = AppTestEnvironment::root() / "home" / ".pki";
    std::filesystem::remove_all(pki);
    std::filesystem::create_directories(pki);
    {
      // A plain file where the nssdb folder belongs makes certutil fail, so the install reports a
      // problem.
      FILE* blocker = fopen((pki / "nssdb").c_str(), "w");
      fclose(blocker);
    }
    Fixture f;
    auto& sheet = f.open();
    QVERIFY(waitFor([&] { return sheet.model().trust() != TrustCheck::State::noCA; }));
    auto& certificate = sheet.card(Step::certificate);
    QTest::mouseClick(certificate.installButton(), Qt::LeftButton);
    // Right after the click the model is busy, but the skip link stays enabled.
    QVERIFY(sheet.model().busy());
    QVERIFY(certificate.skipLink()->isEnabled());
    // The install may take up to 90 s before it gives up.
    QVERIFY(waitFor([&] { return !sheet.model().busy(); }, 90000));
    QVERIFY(sheet.model().problem().has_value());
    QVERIFY(certificate.notice()->isVisibleTo(&sheet));
    QCOMPARE(certificate.noticeText(), *sheet.model().problem());
    QCOMPARE(certificate.noticeTint(), Palette::error());
    QVERIFY(sheet.model().trust() != TrustCheck::State::trusted);
    QVERIFY(certificate.installButton()->isVisibleTo(&sheet));
    // After the failure the install button is visible and enabled again, so the user can retry.
    QVERIFY(certificate.installButton()->isEnabled());
    std::filesystem::remove_all(pki);
  }

  void cleanupTestCase() {
    // Consent is withdrawn and the proxy reset, so later test binaries start without a running
    // crash-reporting client or a changed desktop proxy.
    Telemetry::apply(false);
    resetProxySettings();
  }
};

WIRELARK_APP_TEST_MAIN(SetupAssistantTest)
#include "setup_assistant_test.moc"
