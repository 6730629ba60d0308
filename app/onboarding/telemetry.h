#pragma once

#include <QObject>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/onboarding/analytics_event.h"
#include "ca/trust_check.h"

namespace wirelark {

// Tags telemetry attaches to crash reports; the raw value is the tag key.
enum class AnalyticsUserProperty { caTrustState, ruleCountBucket };
std::string_view rawValue(AnalyticsUserProperty property);

// The crash-reporting client: a local layer that keeps the newest breadcrumbs and the tags, and
// writes them to one 0600 file in the shared directory only while it runs (that is, while the user
// has granted consent). It sends nothing anywhere. Main thread only.
class CrashReporting {
 public:
  static constexpr size_t maxBreadcrumbs = 50;
  static constexpr std::string_view reportFileName = "crash-report.json";

  struct Breadcrumb {
    std::string level;
    std::string category;
    std::string message;
    AnalyticsEvent::Parameters data;
    std::chrono::system_clock::time_point at;
  };

  // Starts the client once, or closes it (its file goes with it). Without a shared directory the
  // client stays inert and says so in the log.
  static void setEnabled(bool enabled);
  static bool clientRunning();

  static void addBreadcrumb(Breadcrumb breadcrumb);
  static void setTag(std::string_view key, std::optional<std::string> value);

  static const std::deque<Breadcrumb>& breadcrumbs();
  static const std::map<std::string, std::string>& tags();
  // The report file while the client runs.
  static std::optional<std::filesystem::path> reportFile();
};

// The one entry point for usage events. Every event goes to the log at debug level; only while
// consent is active does it also reach the crash-reporting client, as a breadcrumb. Main thread
// only.
class Telemetry {
 public:
  static void log(const AnalyticsEvent& event);
  // Logs the event the first time `key` is seen for this user ("telemetry.once.<key>"), whatever
  // the consent; answers whether it logged now.
  static bool logOnce(const AnalyticsEvent& event, const std::string& key);
  static void apply(bool consent);
  static void record(TrustCheck::State trust);
  static void set(AnalyticsUserProperty property, std::optional<std::string> value);

  static bool consentActive();
};

}  // namespace wirelark
