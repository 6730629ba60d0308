/*
 * Defines the string form of each analytics dimension and the factories that build every named
 * event. Each dimension enum gets a specialization of dimensionNames holding its raw strings in
 * declaration order, so an enum's underlying index is also the index of its string; rawValue and
 * fromRaw read that table in opposite directions. Because both templates are defined here rather
 * than in the header, each dimension is explicitly instantiated below, and the event factories use
 * raw to turn a member into the std::string alternative of Value.
 */
#include "app/onboarding/analytics_event.h"

#include <initializer_list>

namespace wirelark {

namespace {

template <typename Dimension, size_t N>
struct Names {
  std::array<std::string_view, N> names;
};

template <typename Dimension>
constexpr auto dimensionNames();

// Each list must match the enum's member order exactly, because rawValue indexes it by the
// member's underlying value: inserting a member in the header without inserting its string at the
// same position shifts every later name.
#define WIRELARK_DIMENSION(Type, ...)                      \
  template <>                                              \
  constexpr auto dimensionNames<AnalyticsEvent::Type>() {  \
    return std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Example: DurationBucket::underTwoHours has index 3, which selects "underTwoHours" from this row.
WIRELARK_DIMENSION(OnboardingStep, "welcome", "certificate", "vpn", "capture", "done")
WIRELARK_DIMENSION(CAInstallRoute, "portal", "loopback", "share")
WIRELARK_DIMENSION(FailureReason, "cancelled", "network", "permission", "unknown")
WIRELARK_DIMENSION(CaptureStartSource, "trafficList", "settings", "onboarding", "widget")
WIRELARK_DIMENSION(DurationBucket, "underMinute", "underFiveMinutes", "underThirtyMinutes",
                   "underTwoHours", "longer")
WIRELARK_DIMENSION(CountBucket, "zero", "oneToTen", "tenToFifty", "fiftyToTwoHundred",
                   "twoHundredToThousand", "thousandPlus")
WIRELARK_DIMENSION(Scheme, "http", "https")
WIRELARK_DIMENSION(StatusClass, "informational", "success", "redirect", "clientError",
                   "serverError", "none")
WIRELARK_DIMENSION(ContentKindDimension, "json", "text", "html", "image", "binary", "graphql",
                   "websocket", "none")
WIRELARK_DIMENSION(DetailTab, "overview", "request", "response", "cookies", "graphql", "websocket",
                   "code")
WIRELARK_DIMENSION(BodyViewerMode, "pretty", "tree", "raw", "hex", "fields")
WIRELARK_DIMENSION(TransactionAction, "replay", "edit", "copyCurl", "shareHar", "addRule",
                   "mapLocal", "breakpoint")
WIRELARK_DIMENSION(RuleType, "block", "allow", "ssl", "noCache", "mapLocal", "mapRemote", "rewrite",
                   "script", "breakpoint")
WIRELARK_DIMENSION(ScriptTestResult, "ok", "syntaxError", "runtimeError")
WIRELARK_DIMENSION(BreakpointDirection, "request", "response")
WIRELARK_DIMENSION(BreakpointAction, "resume", "drop", "timeout")
WIRELARK_DIMENSION(ExportFormat, "har", "curl")

#undef WIRELARK_DIMENSION

template <typename Dimension>
std::string raw(Dimension member) {
  // Builds an owning std::string so the result lands in the string alternative of Value rather
  // than being held as a view.
  return std::string(AnalyticsEvent::rawValue(member));
}

}  // namespace

template <typename Dimension>
std::string_view AnalyticsEvent::rawValue(Dimension member) {
  // One table per instantiated dimension; at() throws std::out_of_range for a value cast from
  // outside the enum's range instead of reading past the array.
  static constexpr auto names = dimensionNames<Dimension>();
  return names.at(static_cast<size_t>(member));
}

template <typename Dimension>
std::optional<Dimension> AnalyticsEvent::fromRaw(std::string_view text) {
  // Linear, exact and case-sensitive match: fromRaw<Scheme>("https") stops at index 1 and gives
  // Scheme::https, while "HTTPS" or an empty string matches nothing and gives nullopt.
  static constexpr auto names = dimensionNames<Dimension>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<Dimension>(i);
  }
  return std::nullopt;
}

// Other translation units see only the declarations in the header, so a dimension left off this
// list compiles there but fails to link.
#define WIRELARK_INSTANTIATE(Type)                                                            \
  template std::string_view AnalyticsEvent::rawValue<AnalyticsEvent::Type>(Type);             \
  template std::optional<AnalyticsEvent::Type> AnalyticsEvent::fromRaw<AnalyticsEvent::Type>( \
      std::string_view);

WIRELARK_INSTANTIATE(OnboardingStep)
WIRELARK_INSTANTIATE(CAInstallRoute)
WIRELARK_INSTANTIATE(FailureReason)
WIRELARK_INSTANTIATE(CaptureStartSource)
WIRELARK_INSTANTIATE(DurationBucket)
WIRELARK_INSTANTIATE(CountBucket)
WIRELARK_INSTANTIATE(Scheme)
WIRELARK_INSTANTIATE(StatusClass)
WIRELARK_INSTANTIATE(ContentKindDimension)
WIRELARK_INSTANTIATE(DetailTab)
WIRELARK_INSTANTIATE(BodyViewerMode)
WIRELARK_INSTANTIATE(TransactionAction)
WIRELARK_INSTANTIATE(RuleType)
WIRELARK_INSTANTIATE(ScriptTestResult)
WIRELARK_INSTANTIATE(BreakpointDirection)
WIRELARK_INSTANTIATE(BreakpointAction)
WIRELARK_INSTANTIATE(ExportFormat)

#undef WIRELARK_INSTANTIATE

AnalyticsEvent AnalyticsEvent::onboardingStepViewed(OnboardingStep step) {
  // Each factory pairs a fixed event name with parameter keys whose values come from raw, so no
  // free text reaches the parameters except the preset in networkConditionEnabled.
  return {"onboarding_step_viewed", {{"step", raw(step)}}};
}
AnalyticsEvent AnalyticsEvent::caInstallOpened(CAInstallRoute route) {
  return {"ca_install_opened", {{"route", raw(route)}}};
}
AnalyticsEvent AnalyticsEvent::vpnInstallFailed(FailureReason reason) {
  return {"vpn_install_failed", {{"reason", raw(reason)}}};
}
AnalyticsEvent AnalyticsEvent::captureStarted(CaptureStartSource source) {
  return {"capture_started", {{"source", raw(source)}}};
}
AnalyticsEvent AnalyticsEvent::captureStopped(DurationBucket durationBucket,
                                              CountBucket transactionBucket) {
  return {
      "capture_stopped",
      {{"duration_bucket", raw(durationBucket)}, {"transaction_bucket", raw(transactionBucket)}}};
}
AnalyticsEvent AnalyticsEvent::transactionOpened(Scheme scheme, StatusClass statusClass,
                                                 ContentKindDimension kind) {
  return {
      "transaction_opened",
      {{"scheme", raw(scheme)}, {"status_class", raw(statusClass)}, {"content_kind", raw(kind)}}};
}
AnalyticsEvent AnalyticsEvent::transactionTabViewed(DetailTab tab) {
  return {"transaction_tab_viewed", {{"tab", raw(tab)}}};
}
AnalyticsEvent AnalyticsEvent::bodyViewerModeChanged(BodyViewerMode mode) {
  return {"body_viewer_mode_changed", {{"mode", raw(mode)}}};
}
AnalyticsEvent AnalyticsEvent::transactionAction(TransactionAction action) {
  return {"transaction_action", {{"action", raw(action)}}};
}
AnalyticsEvent AnalyticsEvent::ruleCreated(RuleType type) {
  return {"rule_created", {{"rule_type", raw(type)}}};
}
AnalyticsEvent AnalyticsEvent::ruleDeleted(RuleType type) {
  return {"rule_deleted", {{"rule_type", raw(type)}}};
}
AnalyticsEvent AnalyticsEvent::ruleToggled(RuleType type, bool enabled) {
  // The bool goes into the bool alternative of Value, not into a string.
  return {"rule_toggled", {{"rule_type", raw(type)}, {"enabled", enabled}}};
}
AnalyticsEvent AnalyticsEvent::scriptTested(ScriptTestResult result) {
  return {"script_tested", {{"result", raw(result)}}};
}
AnalyticsEvent AnalyticsEvent::breakpointPaused(BreakpointDirection direction) {
  return {"breakpoint_paused", {{"direction", raw(direction)}}};
}
AnalyticsEvent AnalyticsEvent::breakpointResolved(BreakpointDirection direction,
                                                  BreakpointAction action) {
  return {"breakpoint_resolved", {{"direction", raw(direction)}, {"action", raw(action)}}};
}
AnalyticsEvent AnalyticsEvent::networkConditionEnabled(std::string preset) {
  // The preset string is stored as given; nothing here checks it against a list.
  return {"network_condition_enabled", {{"preset", std::move(preset)}}};
}
AnalyticsEvent AnalyticsEvent::sessionExported(ExportFormat format) {
  return {"session_exported", {{"format", raw(format)}}};
}
AnalyticsEvent AnalyticsEvent::appLockEnabled(bool enabled) {
  return {"app_lock_enabled", {{"enabled", enabled}}};
}
AnalyticsEvent AnalyticsEvent::telemetryConsentAnswered(bool granted) {
  return {"telemetry_consent_answered", {{"granted", granted}}};
}
// Events without parameters carry an empty map, which parameters() hands back as an empty copy.
AnalyticsEvent AnalyticsEvent::caGenerated() { return {"ca_generated", {}}; }
AnalyticsEvent AnalyticsEvent::caProfileInstalled() { return {"ca_profile_installed", {}}; }
AnalyticsEvent AnalyticsEvent::caTrusted() { return {"ca_trusted", {}}; }
AnalyticsEvent AnalyticsEvent::vpnInstallStarted() { return {"vpn_install_started", {}}; }
AnalyticsEvent AnalyticsEvent::vpnInstalled() { return {"vpn_installed", {}}; }
AnalyticsEvent AnalyticsEvent::firstTransactionCaptured() {
  return {"first_transaction_captured", {}};
}
AnalyticsEvent AnalyticsEvent::composeRequestSent() { return {"compose_request_sent", {}}; }

}  // namespace wirelark
