// Debian's own browser as a new user meets it: a fresh Firefox ESR profile pointed at the engine,
// the root trusted with `wirelark-engine --install-trust`, a local HTTPS page with several
// resources loaded headful under Xvfb, every request decrypted and attributed, nothing pinned;
// then `--remove-trust` takes the root out of every database again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "ca/browser_trust_stores.h"
#include "ca/leaf_issuer.h"
#include "ca/nss_database.h"
#include "ca/root_ca.h"
#include "core/fixtures/engine_e2e_fixture.h"
#include "core/fixtures/tls_test_origin.h"
#include "shared/base/diag_log.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "system/ca_trust_manager.h"

namespace wirelark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks the shell's `command -v`, which exits 0 only when the name resolves to something on PATH.
bool installed(const std::string& tool) {
  return testing::runTool({"sh", "-c", "command -v " + tool}).status == 0;
}

// The trust flags certutil lists for the nickname in the database, or "" when not listed.
std::string trustIn(const fs::path& directory, const std::string& nickname) {
  // certutil -L lists one certificate per line as the nickname followed by its trust flags. The
  // regex anchors on a line start and takes the three comma-separated flag groups, for example
  // "C,," for a CA trusted for TLS.
  auto listed = testing::runTool({"certutil", "-L", "-d", "sql:" + directory.string()});
  std::smatch match;
  std::regex line("(^|\n)" + nickname + " +([A-Za-z]*,[A-Za-z]*,[A-Za-z]*)");
  return std::regex_search(listed.output, match, line) ? match[2].str() : "";
}

// A display number nobody uses on this machine.
int freeDisplay() {
  // The search starts at 90 plus the process id modulo 50 (pid 12345 gives 135), so parallel runs
  // tend to start apart. A display counts as taken if either its socket or its lock file exists.
  for (int display = 90 + ::getpid() % 50;; ++display) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) &&
        !fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) {
      return display;
    }
  }
}

// What a person sets to send Firefox through a proxy, plus the quiet of a test machine: no
// updates, telemetry, first-run pages or background services (they would leave loopback).
std::string userJS(std::uint16_t proxyPort) {
  // Each entry holds a pref name, its closing quote, a comma and the value. The loop below wraps
  // each one, so "network.proxy.type\", 1" becomes user_pref("network.proxy.type", 1);.
  std::string port = std::to_string(proxyPort);
  std::string prefs[] = {
      "network.proxy.type\", 1",
      "network.proxy.http\", \"127.0.0.1\"",
      "network.proxy.http_port\", " + port,
      "network.proxy.ssl\", \"127.0.0.1\"",
      "network.proxy.ssl_port\", " + port,
      "network.proxy.no_proxies_on\", \"\"",
      "network.proxy.allow_hijacking_localhost\", true",
      "app.update.enabled\", false",
      "app.update.auto\", false",
      "app.normandy.enabled\", false",
      "datareporting.healthreport.uploadEnabled\", false",
      "datareporting.policy.dataSubmissionEnabled\", false",
      "toolkit.telemetry.enabled\", false",
      "toolkit.telemetry.unified\", false",
      "toolkit.telemetry.server\", \"\"",
      "browser.shell.checkDefaultBrowser\", false",
      "browser.startup.page\", 0",
      "browser.startup.homepage_override.mstone\", \"ignore\"",
      "browser.aboutwelcome.enabled\", false",
      "browser.newtabpage.enabled\", false",
      "browser.newtabpage.activity-stream.feeds.system.topsites\", false",
      "browser.newtabpage.activity-stream.feeds.snippets\", false",
      "browser.topsites.contile.enabled\", false",
      "browser.safebrowsing.malware.enabled\", false",
      "browser.safebrowsing.phishing.enabled\", false",
      "browser.safebrowsing.downloads.enabled\", false",
      "browser.safebrowsing.provider.mozilla.updateURL\", \"\"",
      "browser.safebrowsing.provider.google4.updateURL\", \"\"",
      "browser.search.update\", false",
      "browser.region.update.enabled\", false",
      "browser.region.network.url\", \"\"",
      "browser.discovery.enabled\", false",
      "browser.ping-centre.telemetry\", false",
      "extensions.update.enabled\", false",
      "extensions.blocklist.enabled\", false",
      "extensions.getAddons.cache.enabled\", false",
      "extensions.systemAddon.update.enabled\", false",
      "extensions.pocket.enabled\", false",
      "services.settings.server\", \"http://127.0.0.1:9/\"",
      "network.captive-portal-service.enabled\", false",
      "network.connectivity-service.enabled\", false",
      "network.dns.disablePrefetch\", true",
      "network.prefetch-next\", false",
      "network.predictor.enabled\", false",
      "network.trr.mode\", 5",
      "security.OCSP.enabled\", 0",
      "security.remote_settings.crlite_filters.enabled\", false",
      "security.remote_settings.intermediates.enabled\", false",
      "geo.provider.network.url\", \"\"",
      "media.gmp-manager.url\", \"\"",
      "media.gmp-gmpopenh264.enabled\", false",
      "identity.fxaccounts.enabled\", false",
      "browser.sessionstore.resume_from_crash\", false",
  };
  std::string text;
  for (const auto& pref : prefs) text += "user_pref(\"" + pref + ");\n";
  return text;
}

