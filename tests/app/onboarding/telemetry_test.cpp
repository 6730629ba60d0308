/*
 * Tests the analytics event catalogue and how consent gates telemetry: once-only milestones,
 * breadcrumbs, the report file, the trust tag and the stored consent answer. Before each test,
 * `init` withdraws consent and clears the user defaults. Every test therefore starts with no
 * running crash-reporting client, no breadcrumbs, no milestone flags and no consent answer.
 * Results are read back through `CrashReporting` and `userDefaults()`, because telemetry shows its
 * effects only there.
 */
#include "app/onboarding/telemetry.h"

#include <sys/stat.h>

#include <QSignalSpy>

#include "app/fixtures/app_test_main.h"
#include "app/fixtures/local_origin.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry_consent.h"
#include "app/shell/mac_storage.h"
#include "app/shell/user_defaults.h"

using namespace wirelark;
using namespace wirelark::testing;

namespace {

using Parameters = AnalyticsEvent::Parameters;

}  // namespace

class TelemetryTest : public QObject {
  Q_OBJECT

 private slots:
  // Every test relies on storage bootstrap succeeding.
  void initTestCase() { QVERIFY(MacStorage::bootstrap().has_value()); }

  void init() {
    // Consent is withdrawn before the defaults are cleared. Withdrawing stops the client and
    // leaves the breadcrumbs empty, as the consent test below also shows.
    Telemetry::apply(false);
    auto defaults = userDefaults();
    defaults->clear();
  }

  void theCatalogueNamesEveryEventAndItsParameters() {
    using E = AnalyticsEvent;
    // Each case pairs an event factory with its expected wire name and parameters. Parameter
    // values are strings or booleans.
    struct Case {
      AnalyticsEvent event;
      std::string name;
      Parameters parameters;
    } cases[] = {
        {E::onboardingStepViewed(E::OnboardingStep::capture),
         "onboarding_step_viewed",
         {{"step", std::string("capture")}}},
        {E::caInstallOpened(E::CAInstallRoute::portal),
         "ca_install_opened",
         {{"route", std::string("portal")}}},
        {E::vpnInstallFailed(E::FailureReason::permission),
         "vpn_install_failed",
         {{"reason", std::string("permission")}}},
        {E::captureStarted(E::CaptureStartSource::trafficList),
         "capture_started",
         {{"source", std::string("trafficList")}}},
        {E::captureStopped(E::DurationBucket::underTwoHours, E::CountBucket::thousandPlus),
         "capture_stopped",
         {{"duration_bucket", std::string("underTwoHours")},
          {"transaction_bucket", std::string("thousandPlus")}}},
        {E::transactionOpened(E::Scheme::https, E::StatusClass::clientError,
                              E::ContentKindDimension::graphql),
         "transaction_opened",
         {{"scheme", std::string("https")},
          {"status_class", std::string("clientError")},
          {"content_kind", std::string("graphql")}}},
        {E::transactionTabViewed(E::DetailTab::cookies),
         "transaction_tab_viewed",
         {{"tab", std::string("cookies")}}},
        {E::bodyViewerModeChanged(E::BodyViewerMode::hex),
         "body_viewer_mode_changed",
         {{"mode", std::string("hex")}}},
        {E::transactionAction(E::TransactionAction::copyCurl),
         "transaction_action",
         {{"action", std::string("copyCurl")}}},
        {E::ruleCreated(E::RuleType::mapRemote),
         "rule_created",
         {{"rule_type", std::string("mapRemote")}}},
        {E::ruleDeleted(E::RuleType::noCache),
         "rule_deleted",
         {{"rule_type", std::string("noCache")}}},
        {E::ruleToggled(E::RuleType::script, true),
         "rule_toggled",
         {{"rule_type", std::string("script")}, {"enabled", true}}},
        {E::scriptTested(E::ScriptTestResult::syntaxError),
         "script_tested",
         {{"result", std::string("syntaxError")}}},
        {E::breakpointPaused(E::BreakpointDirection::response),
         "breakpoint_paused",
         {{"direction", std::string("response")}}},
        {E::breakpointResolved(E::BreakpointDirection::request, E::BreakpointAction::drop),
         "breakpoint_resolved",
         {{"direction", std::string("request")}, {"action", std::string("drop")}}},
        {E::networkConditionEnabled("3g"),
         "network_condition_enabled",
         {{"preset", std::string("3g")}}},
        {E::sessionExported(E::ExportFormat::har),
         "session_exported",
         {{"format", std::string("har")}}},
        {E::appLockEnabled(false), "app_lock_enabled", {{"enabled", false}}},
        {E::telemetryConsentAnswered(true), "telemetry_consent_answered", {{"granted", true}}},
        {E::caGenerated(), "ca_generated", {}},
        {E::caProfileInstalled(), "ca_profile_installed", {}},
        {E::caTrusted(), "ca_trusted", {}},
        {E::vpnInstallStarted(), "vpn_install_started", {}},
        {E::vpnInstalled(), "vpn_installed", {}},
        {E::firstTransactionCaptured(), "first_transaction_captured", {}},
        {E::composeRequestSent(), "compose_request_sent", {}},
    };
    // The count guards the table, so a case cannot be dropped without the test noticing.
    QCOMPARE(std::size(cases), size_t(26));
    for (const auto& c : cases) {
      QCOMPARE(c.event.name(), c.name);
      // The event name is given as the failure message, so a mismatch in the parameter map points
      // to its case.
      QVERIFY2(c.event.parameters() == c.parameters, c.name.c_str());
    }
  }

