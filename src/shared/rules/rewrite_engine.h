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
// What an action could not do although it applied: a find and replace whose expression does not
// compile, whose search ran past its time budget or whose result would be too large leaves its
// text unchanged, and says so here for the exchange's rule notes and the diagnostics log.
struct RewriteNote {
  std::string ruleID;
  std::string actionID;
  std::string text;  // one line naming the rule, the expression and the reason

  bool operator==(const RewriteNote&) const = default;
};

struct RewriteEngine {
  // The rewritten message, or absent when no action changed anything. `host` is the request's
  // host (a port is ignored), `path` its target and `method` its method, in both phases. When
  // `notes` is given, every action that ran but could not do its work appends one note.
  static std::optional<RewriteMessage> apply(const std::vector<RewriteRule>& rules,
                                             RewritePhase phase, std::string_view host,
                                             std::string_view path, std::string_view method,
                                             const RewriteMessage& message,
                                             std::vector<RewriteNote>* notes = nullptr);

  // Whether a taking-part rule has an active body action in the phase.
  static bool needsBody(const std::vector<RewriteRule>& rules, RewritePhase phase,
                        std::string_view host, std::string_view path, std::string_view method);

  // `apply` and `needsBody` for rules already known to take part in the message (chosen by
  // CompiledRules::rewriteRulesTakingPart), in their list order.
  static std::optional<RewriteMessage> apply(const std::vector<const RewriteRule*>& takingPart,
                                             RewritePhase phase, const RewriteMessage& message,
                                             std::vector<RewriteNote>* notes = nullptr);
  static bool needsBody(const std::vector<const RewriteRule*>& takingPart, RewritePhase phase);

  // Over-approximation: false guarantees `apply` changes nothing for any request to the host.
  static bool hostMayRewrite(const std::vector<RewriteRule>& rules, std::string_view host);

 private:
  // Takes the notes of one rule's actions, or drops them when the caller did not ask for any.
  struct NoteTaker {
    const RewriteRule* rule = nullptr;
    std::vector<RewriteNote>* notes = nullptr;
    void take(const RewriteAction& action, std::string_view where, std::string_view what) const;
  };

  static bool takesPart(const RewriteRule& rule, std::string_view host, std::string_view path,
                        std::string_view method);
  static bool applyAction(const RewriteAction& action, RewriteMessage& message,
                          const NoteTaker& notes);
  static bool applyHeader(const RewriteAction& action, RewriteMessage& message,
                          const NoteTaker& notes);
  static bool applyBody(const RewriteAction& action, RewriteMessage& message,
                        const NoteTaker& notes);
  static bool applyURL(const RewriteAction& action, RewriteMessage& message,
                       const NoteTaker& notes);
  static bool applyStatus(const RewriteAction& action, RewriteMessage& message);
  static bool applyQuery(const RewriteAction& action, RewriteMessage& message,
                         const NoteTaker& notes);
  // The text after the action's find and replace in `where` ("the body", "header Accept");
  // unchanged when the match is empty, the expression does not compile, or the replacement was
  // abandoned at one of its limits (each but the first noted).
  static std::string substitute(std::string_view text, const RewriteAction& action,
                                std::string_view where, const NoteTaker& notes);
};

}  // namespace wirelark
