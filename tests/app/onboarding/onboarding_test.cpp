// A first launch, offscreen, in an empty private desktop: the consent question, then the setup
// assistant through its three steps with the real NSS database, the real gsettings, the real engine
// and curl, and a second launch that shows neither sheet.
#include <QKeyEvent>
#include <QPushButton>
#include <sstream>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/capture_fixture.h"
#include "app/fixtures/local_origin.h"
#include "app/kit/step_button.h"
#include "app/onboarding/setup_assistant_sheet.h"
#include "app/onboarding/telemetry.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/onboarding/telemetry_consent_sheet.h"
#include "app/shell/mac_storage.h"
#include "app/shell/proxy_controller.h"
#include "app/shell/root_split_view.h"
#include "app/shell/user_defaults.h"
#include "app/shell/wirelark_app.h"
#include "ca/root_ca.h"

using namespace wirelark;
using namespace wirelark::testing;

using Step = SetupAssistant::Step;

class OnboardingTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WirelarkApp> app_;

  void launch() {
    app_ = launchApp(appOptions(controllerOptions()));
    QVERIFY(app_->launched());
    QVERIFY(QTest::qWaitForWindowExposed(&app_->mainWindow()));
  }

  void quit() {
    if (!app_) return;
    if (app_->controller().state().isRunning()) QVERIFY(stopAndWait(app_->controller()));
    app_.reset();
  }

  // The NSS trust flags of the root Wirelark made, from `certutil -L` in the private HOME.
  static std::string rootTrustFlags() {
    std::string listing;
    runTool("certutil",
            {"-L", "-d",
             QString::fromStdString(
                 "sql:" + (AppTestEnvironment::root() / "home" / ".pki" / "nssdb").string())},
            &listing);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(RootCA::commonName), 0) != 0) continue;
      auto end = line.find_last_not_of(" \t");
      auto start = line.find_last_of(" \t", end);
      return line.substr(start + 1, end - start);
    }
    return {};
  }

 private slots:
  void initTestCase() { resetProxySettings(); }

  void aFirstLaunchAsksOnceThenLeadsToTheFirstRequest() {
    QVERIFY(!userDefaults()->contains("telemetry.consent.policyVersion"));
    launch();
    auto& sheets = app_->onboarding();
    QVERIFY(waitFor([&] { return sheets.consentSheet() && sheets.consentSheet()->isVisible(); }));
    auto* consent = sheets.consentSheet();
    QCOMPARE(consent->windowModality(), Qt::WindowModal);
    QVERIFY(!sheets.setupSheet());

    // Only an answer closes it: not Escape, not the window's close.
    QTest::keyClick(consent, Qt::Key_Escape);
    consent->close();
    QTest::qWait(200);
    QVERIFY(consent->isVisible());
    QVERIFY(app_->consent().isUnanswered());

    QTest::mouseClick(consent->notNowButton(), Qt::LeftButton);
    QCOMPARE(app_->consent().answeredVersion(), 1);
    QVERIFY(!app_->consent().isGranted());
    QCOMPARE(userDefaults()->value("telemetry.consent.granted").toBool(), false);
    QCOMPARE(userDefaults()->value("telemetry.consent.policyVersion").toInt(), 1);
    QVERIFY(waitFor([&] { return !sheets.consentSheet(); }));

    // The assistant follows at once.
    QVERIFY(waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); }));
    auto* setup = sheets.setupSheet();
    auto& model = setup->model();
    // The engine has not run yet: no root on disk until the trust check makes it. Made but given
    // to no store, it reads as a first install, not as one to repeat.
    QVERIFY(waitFor([&] { return model.trust() == TrustCheck::State::untrusted; }));
    QVERIFY(!model.installed());
    QCOMPARE(model.current(), Step::certificate);
    QCOMPARE(setup->caption(), QString("STEP 1 OF 3"));
    auto& certificate = setup->card(Step::certificate);
    QCOMPARE(certificate.installButton()->text(), QString("Install & Trust"));
    QVERIFY2(certificate.detailText().startsWith(
                 QString::fromUtf8("HTTPS is unreadable without it \u2014")),
             qPrintable(certificate.detailText()));
    QVERIFY2(!certificate.detailText().contains("again"), qPrintable(certificate.detailText()));
    QVERIFY(certificate.skipLink()->isVisible());

    // Step 1: the root goes into the NSS database, trusted for TLS servers.
    QTest::mouseClick(certificate.installButton(), Qt::LeftButton);
    QVERIFY(model.busy());
    QVERIFY(!certificate.installButton()->isEnabled());
    QCOMPARE(certificate.installButton()->drawnOpacity(), 0.6);
    QVERIFY(waitFor([&] { return !model.busy(); }, 90000));
    QCOMPARE(model.problem(), std::nullopt);
    QCOMPARE(model.trust(), TrustCheck::State::trusted);
    QCOMPARE(rootTrustFlags(), std::string("C,,"));
    QVERIFY(certificate.isDone());
    QVERIFY(!certificate.installButton()->isVisible());
    QCOMPARE(model.current(), Step::capture);
    QCOMPARE(setup->caption(), QString("STEP 2 OF 3"));

    // Step 2: capture on 9191 with the desktop pointed at it.
    auto& capture = setup->card(Step::capture);
    QCOMPARE(capture.captureButton()->text(), QString("Start Capturing"));
    QTest::mouseClick(capture.captureButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return model.captureDone(); }));
    QCOMPARE(gsettingsGet(proxySchema, "mode"), "'manual'");
    uint16_t port = app_->controller().state().port;
    QCOMPARE(gsettingsGet(httpSchema, "port"), std::to_string(port));
    QCOMPARE(capture.detailText(), QString("Capturing on 127.0.0.1:%1.").arg(port));
    QCOMPARE(model.current(), Step::firstRequest);
    auto& firstRequest = setup->card(Step::firstRequest);
    QVERIFY(firstRequest.progressRow()->isVisible());
    QCOMPARE(firstRequest.progressText(), QString::fromUtf8("Waiting for the first request\u2026"));

    // Step 3: one request through the proxy finishes setup and closes the sheet by itself.
    LocalOrigin origin(AppTestEnvironment::root() / "origin", {.body = "first"});
    QCOMPARE(runTool("curl", {"-sS", "-o", "/dev/null", "--max-time", "30", "-x",
                              QString("http://127.0.0.1:%1").arg(port),
                              QString::fromStdString(origin.url("/first"))}),
             0);
    QVERIFY(waitFor([&] { return model.hasTransactions(); }));
    QCOMPARE(setup->caption(), QString("COMPLETE"));
    QCOMPARE(setup->finishButton()->text(), QString("Done"));
    QVERIFY(!setup->skipForNowButton()->isVisible());
    QVERIFY(waitFor([&] { return !sheets.setupSheet(); }, 10000));
    QVERIFY(userDefaults()->value("mac.setupCompleted").toBool());
    quit();
    resetProxySettings();
  }

  void theNextLaunchShowsNeitherSheet() {
    launch();
    QTest::qWait(500);
    QVERIFY(!app_->onboarding().consentSheet());
    QVERIFY(!app_->onboarding().setupSheet());
    quit();
  }

  void anUnfinishedSetupIsOfferedAtEveryLaunchUntilFinished() {
    userDefaults()->setValue("mac.setupCompleted", false);
    launch();
    auto& sheets = app_->onboarding();
    QVERIFY(waitFor([&] { return sheets.setupSheet() && sheets.setupSheet()->isVisible(); }));
    QVERIFY(!sheets.consentSheet());
    // Escape closes the assistant without completing it; the next appearance offers it again.
    sheets.setupSheet()->reject();
    QVERIFY(waitFor([&] { return !sheets.setupSheet(); }));
    QVERIFY(!userDefaults()->value("mac.setupCompleted").toBool());
    app_->mainWindow().hide();
    app_->mainWindow().show();
    QVERIFY(waitFor([&] { return sheets.setupSheet() != nullptr; }));
    QTest::mouseClick(sheets.setupSheet()->skipForNowButton(), Qt::LeftButton);
    QVERIFY(waitFor([&] { return !sheets.setupSheet(); }));
    QVERIFY(userDefaults()->value("mac.setupCompleted").toBool());
    quit();
  }

  void allowRecordsConsentAndItsFirstBreadcrumb() {
    Telemetry::apply(false);
    QVERIFY(MacStorage::bootstrap().has_value());
    TelemetryConsent consent(userDefaults());
    QWidget window;
    window.show();
    TelemetryConsentSheet sheet(consent, &window);
    sheet.open();
    QTest::mouseClick(sheet.allowButton(), Qt::LeftButton);
    QVERIFY(!sheet.isVisible());
    QVERIFY(consent.isGranted());
    QCOMPARE(consent.answeredVersion(), 1);
    QCOMPARE(userDefaults()->value("telemetry.consent.granted").toBool(), true);
    QVERIFY(CrashReporting::clientRunning());
    QVERIFY(!CrashReporting::breadcrumbs().empty());
    const auto& first = CrashReporting::breadcrumbs().front();
    QCOMPARE(first.message, std::string("telemetry_consent_answered"));
    QCOMPARE(std::get<bool>(first.data.at("granted")), true);
    Telemetry::apply(false);
  }

  void cleanupTestCase() {
    quit();
    resetProxySettings();
  }
};

WIRELARK_APP_TEST_MAIN(OnboardingTest)
#include "onboarding_test.moc"