  void dimensionsReadTheirExactNamesOnly() {
    using E = AnalyticsEvent;
    QCOMPARE(E::fromRaw<E::CaptureStartSource>("trafficList"), E::CaptureStartSource::trafficList);
    // Raw names must match exactly, case included, so "trafficlist" is rejected.
    QVERIFY(!E::fromRaw<E::CaptureStartSource>("trafficlist").has_value());
    QCOMPARE(E::rawValue(E::CountBucket::twoHundredToThousand), "twoHundredToThousand");
    QCOMPARE(E::rawValue(E::BreakpointAction::timeout), "timeout");
  }

  void milestonesAreLoggedOnceWhateverTheConsent() {
    // The first call logs the milestone and stores "telemetry.once.<key>". Any later call with the
    // same key returns false and logs nothing.
    QVERIFY(
        Telemetry::logOnce(AnalyticsEvent::firstTransactionCaptured(), "firstTransactionCaptured"));
    QVERIFY(userDefaults()->value("telemetry.once.firstTransactionCaptured").toBool());
    QVERIFY(!Telemetry::logOnce(AnalyticsEvent::firstTransactionCaptured(),
                                "firstTransactionCaptured"));
    // Granting consent later replays nothing.
    Telemetry::apply(true);
    // The milestone was logged without consent, so it left no breadcrumb, and granting consent
    // later does not bring it back.
    QVERIFY(CrashReporting::breadcrumbs().empty());
  }

  void breadcrumbsReachTheReportOnlyWhileConsentIsGranted() {
    Telemetry::log(AnalyticsEvent::caGenerated());
    // Logging without consent starts no client and creates no report file.
    QVERIFY(!CrashReporting::clientRunning());
    QVERIFY(!CrashReporting::reportFile().has_value());
    Telemetry::apply(true);
    Telemetry::apply(true);  // a running client is never started again
    QVERIFY(CrashReporting::clientRunning());
    auto file = *CrashReporting::reportFile();
    QCOMPARE(file.parent_path(), AppTestEnvironment::sharedDirectory());
    struct stat info {};
    QCOMPARE(::stat(file.c_str(), &info), 0);
    // The report file sits in the shared directory and only its owner can read or write it (mode
    // 0600).
    QCOMPARE(info.st_mode & 0777, 0600u);
    // Sixty-one events are logged in all. The buffer holds only `maxBreadcrumbs` of them and keeps
    // the newest, so the last one logged is at the back.
    for (int i = 0; i < 60; ++i) {
      Telemetry::log(AnalyticsEvent::ruleCreated(AnalyticsEvent::RuleType::rewrite));
    }
    Telemetry::log(AnalyticsEvent::ruleToggled(AnalyticsEvent::RuleType::block, false));
    QCOMPARE(CrashReporting::breadcrumbs().size(), CrashReporting::maxBreadcrumbs);
    const auto& last = CrashReporting::breadcrumbs().back();
    QCOMPARE(last.message, "rule_toggled");
    QCOMPARE(last.category, "app");
    QCOMPARE(last.level, "info");
    std::string report;
    // The events also reach the report file on disk, where the event name appears as a quoted
    // string.
    QCOMPARE(runTool("cat", {QString::fromStdString(file.string())}, &report), 0);
    QVERIFY(report.find("\"rule_toggled\"") != std::string::npos);
    // Withdrawing consent closes the client and takes the file away.
    Telemetry::apply(false);
    QVERIFY(!CrashReporting::clientRunning());
    QVERIFY(!std::filesystem::exists(file));
    Telemetry::log(AnalyticsEvent::caGenerated());
    QVERIFY(CrashReporting::breadcrumbs().empty());
  }

