#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wirelark {

// The closed vocabulary of usage events. A screen builds one value and hands it to Telemetry;
// nothing else makes event names or parameters. Every parameter value is a member of a small
// dimension, a Boolean, or a preset identifier: no host, URL, header, body or exact count fits.
class AnalyticsEvent {
 public:
  using Value = std::variant<std::string, bool>;
  using Parameters = std::map<std::string, Value>;

  // Dimensions: each raw value is exactly the member's name.
  enum class OnboardingStep { welcome, certificate, vpn, capture, done };
  enum class CAInstallRoute { portal, loopback, share };
  enum class FailureReason { cancelled, network, permission, unknown };
  enum class CaptureStartSource { trafficList, settings, onboarding, widget };
  enum class DurationBucket {
    underMinute,
    underFiveMinutes,
    underThirtyMinutes,
    underTwoHours,
    longer
  };
  enum class CountBucket {
    zero,
    oneToTen,
    tenToFifty,
    fiftyToTwoHundred,
    twoHundredToThousand,
    thousandPlus
  };
  enum class Scheme { http, https };
  enum class StatusClass { informational, success, redirect, clientError, serverError, none };
  enum class ContentKindDimension { json, text, html, image, binary, graphql, websocket, none };
  enum class DetailTab { overview, request, response, cookies, graphql, websocket, code };
  enum class BodyViewerMode { pretty, tree, raw, hex, fields };
  enum class TransactionAction { replay, edit, copyCurl, shareHar, addRule, mapLocal, breakpoint };
  enum class RuleType {
    block,
    allow,
    ssl,
    noCache,
    mapLocal,
    mapRemote,
    rewrite,
    script,
    breakpoint
  };
  enum class ScriptTestResult { ok, syntaxError, runtimeError };
  enum class BreakpointDirection { request, response };
  enum class BreakpointAction { resume, drop, timeout };
  enum class ExportFormat { har, curl };

  template <typename Dimension>
  static std::string_view rawValue(Dimension member);
  // Case-sensitive; any other text names no member.
  template <typename Dimension>
  static std::optional<Dimension> fromRaw(std::string_view raw);

  static AnalyticsEvent onboardingStepViewed(OnboardingStep step);
  static AnalyticsEvent caInstallOpened(CAInstallRoute route);
  static AnalyticsEvent vpnInstallFailed(FailureReason reason);
  static AnalyticsEvent captureStarted(CaptureStartSource source);
  static AnalyticsEvent captureStopped(DurationBucket durationBucket,
                                       CountBucket transactionBucket);
  static AnalyticsEvent transactionOpened(Scheme scheme, StatusClass statusClass,
                                          ContentKindDimension kind);
  static AnalyticsEvent transactionTabViewed(DetailTab tab);
  static AnalyticsEvent bodyViewerModeChanged(BodyViewerMode mode);
  static AnalyticsEvent transactionAction(TransactionAction action);
  static AnalyticsEvent ruleCreated(RuleType type);
  static AnalyticsEvent ruleDeleted(RuleType type);
  static AnalyticsEvent ruleToggled(RuleType type, bool enabled);
  static AnalyticsEvent scriptTested(ScriptTestResult result);
  static AnalyticsEvent breakpointPaused(BreakpointDirection direction);
  static AnalyticsEvent breakpointResolved(BreakpointDirection direction, BreakpointAction action);
  static AnalyticsEvent networkConditionEnabled(std::string preset);
  static AnalyticsEvent sessionExported(ExportFormat format);
  static AnalyticsEvent appLockEnabled(bool enabled);
  static AnalyticsEvent telemetryConsentAnswered(bool granted);
  static AnalyticsEvent caGenerated();
  static AnalyticsEvent caProfileInstalled();
  static AnalyticsEvent caTrusted();
  static AnalyticsEvent vpnInstallStarted();
  static AnalyticsEvent vpnInstalled();
  static AnalyticsEvent firstTransactionCaptured();
  static AnalyticsEvent composeRequestSent();

  const std::string& name() const { return name_; }
  // A new dictionary on every call; empty for events without values.
  Parameters parameters() const { return parameters_; }

 private:
  AnalyticsEvent(std::string name, Parameters parameters)
      : name_(std::move(name)), parameters_(std::move(parameters)) {}

  std::string name_;
  Parameters parameters_;
};

}  // namespace wirelark