// The page and its resources: a style sheet, a script that fetches twice, an image.
const std::pair<std::string, std::pair<std::string, std::string>> pageResources[] = {
    {"/index.html",
     {"text/html; charset=utf-8",
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>loading</title>"
      "<link rel=\"icon\" href=\"data:,\">"
      "<link rel=\"stylesheet\" href=\"/style.css\"><script src=\"/app.js\"></script></head>"
      "<body><p>wirelark page</p><img src=\"/picture.svg\" alt=\"\"></body></html>"}},
    {"/style.css", {"text/css", "body { color: #123456; }"}},
    {"/app.js",
     {"text/javascript",
      "fetch('/data.json').then(r => r.json()).then(d => { document.title = d.title; "
      "return fetch('/done.txt'); });"}},
    {"/data.json", {"application/json", "{\"title\": \"loaded\"}"}},
    {"/done.txt", {"text/plain", "done"}},
    {"/picture.svg",
     {"image/svg+xml",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
      "<rect width=\"4\" height=\"4\" fill=\"#0a0\"/></svg>"}},
};

// Everything comes from the engine fixture: engine_, temp_, root_, proxyPort_, rowsWhen and find.
class FirefoxE2E : public testing::EngineE2ETest {};

// Firefox runs against a headless X server with a fresh profile and a root the runner installs.
// The page must load decrypted through the engine, attributed to Firefox ESR and never taken as
// pinned, and then the runner must remove the root from every store again.
TEST_F(FirefoxE2E, FreshProfileTrustedByInstallTrustLoadsAPageDecryptedAndRemovalUndoesIt) {
  if (!installed("firefox-esr") || !installed("Xvfb")) {
    GTEST_SKIP() << "firefox-esr or Xvfb is not installed (bash scripts/install-deps.sh)";
  }
  fs::path runner = fs::path(testing::binaryDirectory()) / "tools" / "wirelark-engine";
  if (!fs::exists(runner)) GTEST_SKIP() << "wirelark-engine not built";

  // The origin's own test CA is trusted by the engine only (SSL_CERT_FILE); Firefox trusts
  // nothing of it and meets only our root.
  static const RootCA originCA = RootCA::generate();
  LeafIssuer originIssuer(originCA);
  trustOrigins(originCA.certificatePEM());
  testing::TLSTestOrigin origin(originIssuer.issue("localhost", 30));
  // Each resource is served at its own path with its content type, so the page pulls all six
  // through the proxy.
  for (const auto& [target, page] : pageResources) origin.setPage(target, page.first, page.second);

  // Whatever Firefox would still send past loopback is answered by the engine, never relayed.
  CaptureRules rules;
  rules.blockList = {"*.mozilla.com", "*.mozilla.org",  "*.mozilla.net",       "*.firefox.com",
                     "*.mozaws.net",  "*.mozgcp.net",   "*.google.com",        "*.googleapis.com",
                     "*.gstatic.com", "*.digicert.com", "*.cloudflare-dns.com"};
  startEngine(rules, true);

  fs::path home = temp_.path() / "home";
  fs::create_directories(home);
  testing::ScopedEnv homeVariable("HOME", home.string());
  // With XDG_CONFIG_HOME unset, config lookups that follow XDG fall back to paths under the
  // temporary HOME.
  testing::ScopedEnv configVariable("XDG_CONFIG_HOME", std::nullopt);
  // The runner's shared root is the in-process engine's: the same root CA.
  testing::ScopedEnv dataVariable("XDG_DATA_HOME", root_.parent_path().string());
  // Keeps Firefox's crash reporter from starting if the browser crashes during the test.
  testing::ScopedEnv crashReporter("MOZ_CRASHREPORTER_DISABLE", "1");

  int display = freeDisplay();
  std::string displayName = ":" + std::to_string(display);
  testing::BackgroundTool xvfb(
      {"Xvfb", displayName, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      temp_.path() / "xvfb.log");
  // Waits up to 30 s for Xvfb's socket to appear. It stops early if Xvfb exits, which the next
  // assertion reports with its log.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) && xvfb.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(xvfb.running()) << testing::readFile(temp_.path() / "xvfb.log");
  // DISPLAY is set only once the server is up, so nothing started later meets a display that is
  // not there yet.
  testing::ScopedEnv displayVariable("DISPLAY", displayName);

  fs::path profile = temp_.path() / "firefox profile";
  // timeout sends TERM after 60 s and KILL 5 s later; runTool itself allows 90 s. -CreateProfile
  // "name path" registers a profile named wirelark at that directory under the temporary HOME.
  auto created = testing::runTool(
      {"timeout", "-k", "5", "60", "firefox-esr", "-CreateProfile", "wirelark " + profile.string()},
      "", 90s);
  ASSERT_EQ(created.status, 0) << created.output;
  ASSERT_TRUE(fs::is_directory(profile)) << created.output;
  // A new profile has no certificate database yet, so any cert9.db found later was made by
  // --install-trust.
  EXPECT_FALSE(fs::exists(profile / "cert9.db"));
  // Firefox reads user.js from the profile at start-up and applies these prefs over its defaults.
  testing::writeFile(profile / "user.js", userJS(proxyPort_));

  // The runner inherits this environment, so it looks for the profile and ~/.pki/nssdb under the
  // temporary HOME.
  auto trusted = testing::runTool({runner.string(), "--install-trust"}, "", 120s);
  ASSERT_EQ(trusted.status, 0) << trusted.output;
  // One newline means the runner reports all its stores on a single line; both the profile and the
  // shared NSS database must be named in it.
  EXPECT_EQ(std::count(trusted.output.begin(), trusted.output.end(), '\n'), 1) << trusted.output;
  EXPECT_NE(trusted.output.find("Firefox profile \"wirelark\""), std::string::npos)
      << trusted.output;
  EXPECT_NE(trusted.output.find("~/.pki/nssdb"), std::string::npos) << trusted.output;
  auto der = engine_->router().rootCA()->certificateDER();
  // The nickname is derived from the root's DER and common name, the same way the database entries
  // are found.
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  auto stores = BrowserTrustStores::forCurrentUser();
  // There are exactly two stores, the shared NSS database and the new profile (second), and each
  // must list the root as "C,,".
  ASSERT_EQ(stores.size(), 2u);
  for (const auto& store : stores)
    EXPECT_EQ(trustIn(store.directory, nickname), "C,,") << store.name;
  EXPECT_EQ(stores[1].directory, profile);

  std::string url = "https://localhost:" + std::to_string(origin.port()) + "/index.html";
  std::vector<std::string> expected;
  for (const auto& [target, page] : pageResources) expected.push_back(target);

  std::vector<Transaction> rows;
  {
    // A hard bound on the browser's life; it is ended as soon as the page has loaded.
    testing::BackgroundTool firefox({"timeout", "-k", "5", "150", "firefox-esr", "--no-remote",
                                     "--new-instance", "--profile", profile.string(), url},
                                    temp_.path() / "firefox.log");
    // Waits up to 120 s until every expected path has at least one completed row, and returns the
    // rows seen at that point.
    rows = rowsWhen(
        [&](const std::vector<Transaction>& seen) {
          return std::all_of(expected.begin(), expected.end(), [&](const std::string& path) {
            return std::any_of(seen.begin(), seen.end(), [&](const Transaction& row) {
              return row.path == path && row.state == Transaction::State::completed;
            });
          });
        },
        120s);
    // If the browser had already exited, the rows came from a run that ended early; its log is
    // printed with the failure.
    EXPECT_TRUE(firefox.running()) << "the browser ended before the page had loaded:\n"
                                   << testing::readFile(temp_.path() / "firefox.log");
  }
  std::string seen;
  // All rows are summarised as host, path, scheme and attributed app, to add to the failure
  // messages below.
  for (const auto& row : rows) {
    seen += row.host + " " + row.path + " " + std::string(row.scheme) +
            " app=" + row.clientApp.value_or("-") + " id=" + row.clientAppID.value_or("-") + "\n";
  }
  // Nothing left loopback: what Firefox sent elsewhere was answered by the engine's block list.
  for (const auto& row : rows) {
    // `rfind(prefix, 0) == 0` is a prefix test. Rows for the origin are skipped, and every other
    // row must carry a detail starting with "blocked". A row with no detail maps to "", which
    // fails the check.
    if (row.host.rfind("localhost:", 0) == 0) continue;
    EXPECT_EQ(row.stateDetail.value_or("").rfind("blocked", 0), 0u) << row.host << row.path;
  }
  // Every request the origin answered has its decrypted row, from Firefox ESR.
  auto requests = origin.requests();
  // The origin may have answered more requests than the six resources, but never fewer.
  ASSERT_GE(requests.size(), expected.size()) << seen << DiagLog::read();
  std::string authority = "localhost:" + std::to_string(origin.port());
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    // Every request the origin logged needs a completed https row with the same path, status 200
    // and client app Firefox ESR.
    const Transaction* row = find(rows, [&](const Transaction& candidate) {
      return candidate.path == request.target && candidate.scheme == "https" &&
             candidate.state == Transaction::State::completed;
    });
    ASSERT_NE(row, nullptr) << seen;
    EXPECT_EQ(row->statusCode, 200);
    EXPECT_EQ(row->clientApp.value_or(""), "Firefox ESR") << seen;
  }
  // Each expected path must also have some row, in whatever state.
  for (const auto& path : expected) {
    EXPECT_NE(find(rows, [&](const Transaction& row) { return row.path == path; }), nullptr)
        << path << "\n"
        << seen;
  }
  // Firefox accepted our leaves: no host is taken for pinning.
  EXPECT_TRUE(engine_->router().pinnedHosts().empty()) << seen;
  // A rejected leaf would show as a pinned host or a pinning-rejected row, so both must be absent.
  for (const auto& row : rows) EXPECT_FALSE(row.isPinningRejected()) << row.host << row.path;

  // Removal must again print a single line naming the profile. Afterwards no store may list the
  // nickname, and the system trust manager must find no store holding the DER.
  auto removed = testing::runTool({runner.string(), "--remove-trust"}, "", 120s);
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(std::count(removed.output.begin(), removed.output.end(), '\n'), 1) << removed.output;
  EXPECT_NE(removed.output.find("Firefox profile \"wirelark\""), std::string::npos)
      << removed.output;
  for (const auto& store : BrowserTrustStores::forCurrentUser()) {
    EXPECT_EQ(trustIn(store.directory, nickname), "") << store.name;
  }
  EXPECT_TRUE(CATrustManager::storesHolding(der).empty());
}

}  // namespace
}  // namespace wirelark
