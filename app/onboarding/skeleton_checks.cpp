/*
 * Runs the built-in self-test. run() calls six module checks in a row, and each one builds its
 * record through check(). Only the script check needs a live ScriptRuntime, so run() creates one
 * just for it and shuts it down at the end. controllerChecks() is asynchronous: it points
 * SharedStorage at a private temporary folder, starts a ProxyController on port 0, and records
 * what the start callback sees. It then stops the controller and passes everything to
 * finishControllerRun. A shared ControllerRun keeps the folder, controller, records and callback
 * alive across both callbacks until done is called.
 */
#include "app/onboarding/skeleton_checks.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <system_error>

#include "app/shell/proxy_controller.h"
#include "ca/root_ca.h"
#include "core/memory/memory_guard.h"
#include "persistence/transaction.h"
#include "scripting/script_runtime.h"
#include "shared/base/command_runner.h"
#include "shared/base/shared_storage.h"
#include "shared/base/uuid.h"
#include "shared/rules/capture_rules.h"
#include "system/network_setup.h"
#include "system/system_proxy_manager.h"

namespace wirelark {

namespace {

// Host names under the domains reserved for documentation.
constexpr auto plainBlockedHost = "ads.example.com";
constexpr auto pathBlockedHost = "tracker.example.com";
constexpr auto recordHost = "example.com";

// Every record gets a fresh UUID, so two records with the same package and detail still differ by
// id.
SkeletonCheck check(std::string package, std::string detail, bool passed) {
  return {makeUUID(), std::move(package), std::move(detail), passed};
}

// Renders strings as a bracketed, comma-separated list of quoted items for failure details: items
// a and b give ["a", "b"], and an empty vector gives [].
std::string listLiteral(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + items[i] + "\"";
  }
  return text + "]";
}

SkeletonCheck ruleMatchingCheck() {
  std::string pathPattern = std::string(pathBlockedHost) + "/track/*";
  CaptureRules rules;
  rules.blockList = {plainBlockedHost, pathPattern};
  auto matches = rules.blockPatterns(pathBlockedHost, std::string_view("/track/event"));
  // One match is named; zero or several matches are listed in full. A single match that is the
  // wrong pattern still reads "matched" here but fails the check below.
  std::string detail = matches.size() == 1 ? "rule matching: matched " + matches.front()
                                           : "rule matching: unexpected " + listLiteral(matches);
  return check("ProxyShared", detail, matches == std::vector<std::string>{pathPattern});
}

SkeletonCheck memoryGuardCheck() {
  // The footprint the engine treats as critical must raise a normal level straight to critical,
  // and a critical level stores no body bytes at all.
  auto level = MemoryGuard::level(MemoryGuard::criticalFootprint, MemoryGuard::Level::normal);
  bool escalates = level == MemoryGuard::Level::critical && MemoryGuard::bodyCap(level) == 0;
  return check("ProxyCore", "memory guard escalates to critical", escalates);
}

SkeletonCheck certificateAuthorityCheck() {
  // Passes only if the linked CA reports exactly this common name.
  std::string name(RootCA::commonName);
  return check("ProxyCA", "linked; CA common name is " + name, name == "Wirelark CA");
}

SkeletonCheck transactionCheck() {
  Transaction row(makeUUID(), "m0", 1, currentTime(), "https", "GET", recordHost, recordHost, "/",
                  "1.1", "127.0.0.1");
  return check("ProxyPersistence",
               "transaction record: " + row.method + " " + row.scheme + "://" + row.host + row.path,
               row.host == recordHost);
}

// A catch-all rule whose script adds the header X-M0: ok. The check passes only when the runtime
// hands back a message that carries that header with the value ok.
SkeletonCheck scriptCheck(ScriptRuntime& runtime) {
  ScriptRule rule;
  rule.id = makeUUID();
  rule.pattern = "*";
  rule.method = std::string(ScriptRule::anyMethod);
  rule.source =
      "function onRequest(context, url, request) {\n"
      "    request.headers[\"X-M0\"] = \"ok\";\n"
      "    return request;\n"
      "}";
  RewriteMessage request{"GET", "/", 200, {}, {}};
  auto outcome = runtime.runSync(RewritePhase::request, {rule},
                                 std::string("https://") + recordHost + "/", request, std::nullopt);
  // A script error fails the check with its text, and the header search is skipped.
  if (outcome.error) return check("ProxyScripting", "error: " + *outcome.error, false);
  std::optional<std::string> value;
  if (outcome.message) {
    for (const auto& header : outcome.message->headers) {
      // The script writes X-M0 but the search uses x-m0, so the match relies on sameHeaderName
      // rather than plain string equality.
      if (RewriteMessage::sameHeaderName(header.name, "x-m0")) {
        value = header.value;
        break;
      }
    }
  }
  // No message, or no such header, reports "missing" and fails.
  return check("ProxyScripting", "JS set X-M0: " + value.value_or("missing"), value == "ok");
}

SkeletonCheck desktopProxyCheck() {
  // Passes when at least one network service is listed; an empty list fails.
  auto services = NetworkSetup(std::make_unique<ProcessRunner>()).services();
  return check("SystemSupport", std::to_string(services.size()) + " network service(s) readable",
               !services.empty());
}

// A private folder for the controller checks: under the user's runtime folder when there is one,
// never at a name others could guess in a shared temporary folder.
std::unique_ptr<QTemporaryDir> privateCheckFolder() {
  // Falls back to the system temporary path when the variable is unset or empty, or names a folder
  // that does not exist.
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !QDir(base).exists()) base = QDir::tempPath();
  auto folder = std::make_unique<QTemporaryDir>(base + "/wirelark-selftest-XXXXXX");
  // Null when the folder cannot be made; the controller checks then run without a private folder,
  // and the guard check fails.
  if (!folder->isValid()) return nullptr;
  // QTemporaryDir makes it 0700 already; say so where it matters.
  std::error_code ec;
  // Any error is caught in ec and ignored, so a failed permission change does not stop the run.
  std::filesystem::permissions(folder->path().toStdString(), std::filesystem::perms::owner_all, ec);
  return folder;
}

