/*
 * Compiles a CaptureRules document once into CompiledPattern vectors that run parallel to the
 * document's lists, and wraps the map-local, map-remote, rewrite and script rules with flags
 * saying whether each may take part. Per-request matchers build one RuleSubject from host and path
 * and walk the matching vector in list order, using the index to hand back the document's own
 * string or rule. Per-connection matchers build a subject with an empty path and ask only host
 * parts, so they tell whether a host could need the work, not whether a request does. Index i
 * names the same entry in a compiled vector and in document_, so both must come from the one
 * stored document.
 */
#include "shared/rules/compiled_rules.h"

#include <algorithm>

#include "shared/base/text.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

namespace {

bool isBlank(std::string_view text) { return text::trimWhitespaceAndNewlines(text).empty(); }

}  // namespace

// Compiles from the stored copy, not the moved-from parameter; each vector gets one entry per
// document entry, in document order, which the index lookups below rely on.
CompiledRules::CompiledRules(CaptureRules document) : document_(std::move(document)) {
  const CaptureRules& d = document_;
  block_ = compile(d.blockList);
  allow_ = compile(d.allowList);
  noCache_ = compile(d.noCacheList);
  breakpointRequest_ = compile(d.breakpointRequestList);
  breakpointResponse_ = compile(d.breakpointResponseList);
  sslProxying_ = compile(d.sslProxyingList);
  throttledHosts_ = compile(d.networkCondition.hostPatterns);
  unverifiedOrigins_ = compile(d.unverifiedOriginHosts);
  for (const auto& rule : d.mapLocalRules) {
    // A status outside 100-599 would put an impossible status line on the wire.
    bool eligible = rule.enabled && MapLocalRule::isValidStatusCode(rule.statusCode);
    // The host prefilter flag equals eligibility here, and the empty braces leave hasActiveActions
    // all false; only rewrite rules read it.
    mapLocal_.push_back({CompiledPattern(rule.pattern), eligible, eligible, {}});
  }
  for (const auto& rule : d.mapRemoteRules) {
    // A map-remote rule takes part only when it is enabled and both its pattern and destination
    // have non-blank text.
    bool eligible = rule.enabled && rule.isComplete();
    mapRemote_.push_back({CompiledPattern(rule.pattern), eligible, eligible, {}});
  }
  for (const auto& rule : d.rewriteRules) {
    // A rewrite rule with no enabled action is still eligible (it is still returned by
    // rewriteRulesTakingPart), but the host prefilter skips it, since it cannot change anything.
    bool anyEnabled = std::any_of(rule.actions.begin(), rule.actions.end(),
                                  [](const RewriteAction& action) { return action.enabled; });
    Rule compiled{CompiledPattern(rule.pattern), rule.enabled, rule.enabled && anyEnabled, {}};
    // Recorded per phase now, so anyRewrite reads a flag instead of walking the actions on every
    // request.
    for (RewritePhase phase : RewritePhase::allCases) {
      compiled.hasActiveActions[phase] = !rule.activeActions(phase).empty();
    }
    rewrite_.push_back(std::move(compiled));
  }
  for (const auto& script : d.scripts) {
    // A script that is enabled but blank stays eligible, so matchingScripts still returns it, yet
    // it neither counts for hostMayScript nor sets hasEnabledScripts_.
    bool runs = script.enabled && !isBlank(script.source);
    scripts_.push_back({CompiledPattern(script.pattern), script.enabled, runs, {}});
    hasEnabledScripts_ = hasEnabledScripts_ || runs;
  }
}

// Reserving first avoids reallocation; the result keeps the input order, one pattern per text.
CompiledRules::Patterns CompiledRules::compile(const std::vector<std::string>& texts) {
  Patterns patterns;
  patterns.reserve(texts.size());
  for (const auto& text : texts) patterns.emplace_back(text);
  return patterns;
}

// Stops at the first match, and an empty list gives false, so callers for which an empty list
// means "everything" must test for emptiness themselves.
bool CompiledRules::anyMatches(const Patterns& patterns, const RuleSubject& subject) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const CompiledPattern& pattern) { return pattern.matches(subject); });
}

bool CompiledRules::anyPassesHostPart(const Patterns& patterns, const RuleSubject& subject) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const CompiledPattern& pattern) {
    return pattern.passesHostPart(subject);
  });
}

// A block-list entry naming no host blocks nothing (it would cut every host off), see
// CaptureRules.
bool CompiledRules::blocksRequest(std::size_t index, const RuleSubject& subject) const {
  return !block_[index].namesNoHost() && block_[index].matches(subject);
}

// Only entries without a path part can cut a whole host off; an entry such as "ads.example/track"
// must wait for the path (see hostMayHavePathBlock).
bool CompiledRules::blocksHost(std::size_t index, const RuleSubject& subject) const {
  const CompiledPattern& entry = block_[index];
  return !entry.hasPathPart() && !entry.namesNoHost() && entry.passesHostPart(subject);
}

