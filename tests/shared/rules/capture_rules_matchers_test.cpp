/*
 * Tests the matching queries of CaptureRules and the method test of RulePattern. The main test is
 * a table: each case holds a question, a lambda that asks the rules one thing, and the expected
 * answer in text form, which the `answer` overloads produce, so a failure message names the case.
 * A second test covers an empty document and the switches that widen a rule to every host. A third
 * pins down when a method pattern matches.
 */
#include <gtest/gtest.h>

#include <functional>

#include "shared/rules/capture_rules.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {
namespace {

// Map-local rules built here all answer 200, text/plain, body "mocked"; only id, pattern, method
// and the enabled flag vary.
MapLocalRule local(std::string id, std::string pattern, std::string method, bool enabled = true) {
  return MapLocalRule(std::move(id), std::move(pattern), std::move(method), 200, "text/plain",
                      "mocked", enabled, {});
}

// Script rules handle both the request and the response, so only pattern, method, source and the
// enabled flag vary.
ScriptRule script(std::string id, std::string pattern, std::string method, std::string source,
                  bool enabled = true) {
  return ScriptRule{.id = std::move(id),
                    .name = "",
                    .pattern = std::move(pattern),
                    .method = std::move(method),
                    .enabled = enabled,
                    .source = std::move(source),
                    .handlesRequest = true,
                    .handlesResponse = true};
}

RewriteRule rewrite(std::string id, std::string pattern, bool enabled) {
  // One action: remove the Cookie header in the request phase, matched by plain name.
  RewriteAction action{.id = id + "-a",
                       .enabled = true,
                       .phase = RewritePhase::request,
                       .target = RewriteTarget::header,
                       .operation = RewriteOperation::remove,
                       .name = "Cookie",
                       .value = "",
                       .match = "",
                       .useRegex = false};
  return RewriteRule{.id = std::move(id),
                     .name = "",
                     .pattern = std::move(pattern),
                     .method = "*",
                     .enabled = enabled,
                     .actions = {action}};
}

// One document holding a rule of every kind, each on its own host so every answer has one cause.
CaptureRules routerDocument() {
  CaptureRules rules;
  // The blank, whitespace-only and port-only entries must match nothing, and "Tracker.Test:8080"
  // must still block "tracker.test" with case and port ignored.
  rules.blockList = {"ads.test", "shop.test/ads/*", "", " \t", ":443", "Tracker.Test:8080"};
  rules.allowList = {"shop.test", "api.test/v1/*", "legacy.test", "pay.test"};
  rules.noCacheList = {"shop.test/live/*"};
  // Order matters: L-off is disabled, and L-post precedes L-get, so a POST to /api/user picks
  // L-post while a GET skips it by method and falls to L-get; L-none's empty method matches no
  // request.
  rules.mapLocalRules = {
      local("L-off", "shop.test/api/user", "*", false),
      local("L-post", "shop.test/api/user", "POST"), local("L-get", "shop.test/api/*", "get"),
      local("L-none", "shop.test/*", ""), local("L-bad-status", "mock.test/*", "*")};
  rules.mapLocalRules.back().statusCode = 0;  // stored as typed, but never answered with
  rules.breakpointRequestList = {"pay.test/checkout"};
  rules.breakpointResponseList = {"gql.test/graphql"};
  rules.sslProxyingAll = false;
  // Mixes a bare host, a "*." wildcard that spares the parent domain, a deeper path entry that
  // does not decrypt its host, and a root-path entry that does.
  rules.sslProxyingList = {"shop.test", "*.cdn.test", "api.test/v1/*", "root.test/*"};
  rules.sslProxyingApps = {"org.mozilla.firefox"};
  // R-blank2 is listed before R1 on legacy.test, so matching R1 there proves rules with a
  // whitespace-only destination are skipped.
  rules.mapRemoteRules = {
      MapRemoteRule("R-blank", "blank.test", "*", true, "  ", true, true, false),
      MapRemoteRule("R-blank2", "legacy.test", "*", true, "\t", true, true, false),
      MapRemoteRule("R1", "legacy.test/v1/*", "*", true, "https://new.test/v2", true, true, false)};
  rules.rewriteRules = {rewrite("W1", "rw.test", true), rewrite("W-off", "*", false)};
  // S-off has a wildcard pattern, so it would match every host if it were enabled.
  rules.scripts = {script("S-blank", "quiet.test", "*", "  \n "),
                   script("S1", "script.test/api/*", "POST", "function onRequest(c, u, r) {}"),
                   script("S-off", "*", "*", "function onResponse() {}", false)};
  // Throttling applies only to slow.test, which has no other rule, so it alone must make that host
  // HTTP/1.1-only.
  rules.networkCondition = NetworkCondition(true, "3g", 780, 330, 200, {"slow.test"});
  rules.unverifiedOriginHosts = {"dev.test", "*.lan.test"};
  return rules;
}

// Each result becomes text: booleans as "true"/"false", a missing optional as "none", a rule as
// its id, and lists joined by commas, with "" for an empty list.
std::string answer(bool value) { return value ? "true" : "false"; }
std::string answer(const std::optional<std::string>& value) { return value.value_or("none"); }
template <typename Rule>
std::string answer(const std::optional<Rule>& rule) {
  return rule ? rule->id : "none";
}
std::string answer(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) joined += (joined.empty() ? "" : ",") + text;
  return joined;
}
std::string answer(const std::vector<ScriptRule>& scripts) {
  std::string joined;
  for (const auto& rule : scripts) joined += (joined.empty() ? "" : ",") + rule.id;
  return joined;
}