// One run of the controller checks; owns the controller and the folder until the stop is done.
struct ControllerRun {
  // Null when privateCheckFolder failed.
  std::unique_ptr<QTemporaryDir> folder;
  std::unique_ptr<ProxyController> controller;
  std::vector<SkeletonCheck> checks;
  // Called once, with all the controller records.
  std::function<void(std::vector<SkeletonCheck>)> done;
};

// A proxy backup file left in the folder means the system proxy manager did not undo a change. The
// guard check needs three things: a stopped state, no backup file, and a folder that was actually
// made.
void finishControllerRun(std::shared_ptr<ControllerRun> run) {
  auto& controller = *run->controller;
  bool stopped = controller.state() == ProxyController::State::stopped();
  std::filesystem::path backup;
  if (run->folder) {
    backup = std::filesystem::path(run->folder->path().toStdString()) /
             std::string(SystemProxyManager::backupFileName);
  }
  std::error_code ec;
  // An error while checking existence counts as no backup.
  bool leftBackup = !backup.empty() && std::filesystem::exists(backup, ec);
  run->checks.push_back(
      check("ProxyGuard",
            leftBackup ? "left a proxy backup behind" : "stopped cleanly, no system changes",
            stopped && !leftBackup && run->folder != nullptr));
  // The order matters: the controller goes first, then the storage root, then the folder, so the
  // folder is deleted only after nothing here still points at it.
  run->controller.reset();
  SharedStorage::setRoot(std::nullopt);
  run->folder.reset();  // removes the folder and everything the engine wrote into it
  // Moving the callback out leaves run->done empty, so it cannot fire a second time.
  auto done = std::move(run->done);
  done(std::move(run->checks));
}

}  // namespace

std::string SkeletonCheck::reportLine() const {
  // "ok  " is padded to four characters, the same width as "FAIL", so the lines align.
  return std::string("[selftest] ") + (passed ? "ok  " : "FAIL") + " " + package + ": " + detail;
}

std::vector<SkeletonCheck> SkeletonChecks::run() {
  std::vector<SkeletonCheck> checks;
  checks.push_back(ruleMatchingCheck());
  checks.push_back(memoryGuardCheck());
  checks.push_back(certificateAuthorityCheck());
  checks.push_back(transactionCheck());
  ScriptRuntime runtime(2.0, nullptr);
  checks.push_back(scriptCheck(runtime));
  checks.push_back(desktopProxyCheck());
  // Shut down only after every check, the script check included, has run.
  runtime.shutdown();
  return checks;
}

void SkeletonChecks::controllerChecks(std::function<void(std::vector<SkeletonCheck>)> done) {
  auto run = std::make_shared<ControllerRun>();
  run->done = std::move(done);
  run->folder = privateCheckFolder();
  // Without a folder the directory is an empty path and the storage root is cleared; the
  // controller is still built and started.
  std::filesystem::path directory = run->folder
                                        ? std::filesystem::path(run->folder->path().toStdString())
                                        : std::filesystem::path();
  // Everything the engine reads or writes (rules, capture database, bodies, certificates, logs)
  // goes to the private folder, never to the user's shared directory.
  SharedStorage::setRoot(run->folder ? std::optional(directory) : std::nullopt);
  run->controller = std::make_unique<ProxyController>(directory);
  // Port 0: any free loopback port; the desktop's proxy settings are left alone.
  run->controller->start(0, false, [run] {
    auto& controller = *run->controller;
    const auto& state = controller.state();
    if (state.isRunning()) {
      run->checks.push_back(
          check("ProxyController", "listening on 127.0.0.1:" + std::to_string(state.port), true));
    } else {
      std::string error =
          controller.lastError() ? controller.lastError()->toStdString() : std::string("unknown");
      run->checks.push_back(check("ProxyController", "did not start: " + error, false));
    }
    auto status = controller.engine().status();
    // This check passes on the engine reporting itself active, separately from the listening check
    // above.
    run->checks.push_back(check("ProxyController", "status: " + status.mode, status.isActive));
    // The stop callback also holds the run; finishing happens only once the stop is done.
    controller.stop([run] { finishControllerRun(run); });
  });
}

std::string SkeletonChecks::summaryLine(const std::vector<SkeletonCheck>& checks) {
  // For example, 8 passed out of 9 gives "[selftest] 8/9 passed"; an empty vector gives "0/0".
  size_t passed = 0;
  for (const auto& check : checks) passed += check.passed ? 1 : 0;
  return "[selftest] " + std::to_string(passed) + "/" + std::to_string(checks.size()) + " passed";
}

}  // namespace wirelark
