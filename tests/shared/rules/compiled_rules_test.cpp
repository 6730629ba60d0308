/*
 * Checks that CompiledRules, built from a CaptureRules document, repeats every answer the document
 * gives when its rules are read directly. Small builders make map-local, script and rewrite rules
 * with fixed defaults, and documents() builds four documents that cover edge entries, switches
 * that cover every host, a copy with throttling off, and an empty document. The main test crosses
 * every document with hosts, paths, methods and rewrite phases. Each result is turned into a
 * string through the answer overloads, so one check compares results of every kind. The last test
 * checks that the compiled form keeps an equal copy of the document and hands back pointers into
 * that copy.
 */
#include "shared/rules/compiled_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/rules/rewrite_engine.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {
namespace {

// Every mock built here answers with status 200, type text/plain and body "mocked", and adds no
// headers.
MapLocalRule local(std::string id, std::string pattern, std::string method, bool enabled = true) {
  return MapLocalRule(std::move(id), std::move(pattern), std::move(method), 200, "text/plain",
                      "mocked", enabled, {});
}

// handlesRequest is always true, and only handlesResponse can be switched off.
ScriptRule script(std::string id, std::string pattern, std::string method, std::string source,
                  bool enabled = true, bool handlesResponse = true) {
  return ScriptRule{.id = std::move(id),
                    .name = "",
                    .pattern = std::move(pattern),
                    .method = std::move(method),
                    .enabled = enabled,
                    .source = std::move(source),
                    .handlesRequest = true,
                    .handlesResponse = handlesResponse};
}

// Every action sets the name "X-Rule" to "1", with no match text and no regex, so two rules differ
// only in their phase, target and switch.
RewriteAction action(std::string id, RewritePhase phase, RewriteTarget target,
                     bool enabled = true) {
  return RewriteAction{.id = std::move(id),
                       .enabled = enabled,
                       .phase = phase,
                       .target = target,
                       .operation = RewriteOperation::set,
                       .name = "X-Rule",
                       .value = "1",
                       .match = "",
                       .useRegex = false};
}

// Builds a rewrite rule with an empty name around the given actions.
RewriteRule rewrite(std::string id, std::string pattern, std::string method,
                    std::vector<RewriteAction> actions, bool enabled = true) {
  return RewriteRule{.id = std::move(id),
                     .name = "",
                     .pattern = std::move(pattern),
                     .method = std::move(method),
                     .enabled = enabled,
                     .actions = std::move(actions)};
}

// Documents whose every answer the compiled form must repeat: one rule of every kind with the
// edge entries the matchers treat specially, the switches that cover every host, and the empty
// document.
std::vector<CaptureRules> documents() {
  // Besides plain hosts, the block list holds an empty entry, a blank entry, a port-only entry, a
  // mixed-case host with a port and a wildcard host with a path. The matchers handle each of these
  // specially.
  CaptureRules every;
  every.blockList = {"ads.test",          "shop.test/ads/*", "", " \t", ":443",
                     "Tracker.Test:8080", "*.cdn.test/x"};
  every.allowList = {"shop.test", "api.test/v1/*", "legacy.test", "/open/*"};
  every.noCacheList = {"shop.test/live/*", "*.cdn.test"};
  every.mapLocalRules = {
      local("L-off", "shop.test/api/user", "*", false),
      local("L-post", "shop.test/api/user", "POST"), local("L-get", "shop.test/api/*", "get"),
      local("L-none", "shop.test/*", ""), local("L-bad-status", "mock.test/*", "*")};
  // A status of 0 fails MapLocalRule::isValidStatusCode, so the compiled form must still match
  // such a rule the same way the document does.
  every.mapLocalRules.back().statusCode = 0;
  every.breakpointRequestList = {"pay.test/checkout", "/debug/*"};
  // The "*" entry pauses responses on every host, so hostMayBreakpoint must say yes for any host
  // in this document.
  every.breakpointResponseList = {"gql.test/graphql", "*"};
  // With sslProxyingAll off, only the list below decides which hosts are decrypted. The
  // throttleOff document turns it on.
  every.sslProxyingAll = false;
  every.sslProxyingList = {"shop.test", "*.cdn.test", "api.test/v1/*", "root.test/*"};
  // Case of an app identifier is probed at the decrypt-for checks, which also ask with
  // "org.mozilla.Firefox".
  every.sslProxyingApps = {"org.mozilla.firefox"};
  // R-blank has a blank destination and R-off is disabled. R1 has a path pattern and only answers
  // GET, so map remote must weigh the switch, the method and the destination.
  every.mapRemoteRules = {
      MapRemoteRule("R-blank", "blank.test", "*", true, "  ", true, true, false),
      MapRemoteRule("R-off", "legacy.test", "*", false, "https://new.test", true, true, false),
      MapRemoteRule("R1", "legacy.test/v1/*", "GET", true, "https://new.test/v2", true, true,
                    false)};
  // The rewrite rules include a disabled rule, a rule whose only action is disabled and a rule
  // that targets the status in the request phase. Each can differ between taking part and having
  // an active action.
  every.rewriteRules = {
      rewrite("W-req", "rw.test", "*",
              {action("a1", RewritePhase::request, RewriteTarget::header)}),
      rewrite("W-body", "rw.test/body/*", "post",
              {action("a2", RewritePhase::response, RewriteTarget::body)}),
      rewrite("W-off", "*", "*", {action("a3", RewritePhase::request, RewriteTarget::header)},
              false),
      rewrite("W-no-action", "quiet.test", "*",
              {action("a4", RewritePhase::request, RewriteTarget::header, false)}),
      rewrite("W-status-in-request", "status.test", "*",
              {action("a5", RewritePhase::request, RewriteTarget::status)})};
  // Scripts with blank source and disabled scripts test whether hasEnabledScripts and
  // matchingScripts skip them the same way in both forms.
  every.scripts = {script("S-blank", "quiet.test", "*", "  \n "),
                   script("S1", "script.test/api/*", "POST", "function onRequest(c, u, r) {}"),
                   script("S-off", "*", "*", "function onResponse() {}", false),
                   script("S-any", "/hook/*", "*", "function onResponse() {}")};
  every.networkCondition = NetworkCondition(true, "3g", 780, 330, 200, {"slow.test", "*.cdn.test"});
  every.unverifiedOriginHosts = {"mock.test", "*.cdn.test", "Tracker.Test:8080"};

  // Every switch here covers all hosts: no-cache for all, a block list of "*", and throttling with
  // an empty host list, alongside a narrow allow list.
  CaptureRules switches;
  switches.noCacheAll = true;
  switches.noCacheList = {"only.test"};
  switches.allowList = {"/api/*"};
  switches.blockList = {"*"};
  switches.networkCondition = NetworkCondition(true, "3g", 780, 0, 0, {});

  // A copy of the first document with throttling switched off and decryption on for all hosts, so
  // the same entries are asked under opposite switches.
  CaptureRules throttleOff = every;
  throttleOff.networkCondition.enabled = false;
  throttleOff.sslProxyingAll = true;

  // The last document is default-constructed, so every matcher is also compared on an empty
  // document.
  return {every, switches, throttleOff, CaptureRules()};
}

// These hosts hit each entry of the first document, with ports, mixed case, subdomains, an empty
// host, IPv6 and non-ASCII added.
const std::vector<std::string> hosts = {"ads.test",      "img.ads.test:443",
                                        "tracker.test",  "example.test",
                                        "shop.test",     "SHOP.test:80",
                                        "www.shop.test", "api.test",
                                        "legacy.test",   "pay.test",
                                        "gql.test",      "mock.test",
                                        "blank.test",    "rw.test",
                                        "quiet.test",    "script.test",
                                        "status.test",   "slow.test",
                                        "img.cdn.test",  "cdn.test",
                                        "root.test",     "",
                                        "[::1]:8080",    "\u00e9cole.test"};
const std::vector<std::string> paths = {"/",          "",        "/ads/x",  "/api/user",
                                        "/api/x?y=1", "/v1/a",   "/v2/a",   "/checkout?s=2",
                                        "/graphql",   "/live/a", "/body/x", "/debug/1",
                                        "/open/a",    "/hook/y", "/x",      "/API/USER"};
// The methods include lower case and an empty text, against rule methods "*", "get", "POST" and
// "".
const std::vector<std::string> methods = {"GET", "post", "PUT", ""};

// Each answer overload renders one kind of result as text. Rules are reduced to their ids, absent
// values become "none", and lists are joined with ";", so rule order counts.
std::string answer(bool value) { return value ? "true" : "false"; }
std::string answer(const std::optional<std::string>& value) { return value.value_or("none"); }
std::string answer(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) joined += text + ";";
  return joined;
}
template <typename Rule>
std::string answer(const std::optional<Rule>& rule) {
  return rule ? rule->id : "none";
}
template <typename Rule>
std::string answer(const Rule* rule) {
  return rule ? rule->id : "none";
}
std::string answer(const std::vector<ScriptRule>& scripts) {
  std::string joined;
  for (const auto& rule : scripts) joined += rule.id + ";";
  return joined;
}
std::string answer(const std::vector<const ScriptRule*>& scripts) {
  std::string joined;
  for (const auto* rule : scripts) joined += rule->id + ";";
  return joined;
}
// A missing message means the rules left it alone. Otherwise the status, URI, headers in order and
// body are all written out, so any difference in the rewrite shows up.
std::string answer(const std::optional<RewriteMessage>& message) {
  if (!message) return "unchanged";
  std::string text = std::to_string(message->statusCode) + " " + message->uri;
  for (const auto& header : message->headers) text += " " + header.name + "=" + header.value;
  return text + " " + message->body;
}

