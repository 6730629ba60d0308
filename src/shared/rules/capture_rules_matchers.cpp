/*
 * Answers the rules document's questions about a request or a host by running each list or rule
 * through RulePattern. Per-request matchers test host and path together; those returning a rule or
 * entry give the first match in list order. Host-only matchers, asked once per connection, test
 * each pattern through passesHostPart, so a true answer means some request to that host might be
 * affected; hostNeedsHTTP1 combines several of them. Block-list entries pass through namesNoHost
 * in both the per-request and the host-wide readings.
 */
#include <algorithm>

#include "shared/base/text.h"
#include "shared/rules/capture_rules.h"
#include "shared/rules/rewrite_engine.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

namespace {

// Lets a script whose source is empty or only whitespace count as absent, in both hostMayScript
// and hasEnabledScripts.
bool isBlank(std::string_view text) { return text::trimWhitespaceAndNewlines(text).empty(); }

bool anyMatches(const std::vector<std::string>& list, std::string_view host,
                std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return RulePattern::matches(entry, host, path);
  });
}

bool anyPassesHostPart(const std::vector<std::string>& list, std::string_view host) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return RulePattern::passesHostPart(entry, host);
  });
}

// A block-list entry without a path part whose host part names nothing: blank, or a bare
// ":port". The pattern language lets an empty host part through for every host; as a block entry
// that would cut the machine off the network (or fail every request), so such entries block
// nothing.
bool namesNoHost(std::string_view entry) {
  auto parts = RulePattern::split(entry);
  return parts.path.empty() && RulePattern::stripHostPort(parts.host).empty();
}

// A block-list entry that refuses whole connections to the host.
bool blocksHost(std::string_view entry, std::string_view host) {
  auto parts = RulePattern::split(entry);
  // Entries with a path part never refuse a whole connection; they are left to blocksRequest, one
  // request at a time.
  if (!parts.path.empty() || namesNoHost(entry)) return false;
  return RulePattern::matchesHost(parts.host, host);
}

// A block-list entry that refuses the request.
bool blocksRequest(std::string_view entry, std::string_view host, std::string_view path) {
  return !namesNoHost(entry) && RulePattern::matches(entry, host, path);
}

bool hasPathPart(std::string_view entry) { return !RulePattern::split(entry).path.empty(); }

}  // namespace

