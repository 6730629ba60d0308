/*
 * Keeps the process-wide telemetry state in one static object reached through state(), which
 * asserts that the caller is on the main thread. Telemetry is the front: apply() sets the consent
 * flag, which gates events and tags, and switches the CrashReporting client on or off. While the
 * client runs, every breadcrumb or tag change rewrites the whole report file as JSON. Stopping the
 * client clears its memory and deletes the file. logOnce remembers each key in the user defaults.
 */
#include "app/onboarding/telemetry.h"

#include <QCoreApplication>
#include <QThread>
#include <cassert>
#include <nlohmann/json.hpp>

#include "app/shell/user_defaults.h"
#include "shared/base/file_io.h"
#include "shared/base/log.h"
#include "shared/base/shared_storage.h"

namespace wirelark {

namespace {

void assertMainThread() {
  // Passes before any QCoreApplication exists, and otherwise requires the application's thread;
  // the check is compiled out under NDEBUG.
  assert(!QCoreApplication::instance() ||
         QThread::currentThread() == QCoreApplication::instance()->thread());
}

const Log& telemetryLog() {
  static const Log log(Log::desktopSubsystem, "Telemetry");
  return log;
}

const Log& crashLog() {
  static const Log log(Log::desktopSubsystem, "CrashReporting");
  return log;
}

// The process's telemetry state. Touched on the main thread only.
struct TelemetryState {
  // Consent and the client can differ: consent may be on while the client stays inert because
  // there is no shared directory.
  bool consentActive = false;
  bool clientRunning = false;
  std::optional<std::filesystem::path> reportFile;
  std::deque<CrashReporting::Breadcrumb> breadcrumbs;
  std::map<std::string, std::string> tags;
};

TelemetryState& state() {
  // Created on first use; every accessor goes through here and so through the thread assertion.
  static TelemetryState telemetry;
  assertMainThread();
  return telemetry;
}

nlohmann::json toJSON(const AnalyticsEvent::Parameters& parameters) {
  auto object = nlohmann::json::object();
  // Named, not structured, bindings: clang 14 cannot capture a structured binding in a lambda.
  for (const auto& entry : parameters) {
    const auto& key = entry.first;
    // Each variant alternative is stored under its key with its own JSON type.
    std::visit([&object, &key](const auto& v) { object[key] = v; }, entry.second);
  }
  return object;
}

void writeReport() {
  auto& telemetry = state();
  // Writes nothing unless the client runs and has a file.
  if (!telemetry.clientRunning || !telemetry.reportFile) return;
  auto document = nlohmann::json::object();
  document["tags"] = telemetry.tags;
  auto crumbs = nlohmann::json::array();
  for (const auto& crumb : telemetry.breadcrumbs) {
    // Breadcrumb times are written as milliseconds since the epoch.
    crumbs.push_back({{"timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        crumb.at.time_since_epoch())
                                        .count()},
                      {"level", crumb.level},
                      {"category", crumb.category},
                      {"message", crumb.message},
                      {"data", toJSON(crumb.data)}});
  }
  document["breadcrumbs"] = std::move(crumbs);
  try {
    // Writes the file atomically with mode 0600. A failure is logged rather than thrown, so the
    // breadcrumb or tag stays recorded in memory.
    fileio::writeAtomically(*telemetry.reportFile, document.dump(2) + "\n", 0600);
  } catch (const std::exception& error) {
    crashLog().error(std::string("cannot write the crash report file: ") + error.what());
  }
}

}  // namespace

std::string_view rawValue(AnalyticsUserProperty property) {
  switch (property) {
    case AnalyticsUserProperty::caTrustState:
      return "ca_trust_state";
    case AnalyticsUserProperty::ruleCountBucket:
      return "rule_count_bucket";
  }
  return "";
}

void CrashReporting::setEnabled(bool enabled) {
  auto& telemetry = state();
  // Enabling a running client does nothing. Enabling without a shared root leaves it stopped, so
  // later breadcrumbs and tags are dropped.
  if (enabled && !telemetry.clientRunning) {
    auto root = SharedStorage::currentRoot();
    if (!root) {
      crashLog().info("shared directory empty — crash reporting inert");
      return;
    }
    telemetry.reportFile = *root / std::string(reportFileName);
    telemetry.clientRunning = true;
    // The first report has no tags or breadcrumbs, since nothing is kept while the client is
    // stopped.
    writeReport();
    crashLog().info("crash reporting started");
  } else if (!enabled && telemetry.clientRunning) {
    telemetry.clientRunning = false;
    telemetry.breadcrumbs.clear();
    telemetry.tags.clear();
    std::error_code ec;
    // A file that cannot be removed is ignored; the state is reset regardless.
    if (telemetry.reportFile) std::filesystem::remove(*telemetry.reportFile, ec);
    telemetry.reportFile.reset();
  }
}

bool CrashReporting::clientRunning() { return state().clientRunning; }

void CrashReporting::addBreadcrumb(Breadcrumb breadcrumb) {
  auto& telemetry = state();
  // Handed over whatever the client's state, as to a real client; kept only while it runs.
  if (!telemetry.clientRunning) return;
  telemetry.breadcrumbs.push_back(std::move(breadcrumb));
  while (telemetry.breadcrumbs.size() > maxBreadcrumbs) telemetry.breadcrumbs.pop_front();
  writeReport();
}

void CrashReporting::setTag(std::string_view key, std::optional<std::string> value) {
  auto& telemetry = state();
  if (!telemetry.clientRunning) return;
  if (value) {
    telemetry.tags[std::string(key)] = *value;
  } else {
    telemetry.tags.erase(std::string(key));
  }
  writeReport();
}

const std::deque<CrashReporting::Breadcrumb>& CrashReporting::breadcrumbs() {
  return state().breadcrumbs;
}

const std::map<std::string, std::string>& CrashReporting::tags() { return state().tags; }

std::optional<std::filesystem::path> CrashReporting::reportFile() {
  auto& telemetry = state();
  // The file path is hidden while the client is stopped.
  if (!telemetry.clientRunning) return std::nullopt;
  return telemetry.reportFile;
}

void Telemetry::log(const AnalyticsEvent& event) {
  // Every event is logged at debug level before consent is checked.
  telemetryLog().debug("event " + event.name());
  if (!state().consentActive) return;
  CrashReporting::addBreadcrumb({.level = "info",
                                 .category = "app",
                                 .message = event.name(),
                                 .data = event.parameters(),
                                 .at = std::chrono::system_clock::now()});
}

bool Telemetry::logOnce(const AnalyticsEvent& event, const std::string& key) {
  auto defaults = userDefaults();
  QString flag = QString::fromStdString("telemetry.once." + key);
  // The flag is stored and synced before logging, even without consent. An event seen while
  // consent is off is therefore never sent later.
  if (defaults->value(flag, false).toBool()) return false;
  defaults->setValue(flag, true);
  defaults->sync();
  log(event);
  return true;
}

void Telemetry::apply(bool consent) {
  // Consent is set before the client is switched, so the two can disagree only when the client
  // cannot start.
  state().consentActive = consent;
  CrashReporting::setEnabled(consent);
  telemetryLog().info(std::string("telemetry consent ") + (consent ? "granted" : "denied"));
}

void Telemetry::set(AnalyticsUserProperty property, std::optional<std::string> value) {
  // Ignored without consent; a nullopt value removes the tag.
  if (!state().consentActive) return;
  CrashReporting::setTag(rawValue(property), std::move(value));
}

void Telemetry::record(TrustCheck::State trust) {
  set(AnalyticsUserProperty::caTrustState, std::string(TrustCheck::rawValue(trust)));
  // Untrusted and trusted both mean the profile is installed; trusted also counts as trusted. Each
  // event is logged at most once per user.
  if (trust == TrustCheck::State::untrusted || trust == TrustCheck::State::trusted) {
    logOnce(AnalyticsEvent::caProfileInstalled(), "caProfileInstalled");
  }
  if (trust == TrustCheck::State::trusted) {
    logOnce(AnalyticsEvent::caTrusted(), "caTrusted");
  }
}

bool Telemetry::consentActive() { return state().consentActive; }

}  // namespace wirelark
