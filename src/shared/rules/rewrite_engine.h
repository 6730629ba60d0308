#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/rules/rewrite_message.h"
#include "shared/rules/rewrite_rule.h"

namespace wirelark {

// Applies rewrite rules to one message held in memory, and answers the two cheap questions that
// let the proxy avoid buffering. Pure: no state, any thread.
//
// Everything a rewrite writes into a message head is checked with HTTPSyntax first: a header
// name that is not a token, a header value or request target with CR, LF or NUL (or, for a
// target, a space or control character), or a status code outside 100-599 makes that one action
// do nothing, so user input can never split or corrupt the message on the wire.
struct RewriteEngine {
  // The rewritten message, or absent when no action changed anything. `host` is the request's
  // host (a port is ignored), `path` its target and `method` its method, in both phases.
  static std::optional<RewriteMessage> apply(const std::vector<RewriteRule>& rules,
                                             RewritePhase phase, std::string_view host,
                                             std::string_view path, std::string_view method,
                                             const RewriteMessage& message);

  // Whether a taking-part rule has an active body action in the phase.
  static bool needsBody(const std::vector<RewriteRule>& rules, RewritePhase phase,
                        std::string_view host, std::string_view path, std::string_view method);

  // Over-approximation: false guarantees `apply` changes nothing for any request to the host.
  static bool hostMayRewrite(const std::vector<RewriteRule>& rules, std::string_view host);

 private:
  static bool takesPart(const RewriteRule& rule, std::string_view host, std::string_view path,
                        std::string_view method);
  static bool applyAction(const RewriteAction& action, RewriteMessage& message);
  static bool applyHeader(const RewriteAction& action, RewriteMessage& message);
  static bool applyBody(const RewriteAction& action, RewriteMessage& message);
  static bool applyURL(const RewriteAction& action, RewriteMessage& message);
  static bool applyStatus(const RewriteAction& action, RewriteMessage& message);
  static bool applyQuery(const RewriteAction& action, RewriteMessage& message);
  // The text after the action's find and replace; unchanged when the match is empty, the
  // expression does not compile or a search ran into its bounds.
  static std::string substitute(std::string_view text, const RewriteAction& action);
};

}  // namespace wirelark
