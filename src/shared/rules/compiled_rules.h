#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/rules/capture_rules.h"
#include "shared/rules/compiled_pattern.h"

namespace wirelark {

// A rules document with every pattern compiled once, when the rules load or change: what the
// engine asks for each connection and each request. Every matcher answers exactly as the
// CaptureRules matcher of the same name does for the same document, without reading a pattern
// again, so rules for other hosts cost a few comparisons per request. Immutable; any thread.
class CompiledRules {
 public:
  explicit CompiledRules(CaptureRules document = {});

  const CaptureRules& document() const { return document_; }

  // --- Per-request matchers (host may carry a port; path may carry a query) ---
  std::optional<std::string> blockedRequest(std::string_view host, std::string_view path) const;
  std::vector<std::string> blockPatterns(std::string_view host,
                                         std::optional<std::string_view> path = std::nullopt) const;
  bool isRequestAllowed(std::string_view host, std::string_view path) const;
  bool isRequestNoCache(std::string_view host, std::string_view path) const;
  bool isBreakpointRequest(std::string_view host, std::string_view path) const;
  bool isBreakpointResponse(std::string_view host, std::string_view path) const;
  // The rule within document(), or null.
  const MapLocalRule* mapLocalMatch(std::string_view host, std::string_view path,
                                    std::string_view method) const;
  const MapRemoteRule* mapRemoteMatch(std::string_view host, std::string_view path,
                                      std::string_view method) const;
  // The scripts within document(), in list order.
  std::vector<const ScriptRule*> matchingScripts(std::string_view host, std::string_view path,
                                                 std::string_view method) const;
  // The rewrite rules that take part in a message (enabled, method and pattern match), in list
  // order: what RewriteEngine::apply and RewriteEngine::needsBody walk.
  std::vector<const RewriteRule*> rewriteRulesTakingPart(std::string_view host,
                                                         std::string_view path,
                                                         std::string_view method) const;
  // Some rule taking part has an active action in the phase.
  bool anyRewrite(RewritePhase phase, std::string_view host, std::string_view path,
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
  // NetworkCondition::applies of the document's condition.
  bool networkConditionApplies(std::string_view host) const;
  bool hostNeedsHTTP1(std::string_view host) const;
  bool shouldDecryptSSL(std::string_view host,
                        std::optional<std::string_view> appID = std::nullopt) const;
  bool hasEnabledScripts() const { return hasEnabledScripts_; }
  bool allowsUnverifiedOrigin(std::string_view host) const;

 private:
  using Patterns = std::vector<CompiledPattern>;
  // A rule's pattern, whether it can take part at all (enabled, and whatever else its kind
  // demands), and what its host-only prefilter asks besides the host.
  struct Rule {
    CompiledPattern pattern;
    bool eligible = false;
    bool mayApplyToHost = false;
    std::array<bool, 2> hasActiveActions{};  // rewrite rules: by phase
  };

  static Patterns compile(const std::vector<std::string>& texts);
  static bool anyMatches(const Patterns& patterns, const RuleSubject& subject);
  static bool anyPassesHostPart(const Patterns& patterns, const RuleSubject& subject);
  bool blocksRequest(std::size_t index, const RuleSubject& subject) const;
  bool blocksHost(std::size_t index, const RuleSubject& subject) const;
  static bool anyRuleMayApply(const std::vector<Rule>& rules, std::string_view host);

  CaptureRules document_;
  Patterns block_, allow_, noCache_, breakpointRequest_, breakpointResponse_, sslProxying_,
      throttledHosts_, unverifiedOrigins_;
  std::vector<Rule> mapLocal_, mapRemote_, rewrite_, scripts_;
  bool hasEnabledScripts_ = false;
};

}  // namespace wirelark