  void theTrustTagChangesOnlyWithConsentAndMilestonesGoInOrder() {
    // Without consent, recording trust sets no tag but still marks both CA milestones as done.
    Telemetry::record(TrustCheck::State::trusted);
    QVERIFY(CrashReporting::tags().empty());
    QVERIFY(userDefaults()->value("telemetry.once.caProfileInstalled").toBool());
    QVERIFY(userDefaults()->value("telemetry.once.caTrusted").toBool());
    // Clearing the defaults lets the milestones fire again, now with consent.
    userDefaults()->clear();
    Telemetry::apply(true);
    Telemetry::record(TrustCheck::State::noCA);
    QCOMPARE(CrashReporting::tags().at("ca_trust_state"), "noCA");
    // The noCA state only sets the tag and reaches no milestone.
    QVERIFY(CrashReporting::breadcrumbs().empty());
    Telemetry::record(TrustCheck::State::trusted);
    QCOMPARE(CrashReporting::tags().at("ca_trust_state"), "trusted");
    // Reaching trusted logs both milestones in order: profile installed, then trusted.
    QCOMPARE(CrashReporting::breadcrumbs().size(), size_t(2));
    QCOMPARE(CrashReporting::breadcrumbs()[0].message, "ca_profile_installed");
    QCOMPARE(CrashReporting::breadcrumbs()[1].message, "ca_trusted");
    // Setting the property to nullopt removes its tag instead of storing an empty one.
    Telemetry::set(AnalyticsUserProperty::caTrustState, std::nullopt);
    QVERIFY(CrashReporting::tags().empty());
  }

  void theConsentAnswerIsStoredAndTheFirstBreadcrumbIsTheAnswer() {
    TelemetryConsent fresh(userDefaults());
    QVERIFY(fresh.isUnanswered());
    // With no stored answer, the consent is unanswered and its version is 0.
    QCOMPARE(fresh.answeredVersion(), 0);
    QSignalSpy answered(&fresh, &TelemetryConsent::answeredVersionChanged);
    fresh.record(false);
    QCOMPARE(answered.count(), 1);
    QVERIFY(!CrashReporting::clientRunning());
    // Recording an answer stores the policy version, 1, together with the granted flag, and emits
    // one change signal. A refusal starts no client.
    QCOMPARE(userDefaults()->value("telemetry.consent.policyVersion").toInt(), 1);
    QCOMPARE(userDefaults()->value("telemetry.consent.granted").toBool(), false);
    // A new instance reads the stored answer, so the consent counts as answered across instances.
    TelemetryConsent again(userDefaults());
    QVERIFY(!again.isUnanswered());
    again.record(true);
    QVERIFY(CrashReporting::clientRunning());
    // Granting starts the client, and the answer itself becomes the very first breadcrumb.
    QCOMPARE(CrashReporting::breadcrumbs().size(), size_t(1));
    QCOMPARE(CrashReporting::breadcrumbs()[0].message, "telemetry_consent_answered");
    QVERIFY(CrashReporting::breadcrumbs()[0].data == (Parameters{{"granted", true}}));
    QVERIFY(TelemetryConsent(userDefaults()).isGranted());
  }
};

WIRELARK_APP_TEST_MAIN(TelemetryTest)
#include "telemetry_test.moc"