TEST(RuleMatchers, AnswerEveryRouterDecisionFromOneDocument) {
  const CaptureRules rules = routerDocument();
  struct Case {
    const char* question;
    std::function<std::string()> ask;
    std::string expected;
  };
  // Every lambda captures `rules` by reference and reads the same document.
  const Case cases[] = {
      // Block list. Blank and ":port"-only entries must not cut every host off.
      {"block ads.test", [&] { return answer(rules.isBlockedByHost("ads.test")); }, "true"},
      {"block subdomain with port",
       [&] { return answer(rules.isBlockedByHost("img.ads.test:443")); }, "true"},
      {"block entry port ignored", [&] { return answer(rules.isBlockedByHost("tracker.test")); },
       "true"},
      {"blank entries block nothing", [&] { return answer(rules.isBlockedByHost("example.test")); },
       "false"},
      {"path entry does not block the host",
       [&] { return answer(rules.isBlockedByHost("shop.test")); }, "false"},
      {"connection block patterns, none",
       [&] { return answer(rules.blockPatterns("example.test")); }, ""},
      {"connection block patterns", [&] { return answer(rules.blockPatterns("ads.test:443")); },
       "ads.test"},
      {"request block patterns", [&] { return answer(rules.blockPatterns("shop.test", "/ads/x")); },
       "shop.test/ads/*"},
      {"blocked request as stored",
       [&] { return answer(rules.blockedRequest("SHOP.test", "/ads/banner?x=1")); },
       "shop.test/ads/*"},
      {"unblocked request", [&] { return answer(rules.blockedRequest("shop.test", "/home")); },
       "none"},
      {"port-only entry blocks no request",
       [&] { return answer(rules.blockedRequest("example.test", "/x")); }, "none"},
      {"path block possible", [&] { return answer(rules.hostMayHavePathBlock("shop.test")); },
       "true"},
      {"path block impossible", [&] { return answer(rules.hostMayHavePathBlock("other.test")); },
       "false"},
      // Allow list: per host, a path entry admits its whole host.
      {"allowed host", [&] { return answer(rules.isHostRelevant("www.shop.test")); }, "true"},
      {"allowed by path entry", [&] { return answer(rules.isHostRelevant("api.test")); }, "true"},
      {"not allowed", [&] { return answer(rules.isHostRelevant("other.test")); }, "false"},
      {"allowed request", [&] { return answer(rules.isRequestAllowed("api.test", "/v1/x")); },
       "true"},
      {"request outside allow entry",
       [&] { return answer(rules.isRequestAllowed("api.test", "/v2/x")); }, "false"},
      // No-cache.
      {"no-cache request", [&] { return answer(rules.isRequestNoCache("shop.test", "/live/a")); },
       "true"},
      {"cached request", [&] { return answer(rules.isRequestNoCache("shop.test", "/home")); },
       "false"},
      {"no-cache host", [&] { return answer(rules.hostMayNeedNoCache("shop.test")); }, "true"},
      {"no no-cache host", [&] { return answer(rules.hostMayNeedNoCache("other.test")); }, "false"},
      // Decryption by host and by application.
      {"decrypt listed host", [&] { return answer(rules.shouldDecryptSSL("shop.test")); }, "true"},
      {"decrypt subdomain", [&] { return answer(rules.shouldDecryptSSL("www.shop.test")); },
       "true"},
      {"wildcard spares the parent", [&] { return answer(rules.shouldDecryptSSL("cdn.test")); },
       "false"},
      {"wildcard subdomain", [&] { return answer(rules.shouldDecryptSSL("img.cdn.test")); },
       "true"},
      {"deeper path entry does not decrypt",
       [&] { return answer(rules.shouldDecryptSSL("api.test")); }, "false"},
      {"root path entry decrypts", [&] { return answer(rules.shouldDecryptSSL("root.test")); },
       "true"},
      {"decrypt listed app",
       [&] { return answer(rules.shouldDecryptSSL("other.test", "org.mozilla.firefox")); }, "true"},
      {"app id is case-sensitive",
       [&] { return answer(rules.shouldDecryptSSL("other.test", "org.mozilla.Firefox")); },
       "false"},
      {"no decryption", [&] { return answer(rules.shouldDecryptSSL("other.test")); }, "false"},
      // Origins whose own certificate is taken unverified.
      {"unverified origin, port ignored",
       [&] { return answer(rules.allowsUnverifiedOrigin("DEV.test:8443")); }, "true"},
      {"unverified origin wildcard",
       [&] { return answer(rules.allowsUnverifiedOrigin("box.lan.test")); }, "true"},
      {"other origins verified", [&] { return answer(rules.allowsUnverifiedOrigin("shop.test")); },
       "false"},
      // Map local: first enabled rule whose method and pattern match.
      {"map local POST",
       [&] { return answer(rules.mapLocalMatch("shop.test", "/api/user", "POST")); }, "L-post"},
      {"map local method ignores case",
       [&] { return answer(rules.mapLocalMatch("shop.test", "/api/user", "GET")); }, "L-get"},
      {"empty method matches nothing",
       [&] { return answer(rules.mapLocalMatch("shop.test", "/other", "GET")); }, "none"},
      {"map local host", [&] { return answer(rules.hostMayMapLocal("shop.test")); }, "true"},
      {"map local with impossible status never answers",
       [&] { return answer(rules.mapLocalMatch("mock.test", "/x", "GET")); }, "none"},
      {"map local with impossible status needs no host",
       [&] { return answer(rules.hostMayMapLocal("mock.test")); }, "false"},
      {"no map local host", [&] { return answer(rules.hostMayMapLocal("other.test")); }, "false"},
      // Map remote: incomplete rules are skipped.
      {"map remote match",
       [&] { return answer(rules.mapRemoteMatch("legacy.test", "/v1/a", "GET")); }, "R1"},
      {"map remote target",
       [&] {
         // R1 is taken from the match before resolving; the expected URL shows the destination
         // prefix followed by the original path and query.
         auto rule = rules.mapRemoteMatch("legacy.test", "/v1/a", "GET");
         return rule->resolve("https", "legacy.test", 443, "/v1/a?x=1")->displayURL();
       },
       "https://new.test/v2/v1/a?x=1"},
      {"blank destination never maps",
       [&] { return answer(rules.mapRemoteMatch("blank.test", "/", "GET")); }, "none"},
      {"map remote host", [&] { return answer(rules.hostMayMapRemote("legacy.test")); }, "true"},
      {"blank destination host", [&] { return answer(rules.hostMayMapRemote("blank.test")); },
       "false"},
      // Breakpoints.
      {"breakpoint request",
       [&] { return answer(rules.isBreakpointRequest("pay.test", "/checkout?step=2")); }, "true"},
      {"no breakpoint on deeper path",
       [&] { return answer(rules.isBreakpointRequest("pay.test", "/checkout/x")); }, "false"},
      {"breakpoint response",
       [&] { return answer(rules.isBreakpointResponse("gql.test", "/graphql")); }, "true"},
      {"request list is not the response list",
       [&] { return answer(rules.isBreakpointResponse("pay.test", "/checkout")); }, "false"},
      {"breakpoint host", [&] { return answer(rules.hostMayBreakpoint("gql.test")); }, "true"},
      // Scripts: a blank source still matches, but never makes a host or the runtime needed.
      {"scripts for POST",
       [&] { return answer(rules.matchingScripts("script.test", "/api/x", "post")); }, "S1"},
      {"scripts for GET",
       [&] { return answer(rules.matchingScripts("script.test", "/api/x", "GET")); }, ""},
      {"blank script matches",
       [&] { return answer(rules.matchingScripts("quiet.test", "/", "GET")); }, "S-blank"},
      {"script host", [&] { return answer(rules.hostMayScript("script.test")); }, "true"},
      {"blank script host", [&] { return answer(rules.hostMayScript("quiet.test")); }, "false"},
      {"runtime needed", [&] { return answer(rules.hasEnabledScripts()); }, "true"},
      // Rewrite.
      {"rewrite host", [&] { return answer(rules.hostMayRewrite("rw.test")); }, "true"},
      {"disabled rewrite", [&] { return answer(rules.hostMayRewrite("other.test")); }, "false"},
      // HTTP/1.1-only hosts: every rule kind that works on HTTP/1.1 messages.
      {"h1 for map local", [&] { return answer(rules.hostNeedsHTTP1("shop.test")); }, "true"},
      {"h1 for map remote", [&] { return answer(rules.hostNeedsHTTP1("legacy.test")); }, "true"},
      {"h1 for rewrite", [&] { return answer(rules.hostNeedsHTTP1("rw.test")); }, "true"},
      {"h1 for script", [&] { return answer(rules.hostNeedsHTTP1("script.test")); }, "true"},
      {"h1 for breakpoint", [&] { return answer(rules.hostNeedsHTTP1("pay.test")); }, "true"},
      {"h1 for throttling only", [&] { return answer(rules.hostNeedsHTTP1("slow.test")); }, "true"},
      {"h2 for blank script host", [&] { return answer(rules.hostNeedsHTTP1("quiet.test")); },
       "false"},
      {"h2 for blank destination", [&] { return answer(rules.hostNeedsHTTP1("blank.test")); },
       "false"},
      {"h2 elsewhere", [&] { return answer(rules.hostNeedsHTTP1("other.test")); }, "false"},
  };
  // The question is streamed so a failing case is named.
  for (const auto& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.question;
}

TEST(RuleMatchers, EmptyListsAndSwitchesCoverEveryHost) {
  CaptureRules rules;
  // With nothing set, every host and request is allowed and decrypted, none is blocked, no host
  // needs HTTP/1.1 and no script runtime is needed.
  EXPECT_TRUE(rules.isHostRelevant("any.test"));
  EXPECT_TRUE(rules.isRequestAllowed("any.test", "/x"));
  EXPECT_TRUE(rules.shouldDecryptSSL("any.test"));
  EXPECT_FALSE(rules.isBlockedByHost("any.test"));
  EXPECT_FALSE(rules.hostNeedsHTTP1("any.test"));
  EXPECT_FALSE(rules.hasEnabledScripts());

  // A path-only allow entry keeps every host relevant but allows only requests on that path.
  rules.allowList = {"/api/*"};
  EXPECT_TRUE(rules.isHostRelevant("any.test"));
  EXPECT_FALSE(rules.isRequestAllowed("any.test", "/home"));

  // `noCacheAll` covers every host and request whatever `noCacheList` holds.
  rules.noCacheAll = true;
  rules.noCacheList = {"only.test"};
  EXPECT_TRUE(rules.hostMayNeedNoCache("any.test"));
  EXPECT_TRUE(rules.isRequestNoCache("any.test", "/x"));

  // A lone "*" block entry blocks every host.
  rules.blockList = {"*"};
  EXPECT_TRUE(rules.isBlockedByHost("any.test"));
}

TEST(RuleMatchers, MethodTestIsWildcardOrCaseInsensitiveAndEmptyMatchesNothing) {
  // "*" matches any method and a named method matches in any case.
  EXPECT_TRUE(RulePattern::methodMatches("*", "PATCH"));
  EXPECT_TRUE(RulePattern::methodMatches("get", "GET"));
  // An empty pattern matches nothing, not even an empty method, and a leading space is not
  // trimmed.
  EXPECT_FALSE(RulePattern::methodMatches("", "GET"));
  EXPECT_FALSE(RulePattern::methodMatches("", ""));
  EXPECT_FALSE(RulePattern::methodMatches(" GET", "GET"));
  EXPECT_FALSE(RulePattern::methodMatches("POST", "GET"));
}

}  // namespace
}  // namespace wirelark
