#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/json.h"
#include "shared/rules/map_local_rule.h"
#include "shared/rules/map_remote_rule.h"
#include "shared/rules/network_condition.h"
#include "shared/rules/rewrite_rule.h"
#include "shared/rules/script_rule.h"

namespace wirelark {

// The rules document: how the proxy changes and records traffic. Stored as "config.json" by
// RulesStore. A plain value; every reader works on its own copy.
//
// Every list and rule names its traffic with RulePattern's pattern language.
struct CaptureRules {
  std::vector<std::string> blockList;
  std::vector<std::string> allowList;
  std::vector<std::string> noCacheList;
  bool noCacheAll = false;
  std::vector<MapLocalRule> mapLocalRules;
  std::vector<std::string> breakpointRequestList;
  std::vector<std::string> breakpointResponseList;
  double breakpointTimeoutSeconds = 120.0;
  bool sslProxyingAll = true;
  std::vector<std::string> sslProxyingList;
  std::vector<std::string> sslProxyingApps;
  std::vector<MapRemoteRule> mapRemoteRules;
  std::vector<RewriteRule> rewriteRules;
  std::vector<ScriptRule> scripts;
  NetworkCondition networkCondition;
  bool http2Enabled = true;
  // Origins whose own certificate is taken without verification (a development server's
  // self-signed one): the user allowed each, from a failed request or in the settings.
  std::vector<std::string> unverifiedOriginHosts;

  // A time-out that is not a number never equals anything, as floating point has it.
  bool operator==(const CaptureRules&) const = default;

  // The breakpoint time-out as a timer duration: zero (wait until answered) for 0, negative or
  // not-a-number values; huge values are clamped so the duration and any deadline built from it
  // stay representable.
  static constexpr std::chrono::seconds maxBreakpointTimeout{30LL * 24 * 3600};
  std::chrono::milliseconds breakpointTimeout() const;

  // --- JSON form ("config.json") ---
  // All seventeen keys in field order.
  json::Value toJSON() const;
  // Compact JSON with escaped slashes, as "config.json" holds it. Throws json::WriteError when
  // the time-out is not a finite number.
  std::string encoded() const;
  // Top-level keys are optional (absent or null take the default); a key of the wrong type or an
  // element its own reader rejects makes the whole document unreadable: no value.
  static std::optional<CaptureRules> fromJSON(const json::Value& value);
  static std::optional<CaptureRules> decode(std::string_view bytes);

  // --- Per-request matchers (host may carry a port; path may carry a query) ---
  std::optional<std::string> blockedRequest(std::string_view host, std::string_view path) const;
  // With a path: entries whose pattern matches. Without: entries with no path part whose host
  // part matches the host.
  std::vector<std::string> blockPatterns(std::string_view host,
                                         std::optional<std::string_view> path = std::nullopt) const;
  bool isRequestAllowed(std::string_view host, std::string_view path) const;
  bool isRequestNoCache(std::string_view host, std::string_view path) const;
  bool isBreakpointRequest(std::string_view host, std::string_view path) const;
  bool isBreakpointResponse(std::string_view host, std::string_view path) const;
  std::optional<MapLocalRule> mapLocalMatch(std::string_view host, std::string_view path,
                                            std::string_view method) const;
  std::optional<MapRemoteRule> mapRemoteMatch(std::string_view host, std::string_view path,
                                              std::string_view method) const;
  std::vector<ScriptRule> matchingScripts(std::string_view host, std::string_view path,
                                          std::string_view method) const;

  // --- Host-only matchers, asked once per connection ---
  bool isBlockedByHost(std::string_view host) const;
  bool isHostRelevant(std::string_view host) const;
  bool hostMayHavePathBlock(std::string_view host) const;
  bool hostMayNeedNoCache(std::string_view host) const;
  bool hostMayMapLocal(std::string_view host) const;
  bool hostMayMapRemote(std::string_view host) const;
  bool hostMayRewrite(std::string_view host) const;
  bool hostMayScript(std::string_view host) const;
  bool hostMayBreakpoint(std::string_view host) const;
  // Some rule that only works on HTTP/1.1 messages may apply to the host.
  bool hostNeedsHTTP1(std::string_view host) const;
  bool shouldDecryptSSL(std::string_view host,
                        std::optional<std::string_view> appID = std::nullopt) const;
  bool hasEnabledScripts() const;
  // The origin's certificate is not verified for this host (a port is ignored).
  bool allowsUnverifiedOrigin(std::string_view host) const;
};

}  // namespace wirelark