// The subject carries an empty path, because only host parts are asked here; an empty rule list
// returns before the host is lower-cased.
bool CompiledRules::anyRuleMayApply(const std::vector<Rule>& rules, std::string_view host) {
  if (rules.empty()) return false;
  RuleSubject subject(host, {});
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) {
    return rule.mayApplyToHost && rule.pattern.passesHostPart(subject);
  });
}

// --- per request -------------------------------------------------------------------------------

std::optional<std::string> CompiledRules::blockedRequest(std::string_view host,
                                                         std::string_view path) const {
  // Returns the first blocking entry's text exactly as stored in the document, not a compiled
  // form.
  if (block_.empty()) return std::nullopt;
  RuleSubject subject(host, path);
  for (std::size_t i = 0; i < block_.size(); ++i) {
    if (blocksRequest(i, subject)) return document_.blockList[i];
  }
  return std::nullopt;
}

std::vector<std::string> CompiledRules::blockPatterns(std::string_view host,
                                                      std::optional<std::string_view> path) const {
  std::vector<std::string> found;
  if (block_.empty()) return found;
  // With a path, every entry that would block that request is collected; without one, only entries
  // that block the whole host are collected, and an absent path becomes an empty view.
  RuleSubject subject(host, path.value_or(std::string_view()));
  for (std::size_t i = 0; i < block_.size(); ++i) {
    bool hit = path ? blocksRequest(i, subject) : blocksHost(i, subject);
    if (hit) found.push_back(document_.blockList[i]);
  }
  return found;
}

bool CompiledRules::isRequestAllowed(std::string_view host, std::string_view path) const {
  // An empty allow list admits every request; otherwise at least one entry must match.
  return allow_.empty() || anyMatches(allow_, RuleSubject(host, path));
}

bool CompiledRules::isRequestNoCache(std::string_view host, std::string_view path) const {
  // noCacheAll overrides the list, even when the list is empty.
  if (document_.noCacheAll) return true;
  return !noCache_.empty() && anyMatches(noCache_, RuleSubject(host, path));
}

bool CompiledRules::isBreakpointRequest(std::string_view host, std::string_view path) const {
  return !breakpointRequest_.empty() && anyMatches(breakpointRequest_, RuleSubject(host, path));
}

bool CompiledRules::isBreakpointResponse(std::string_view host, std::string_view path) const {
  return !breakpointResponse_.empty() && anyMatches(breakpointResponse_, RuleSubject(host, path));
}

const MapLocalRule* CompiledRules::mapLocalMatch(std::string_view host, std::string_view path,
                                                 std::string_view method) const {
  if (mapLocal_.empty()) return nullptr;
  RuleSubject subject(host, path);
  // The first eligible rule in list order whose method and pattern both match wins; the pointer
  // refers into document_ and lives as long as this object.
  for (std::size_t i = 0; i < mapLocal_.size(); ++i) {
    const MapLocalRule& rule = document_.mapLocalRules[i];
    if (mapLocal_[i].eligible && RulePattern::methodMatches(rule.method, method) &&
        mapLocal_[i].pattern.matches(subject)) {
      return &rule;
    }
  }
  return nullptr;
}

const MapRemoteRule* CompiledRules::mapRemoteMatch(std::string_view host, std::string_view path,
                                                   std::string_view method) const {
  if (mapRemote_.empty()) return nullptr;
  RuleSubject subject(host, path);
  for (std::size_t i = 0; i < mapRemote_.size(); ++i) {
    const MapRemoteRule& rule = document_.mapRemoteRules[i];
    if (mapRemote_[i].eligible && RulePattern::methodMatches(rule.method, method) &&
        mapRemote_[i].pattern.matches(subject)) {
      return &rule;
    }
  }
  return nullptr;
}

std::vector<const ScriptRule*> CompiledRules::matchingScripts(std::string_view host,
                                                              std::string_view path,
                                                              std::string_view method) const {
  std::vector<const ScriptRule*> found;
  if (scripts_.empty()) return found;
  RuleSubject subject(host, path);
  for (std::size_t i = 0; i < scripts_.size(); ++i) {
    const ScriptRule& script = document_.scripts[i];
    // Unlike hostMayScript, this returns enabled scripts whose source is blank, since eligibility
    // here is only script.enabled.
    if (scripts_[i].eligible && RulePattern::methodMatches(script.method, method) &&
        scripts_[i].pattern.matches(subject)) {
      found.push_back(&script);
    }
  }
  return found;
}