// The interpreted form of "some rule taking part has an active action in the phase".
bool interpretedAnyRewrite(const CaptureRules& rules, RewritePhase phase, std::string_view host,
                           std::string_view path, std::string_view method) {
  // Stops at the first rule that is enabled, accepts the method, matches host and path, and has an
  // active action in the phase. W-no-action matches but has no active action, so on its own it
  // gives false.
  for (const auto& rule : rules.rewriteRules) {
    if (rule.enabled && RulePattern::methodMatches(rule.method, method) &&
        RulePattern::matches(rule.pattern, host, path) && !rule.activeActions(phase).empty()) {
      return true;
    }
  }
  return false;
}

// Every document is asked every question, and a mismatch is recorded with the question that caused
// it rather than stopping the test.
TEST(CompiledRules, AnswersEveryMatcherAsTheDocumentDoes) {
  std::size_t asked = 0;
  std::vector<std::string> disagreements;
  // The check lambda counts each question, so the floor at the end can prove the loops all ran.
  auto check = [&](const std::string& question, const std::string& got, const std::string& want) {
    ++asked;
    if (got != want) disagreements.push_back(question + ": got " + got + ", want " + want);
  };
  std::size_t index = 0;
  for (const CaptureRules& rules : documents()) {
    // One compiled form serves all questions on its document, so any cache or index it builds is
    // shared across hosts, paths and methods.
    const CompiledRules compiled(rules);
    const std::string doc = "document " + std::to_string(index++) + " ";
    check(doc + "scripts needed", answer(compiled.hasEnabledScripts()),
          answer(rules.hasEnabledScripts()));
    for (const std::string& host : hosts) {
      const std::string h = doc + "host '" + host + "' ";
      check(h + "blocked", answer(compiled.isBlockedByHost(host)),
            answer(rules.isBlockedByHost(host)));
      check(h + "relevant", answer(compiled.isHostRelevant(host)),
            answer(rules.isHostRelevant(host)));
      check(h + "path block", answer(compiled.hostMayHavePathBlock(host)),
            answer(rules.hostMayHavePathBlock(host)));
      check(h + "no-cache", answer(compiled.hostMayNeedNoCache(host)),
            answer(rules.hostMayNeedNoCache(host)));
      check(h + "map local", answer(compiled.hostMayMapLocal(host)),
            answer(rules.hostMayMapLocal(host)));
      check(h + "map remote", answer(compiled.hostMayMapRemote(host)),
            answer(rules.hostMayMapRemote(host)));
      check(h + "rewrite", answer(compiled.hostMayRewrite(host)),
            answer(rules.hostMayRewrite(host)));
      check(h + "script", answer(compiled.hostMayScript(host)), answer(rules.hostMayScript(host)));
      check(h + "breakpoint", answer(compiled.hostMayBreakpoint(host)),
            answer(rules.hostMayBreakpoint(host)));
      check(h + "throttled", answer(compiled.networkConditionApplies(host)),
            answer(rules.networkCondition.applies(host)));
      check(h + "http/1.1", answer(compiled.hostNeedsHTTP1(host)),
            answer(rules.hostNeedsHTTP1(host)));
      check(h + "decrypt", answer(compiled.shouldDecryptSSL(host)),
            answer(rules.shouldDecryptSSL(host)));
      for (const char* app : {"org.mozilla.firefox", "org.mozilla.Firefox"}) {
        check(h + "decrypt for " + app, answer(compiled.shouldDecryptSSL(host, app)),
              answer(rules.shouldDecryptSSL(host, app)));
      }
      check(h + "unverified origin", answer(compiled.allowsUnverifiedOrigin(host)),
            answer(rules.allowsUnverifiedOrigin(host)));
      // blockPatterns with only a host is the connection-level list, and is compared separately
      // from the host-and-path form below.
      check(h + "connection block patterns", answer(compiled.blockPatterns(host)),
            answer(rules.blockPatterns(host)));
      for (const std::string& path : paths) {
        const std::string hp = h + "path '" + path + "' ";
        check(hp + "blocked", answer(compiled.blockedRequest(host, path)),
              answer(rules.blockedRequest(host, path)));
        check(hp + "block patterns", answer(compiled.blockPatterns(host, path)),
              answer(rules.blockPatterns(host, path)));
        check(hp + "allowed", answer(compiled.isRequestAllowed(host, path)),
              answer(rules.isRequestAllowed(host, path)));
        check(hp + "no-cache", answer(compiled.isRequestNoCache(host, path)),
              answer(rules.isRequestNoCache(host, path)));
        check(hp + "pause request", answer(compiled.isBreakpointRequest(host, path)),
              answer(rules.isBreakpointRequest(host, path)));
        check(hp + "pause response", answer(compiled.isBreakpointResponse(host, path)),
              answer(rules.isBreakpointResponse(host, path)));
        for (const std::string& method : methods) {
          const std::string hpm = hp + method + " ";
          check(hpm + "map local", answer(compiled.mapLocalMatch(host, path, method)),
                answer(rules.mapLocalMatch(host, path, method)));
          check(hpm + "map remote", answer(compiled.mapRemoteMatch(host, path, method)),
                answer(rules.mapRemoteMatch(host, path, method)));
          check(hpm + "scripts", answer(compiled.matchingScripts(host, path, method)),
                answer(rules.matchingScripts(host, path, method)));
          // The compiled form filters the rules once per host, path and method. RewriteEngine is
          // then given that shorter list, while the document side passes all rules with the
          // request so the engine filters them itself. Both must end in the same body need and the
          // same rewritten message.
          auto takingPart = compiled.rewriteRulesTakingPart(host, path, method);
          for (RewritePhase phase : RewritePhase::allCases) {
            const std::string p = hpm + std::string(phase.rawValue()) + " ";
            check(p + "any rewrite", answer(compiled.anyRewrite(phase, host, path, method)),
                  answer(interpretedAnyRewrite(rules, phase, host, path, method)));
            check(p + "needs body", answer(RewriteEngine::needsBody(takingPart, phase)),
                  answer(RewriteEngine::needsBody(rules.rewriteRules, phase, host, path, method)));
            // A fresh message with one fixed header and a body is built for each phase, so an
            // earlier apply cannot carry over into the next comparison.
            RewriteMessage message;
            message.method = method;
            message.uri = path;
            message.headers = {{"Accept", "*/*"}};
            message.body = "body";
            check(p + "rewritten", answer(RewriteEngine::apply(takingPart, phase, message)),
                  answer(RewriteEngine::apply(rules.rewriteRules, phase, host, path, method,
                                              message)));
          }
        }
      }
    }
  }
  // Even leaving out the per-phase checks, each document asks 1 + 24 × (16 + 16 × (6 + 4 × 3)) =
  // 7,297 questions, or 29,188 for four documents, so a floor of 20,000 fails if a loop is
  // skipped.
  EXPECT_GT(asked, 20000u);
  EXPECT_TRUE(disagreements.empty())
      << disagreements.size()
      << " disagreements, first: " << (disagreements.empty() ? "" : disagreements.front());
}

// The compiled form must keep a document equal to the one given and return rules that live inside
// that copy.
TEST(CompiledRules, KeepsTheDocumentAndHandsOutItsOwnRules) {
  CaptureRules rules = documents().front();
  const CompiledRules compiled(rules);
  EXPECT_EQ(compiled.document(), rules);
  const MapLocalRule* rule = compiled.mapLocalMatch("shop.test", "/api/user", "POST");
  ASSERT_NE(rule, nullptr);
  // L-off at index 0 matches but is disabled, so the first enabled rule that matches is L-post at
  // index 1. Pointer identity shows the rule is not a copy.
  EXPECT_EQ(rule, &compiled.document().mapLocalRules[1]) << "the first enabled rule that matches";
  const MapRemoteRule* remote = compiled.mapRemoteMatch("legacy.test", "/v1/a", "get");
  ASSERT_NE(remote, nullptr);
  // R1 keeps both path and query, so "/v1/a?x=1" is appended to "/v2" on new.test. The https
  // default port 443 is left out of the displayed URL.
  EXPECT_EQ(remote->resolve("https", "legacy.test", 443, "/v1/a?x=1")->displayURL(),
            "https://new.test/v2/v1/a?x=1");
}

}  // namespace
}  // namespace wirelark