// Returns the entry itself rather than a flag: the first one in list order that refuses the
// request.
std::optional<std::string> CaptureRules::blockedRequest(std::string_view host,
                                                        std::string_view path) const {
  for (const auto& entry : blockList) {
    if (blocksRequest(entry, host, path)) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> CaptureRules::blockPatterns(std::string_view host,
                                                     std::optional<std::string_view> path) const {
  std::vector<std::string> found;
  for (const auto& entry : blockList) {
    // With a path this applies blockedRequest's test but collects every hit; without one it
    // applies the host-wide test that isBlockedByHost uses.
    bool hit = path ? blocksRequest(entry, host, *path) : blocksHost(entry, host);
    if (hit) found.push_back(entry);
  }
  return found;
}

bool CaptureRules::isRequestAllowed(std::string_view host, std::string_view path) const {
  // An empty allow list lets every request through, and isHostRelevant keeps the same rule for
  // hosts.
  return allowList.empty() || anyMatches(allowList, host, path);
}

bool CaptureRules::isRequestNoCache(std::string_view host, std::string_view path) const {
  // noCacheAll overrides the list, so the list is only consulted when it is off.
  return noCacheAll || anyMatches(noCacheList, host, path);
}

bool CaptureRules::isBreakpointRequest(std::string_view host, std::string_view path) const {
  return anyMatches(breakpointRequestList, host, path);
}

bool CaptureRules::isBreakpointResponse(std::string_view host, std::string_view path) const {
  return anyMatches(breakpointResponseList, host, path);
}

std::optional<MapLocalRule> CaptureRules::mapLocalMatch(std::string_view host,
                                                        std::string_view path,
                                                        std::string_view method) const {
  // Rules are tried in list order, and the first enabled one with a valid status whose method and
  // pattern match wins; any later matching rules are ignored.
  for (const auto& rule : mapLocalRules) {
    // A status outside 100-599 is kept as the user typed it but refused here: it would put an
    // impossible status line on the wire.
    if (rule.enabled && MapLocalRule::isValidStatusCode(rule.statusCode) &&
        RulePattern::methodMatches(rule.method, method) &&
        RulePattern::matches(rule.pattern, host, path)) {
      return rule;
    }
  }
  return std::nullopt;
}

std::optional<MapRemoteRule> CaptureRules::mapRemoteMatch(std::string_view host,
                                                          std::string_view path,
                                                          std::string_view method) const {
  for (const auto& rule : mapRemoteRules) {
    // Same first-match order as mapLocalMatch, with isComplete taking the place of the status
    // check.
    if (rule.enabled && rule.isComplete() && RulePattern::methodMatches(rule.method, method) &&
        RulePattern::matches(rule.pattern, host, path)) {
      return rule;
    }
  }
  return std::nullopt;
}

std::vector<ScriptRule> CaptureRules::matchingScripts(std::string_view host, std::string_view path,
                                                      std::string_view method) const {
  std::vector<ScriptRule> found;
  for (const auto& script : scripts) {
    // Unlike the map rules, every matching script is returned, in list order.
    if (script.matches(host, path, method)) found.push_back(script);
  }
  return found;
}

bool CaptureRules::isBlockedByHost(std::string_view host) const {
  return std::any_of(blockList.begin(), blockList.end(),
                     [&](const std::string& entry) { return blocksHost(entry, host); });
}

bool CaptureRules::isHostRelevant(std::string_view host) const {
  return allowList.empty() || anyPassesHostPart(allowList, host);
}

bool CaptureRules::hostMayHavePathBlock(std::string_view host) const {
  return std::any_of(blockList.begin(), blockList.end(), [&](const std::string& entry) {
    // Only entries with a path part count here, since host-wide entries are already answered by
    // isBlockedByHost.
    return hasPathPart(entry) && RulePattern::passesHostPart(entry, host);
  });
}

bool CaptureRules::hostMayNeedNoCache(std::string_view host) const {
  return noCacheAll || anyPassesHostPart(noCacheList, host);
}

bool CaptureRules::hostMayMapLocal(std::string_view host) const {
  return std::any_of(mapLocalRules.begin(), mapLocalRules.end(), [&](const MapLocalRule& rule) {
    // Uses the same enabled and status filters as mapLocalMatch, so a rule that could never match
    // a request does not mark the host.
    return rule.enabled && MapLocalRule::isValidStatusCode(rule.statusCode) &&
           RulePattern::passesHostPart(rule.pattern, host);
  });
}

bool CaptureRules::hostMayMapRemote(std::string_view host) const {
  return std::any_of(mapRemoteRules.begin(), mapRemoteRules.end(), [&](const MapRemoteRule& rule) {
    // Keeps the same enabled and isComplete filters as mapRemoteMatch, so the host answer and the
    // request answer agree on which rules count.
    return rule.enabled && rule.isComplete() && RulePattern::passesHostPart(rule.pattern, host);
  });
}

bool CaptureRules::hostMayRewrite(std::string_view host) const {
  return RewriteEngine::hostMayRewrite(rewriteRules, host);
}

bool CaptureRules::hostMayScript(std::string_view host) const {
  return std::any_of(scripts.begin(), scripts.end(), [&](const ScriptRule& script) {
    return script.enabled && !isBlank(script.source) &&
           RulePattern::passesHostPart(script.pattern, host);
  });
}

bool CaptureRules::hostMayBreakpoint(std::string_view host) const {
  // Either breakpoint list is enough to mark the host.
  return anyPassesHostPart(breakpointRequestList, host) ||
         anyPassesHostPart(breakpointResponseList, host);
}

bool CaptureRules::hostNeedsHTTP1(std::string_view host) const {
  // Block, allow and no-cache lists play no part here; only these rule kinds, plus a network
  // condition that applies to the host, ask for HTTP/1.1.
  return hostMayMapLocal(host) || hostMayMapRemote(host) || hostMayRewrite(host) ||
         hostMayScript(host) || hostMayBreakpoint(host) || networkCondition.applies(host);
}

bool CaptureRules::shouldDecryptSSL(std::string_view host,
                                    std::optional<std::string_view> appID) const {
  // sslProxyingAll short-circuits everything; otherwise a given app ID must equal an entry
  // exactly, and the host list is tried last.
  if (sslProxyingAll) return true;
  if (appID &&
      std::find(sslProxyingApps.begin(), sslProxyingApps.end(), *appID) != sslProxyingApps.end()) {
    return true;
  }
  // Only the host is known here, so list entries are matched as if for the root path "/".
  return anyMatches(sslProxyingList, host, "/");
}

bool CaptureRules::allowsUnverifiedOrigin(std::string_view host) const {
  // As in shouldDecryptSSL, entries are matched against the root path "/", since only the host is
  // given.
  return anyMatches(unverifiedOriginHosts, host, "/");
}

bool CaptureRules::hasEnabledScripts() const {
  // Same enabled and non-blank test as hostMayScript, without the host part.
  return std::any_of(scripts.begin(), scripts.end(), [](const ScriptRule& script) {
    return script.enabled && !isBlank(script.source);
  });
}

}  // namespace wirelark