std::vector<const RewriteRule*> CompiledRules::rewriteRulesTakingPart(
    std::string_view host, std::string_view path, std::string_view method) const {
  std::vector<const RewriteRule*> found;
  if (rewrite_.empty()) return found;
  RuleSubject subject(host, path);
  for (std::size_t i = 0; i < rewrite_.size(); ++i) {
    const RewriteRule& rule = document_.rewriteRules[i];
    if (rewrite_[i].eligible && RulePattern::methodMatches(rule.method, method) &&
        rewrite_[i].pattern.matches(subject)) {
      found.push_back(&rule);
    }
  }
  return found;
}

bool CompiledRules::anyRewrite(RewritePhase phase, std::string_view host, std::string_view path,
                               std::string_view method) const {
  if (rewrite_.empty()) return false;
  RuleSubject subject(host, path);
  for (std::size_t i = 0; i < rewrite_.size(); ++i) {
    const Rule& rule = rewrite_[i];
    // The precomputed phase flag is tested first, so rules with nothing to do in this phase skip
    // the pattern match.
    if (rule.eligible && rule.hasActiveActions[phase] &&
        RulePattern::methodMatches(document_.rewriteRules[i].method, method) &&
        rule.pattern.matches(subject)) {
      return true;
    }
  }
  return false;
}

// --- per connection ----------------------------------------------------------------------------

bool CompiledRules::isBlockedByHost(std::string_view host) const {
  if (block_.empty()) return false;
  RuleSubject subject(host, {});
  for (std::size_t i = 0; i < block_.size(); ++i) {
    if (blocksHost(i, subject)) return true;
  }
  return false;
}

// Only host parts are asked, so a host with any allowed path counts as relevant; an empty allow
// list makes every host relevant.
bool CompiledRules::isHostRelevant(std::string_view host) const {
  return allow_.empty() || anyPassesHostPart(allow_, RuleSubject(host, {}));
}

// Collects entries with a path part whose host part passes: such hosts cannot be blocked outright
// and need per-request checks.
bool CompiledRules::hostMayHavePathBlock(std::string_view host) const {
  if (block_.empty()) return false;
  RuleSubject subject(host, {});
  return std::any_of(block_.begin(), block_.end(), [&](const CompiledPattern& entry) {
    return entry.hasPathPart() && entry.passesHostPart(subject);
  });
}

bool CompiledRules::hostMayNeedNoCache(std::string_view host) const {
  if (document_.noCacheAll) return true;
  return !noCache_.empty() && anyPassesHostPart(noCache_, RuleSubject(host, {}));
}

bool CompiledRules::hostMayMapLocal(std::string_view host) const {
  return anyRuleMayApply(mapLocal_, host);
}

bool CompiledRules::hostMayMapRemote(std::string_view host) const {
  return anyRuleMayApply(mapRemote_, host);
}

bool CompiledRules::hostMayRewrite(std::string_view host) const {
  return anyRuleMayApply(rewrite_, host);
}

bool CompiledRules::hostMayScript(std::string_view host) const {
  return anyRuleMayApply(scripts_, host);
}

bool CompiledRules::hostMayBreakpoint(std::string_view host) const {
  // Both lists empty returns before a subject is built.
  if (breakpointRequest_.empty() && breakpointResponse_.empty()) return false;
  RuleSubject subject(host, {});
  return anyPassesHostPart(breakpointRequest_, subject) ||
         anyPassesHostPart(breakpointResponse_, subject);
}

bool CompiledRules::networkConditionApplies(std::string_view host) const {
  if (!document_.networkCondition.hasEffect()) return false;
  // A condition with an effect and no host patterns applies to every host.
  if (throttledHosts_.empty()) return true;
  // Decided per host, before any request path is known: a path part is matched against the root.
  return anyMatches(throttledHosts_, RuleSubject(host, "/"));
}

bool CompiledRules::hostNeedsHTTP1(std::string_view host) const {
  // True when any feature that acts on individual requests may touch this host.
  return hostMayMapLocal(host) || hostMayMapRemote(host) || hostMayRewrite(host) ||
         hostMayScript(host) || hostMayBreakpoint(host) || networkConditionApplies(host);
}

bool CompiledRules::shouldDecryptSSL(std::string_view host,
                                     std::optional<std::string_view> appID) const {
  // Checked in order: sslProxyingAll, then an exact match of the app ID in sslProxyingApps, then
  // the host patterns matched against the root path.
  if (document_.sslProxyingAll) return true;
  const auto& apps = document_.sslProxyingApps;
  if (appID && std::find(apps.begin(), apps.end(), *appID) != apps.end()) return true;
  return !sslProxying_.empty() && anyMatches(sslProxying_, RuleSubject(host, "/"));
}

bool CompiledRules::allowsUnverifiedOrigin(std::string_view host) const {
  return !unverifiedOrigins_.empty() && anyMatches(unverifiedOrigins_, RuleSubject(host, "/"));
}

}  // namespace wirelark
