/*
 * Runs rewrite rules over one message. Rules take part by their enabled flag, method and host/path
 * pattern; each active action of the phase is then dispatched by target to a handler that edits a
 * working copy and reports whether it changed anything. The copy is made only when a first action
 * runs, and a result is returned only when some action changed it. Find and replace goes through
 * `substitute`, which handles literal and regular-expression matches and, when it cannot finish,
 * leaves the text as it was and records a note through NoteTaker. `needsBody` and `hostMayRewrite`
 * answer in advance whether buffering or any rewriting can be needed.
 */
#include "shared/rules/rewrite_engine.h"

#include <charconv>

#include "shared/base/text.h"
#include "shared/http/http_syntax.h"
#include "shared/http/query_string.h"
#include "shared/rules/rewrite_regex.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

bool RewriteEngine::takesPart(const RewriteRule& rule, std::string_view host, std::string_view path,
                              std::string_view method) {
  // A rule takes part only when it is enabled, its method matches, and its pattern matches both
  // the host and the path.
  return rule.enabled && RulePattern::methodMatches(rule.method, method) &&
         RulePattern::matches(rule.pattern, host, path);
}

std::optional<RewriteMessage> RewriteEngine::apply(const std::vector<RewriteRule>& rules,
                                                   RewritePhase phase, std::string_view host,
                                                   std::string_view path, std::string_view method,
                                                   const RewriteMessage& message,
                                                   std::vector<RewriteNote>* notes) {
  // The pointers keep list order and are used only within this call, while `rules` is alive.
  std::vector<const RewriteRule*> takingPart;
  for (const auto& rule : rules) {
    if (takesPart(rule, host, path, method)) takingPart.push_back(&rule);
  }
  return apply(takingPart, phase, message, notes);
}

std::optional<RewriteMessage> RewriteEngine::apply(
    const std::vector<const RewriteRule*>& takingPart, RewritePhase phase,
    const RewriteMessage& message, std::vector<RewriteNote>* notes) {
  std::optional<RewriteMessage> working;
  bool changed = false;
  for (const RewriteRule* rule : takingPart) {
    NoteTaker noteTaker{rule, notes};
    for (const auto& action : rule->activeActions(phase)) {
      // The message is copied only when there is an action to run, so a call with no active
      // actions makes no copy.
      if (!working) working = message;
      // A later action undoing an earlier one still leaves a result: the flag is never cleared.
      if (applyAction(action, *working, noteTaker)) changed = true;
    }
  }
  // Also absent when actions ran but each one left the message as it was.
  if (!changed) return std::nullopt;
  return working;
}

bool RewriteEngine::needsBody(const std::vector<RewriteRule>& rules, RewritePhase phase,
                              std::string_view host, std::string_view path,
                              std::string_view method) {
  for (const auto& rule : rules) {
    // Rules that do not take part are skipped. The search stops at the first active action that
    // needs the body.
    if (!takesPart(rule, host, path, method)) continue;
    for (const auto& action : rule.activeActions(phase)) {
      if (action.needsBody()) return true;
    }
  }
  return false;
}

bool RewriteEngine::needsBody(const std::vector<const RewriteRule*>& takingPart,
                              RewritePhase phase) {
  for (const RewriteRule* rule : takingPart) {
    for (const auto& action : rule->activeActions(phase)) {
      if (action.needsBody()) return true;
    }
  }
  return false;
}

bool RewriteEngine::hostMayRewrite(const std::vector<RewriteRule>& rules, std::string_view host) {
  for (const auto& rule : rules) {
    // Only the host part of each pattern is checked; method, path and phase are ignored. So this
    // can return true when no action would apply, but a false is certain.
    if (!rule.enabled) continue;
    bool anyEnabled = false;
    // A rule whose actions are all disabled can change nothing, so it is skipped.
    for (const auto& action : rule.actions) anyEnabled = anyEnabled || action.enabled;
    if (!anyEnabled) continue;
    if (RulePattern::passesHostPart(rule.pattern, host)) return true;
  }
  return false;
}

bool RewriteEngine::applyAction(const RewriteAction& action, RewriteMessage& message,
                                const NoteTaker& notes) {
  switch (action.target) {
    case RewriteTarget::header:
      return applyHeader(action, message, notes);
    case RewriteTarget::body:
      return applyBody(action, message, notes);
    case RewriteTarget::status:
      return applyStatus(action, message);
    case RewriteTarget::query:
      return applyQuery(action, message, notes);
    case RewriteTarget::url:
      return applyURL(action, message, notes);
  }
  // Reached only for a target value outside the named cases.
  return false;
}

bool RewriteEngine::applyHeader(const RewriteAction& action, RewriteMessage& message,
                                const NoteTaker& notes) {
  // The name is trimmed of blanks first; a blank name makes the action do nothing.
  std::string name = text::trimBlanks(action.name);
  if (name.empty()) return false;
  auto current = message.header(name);
  // Only a valid field name with a value free of line breaks and NUL may be written.
  auto write = [&](const std::string& value) {
    if (!HTTPSyntax::isToken(name) || !HTTPSyntax::isSafeFieldValue(value)) return false;
    message.setHeader(name, value);
    return true;
  };
  // `set` writes the header whether or not it exists, `modify` only when it already exists. Both
  // do nothing when the value is already the same. `setHeader` keeps the position of the first
  // same-named field and drops the others.
  switch (action.operation) {
    case RewriteOperation::set:
      if (current && *current == action.value) return false;
      return write(action.value);
    case RewriteOperation::modify:
      if (!current || *current == action.value) return false;
      return write(action.value);
    case RewriteOperation::remove:
      if (!current) return false;
      // Drops every field with that name, compared without regard to case.
      message.removeHeader(name);
      return true;
    case RewriteOperation::replace: {
      if (!current) return false;
      // Only the value of the first matching field is searched. The result is written through the
      // same checks as `set`.
      auto replaced = substitute(*current, action, "header " + name, notes);
      if (replaced == *current) return false;
      return write(replaced);
    }
  }
  return false;
}

bool RewriteEngine::applyBody(const RewriteAction& action, RewriteMessage& message,
                              const NoteTaker& notes) {
  switch (action.operation) {
    // `modify` differs from `set` only in needing a body that is already there: an empty body
    // stays empty.
    case RewriteOperation::modify:
      if (message.body.empty()) return false;
      [[fallthrough]];
    case RewriteOperation::set:
      if (message.body == action.value) return false;
      message.body = action.value;
      return true;
    case RewriteOperation::remove:
      if (message.body.empty()) return false;
      message.body.clear();
      return true;
    case RewriteOperation::replace: {
      // Bodies that are not UTF-8 text are never touched by find and replace.
      if (!text::isValidUTF8(message.body)) return false;
      auto replaced = substitute(message.body, action, "the body", notes);
      if (replaced == message.body) return false;
      message.body = std::move(replaced);
      return true;
    }
  }
  return false;
}

bool RewriteEngine::applyURL(const RewriteAction& action, RewriteMessage& message,
                             const NoteTaker& notes) {
  std::string target;
  switch (action.operation) {
    case RewriteOperation::set:
    case RewriteOperation::modify: {
      auto value = text::trimBlanks(action.value);
      if (value.empty() || value == message.uri) return false;
      // A value without a leading slash gets one, so "api/v2" becomes "/api/v2".
      target = value.front() == '/' ? value : "/" + value;
      break;
    }
    // A URL cannot be removed, so this operation never changes anything.
    case RewriteOperation::remove:
      return false;
    case RewriteOperation::replace:
      target = substitute(message.uri, action, "the URL", notes);
      if (target == message.uri) return false;
      break;
  }
  // The target goes into the request line: no line breaks, NUL, spaces or other controls.
  if (!HTTPSyntax::isSafeRequestTarget(target)) return false;
  message.uri = std::move(target);
  return true;
}

bool RewriteEngine::applyStatus(const RewriteAction& action, RewriteMessage& message) {
  auto value = text::trimBlanks(action.value);
  if (value.empty()) return false;
  // Accepts one optional sign followed by decimal digits only. So " 404 " becomes 404, while "4o4"
  // or "404 Not Found" is refused.
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;  // overflow
  // A negative number may reach INT64_MAX + 1 so that INT64_MIN still converts; anything larger is
  // refused. Negative and out-of-range codes then fail the status check.
  if (magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  // The negation is done in unsigned arithmetic, where 0 - magnitude wraps instead of overflowing
  // a signed value.
  int64_t code = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (!HTTPSyntax::isValidStatusCode(code) || code == message.statusCode) return false;
  message.statusCode = code;
  return true;
}

bool RewriteEngine::applyQuery(const RewriteAction& action, RewriteMessage& message,
                               const NoteTaker& notes) {
  std::string name = text::trimBlanks(action.name);
  if (name.empty()) return false;
  // The query is split into ordered items. Names are compared exactly, letter case included.
  auto [path, items] = QueryString::split(message.uri);
  auto updated = items;
  auto found = std::find_if(updated.begin(), updated.end(),
                            [&](const QueryString::Item& item) { return item.name == name; });
  switch (action.operation) {
    // `set` overwrites the first item with the name, or appends a new item after the existing
    // ones.
    case RewriteOperation::set:
      if (found != updated.end()) {
        found->value = action.value;
      } else {
        updated.push_back({name, action.value});
      }
      break;
    case RewriteOperation::modify:
      if (found == updated.end()) return false;
      found->value = action.value;
      break;
    case RewriteOperation::remove:
      // `remove` drops every item with the name, not only the first.
      std::erase_if(updated, [&](const QueryString::Item& item) { return item.name == name; });
      break;
    case RewriteOperation::replace:
      // `replace` searches only the first item with the name.
      if (found == updated.end()) return false;
      found->value = substitute(found->value, action, "query parameter " + name, notes);
      break;
  }
  // Comparing with the original items catches a `set` to the same value and a `remove` of a name
  // that is absent.
  if (updated == items) return false;
  auto target = QueryString::join(path, updated);
  // The joined query is fully escaped; the path is checked as any other target.
  if (!HTTPSyntax::isSafeRequestTarget(target)) return false;
  message.uri = std::move(target);
  return true;
}

void RewriteEngine::NoteTaker::take(const RewriteAction& action, std::string_view where,
                                    std::string_view what) const {
  // Nothing is recorded when the caller passed no notes vector or no rule.
  if (!notes || !rule) return;
  // Long expressions are cut, as the rule list shows them.
  constexpr size_t shownCharacters = 40;
  // The expression is repaired to valid UTF-8 and cut by code point, not by byte, so a multi-byte
  // character is never split. An expression of 45 characters shows as its first 40 and an
  // ellipsis.
  auto characters = text::codePoints(text::repairUTF8(action.match));
  std::string shown;
  for (size_t i = 0; i < characters.size() && i < shownCharacters; ++i) shown += characters[i];
  if (characters.size() > shownCharacters) shown += "\u2026";
  std::string line = "rule \"" + rule->displayName() +
                     "\": " + (action.useRegex ? "regular expression \"" : "text \"") + shown +
                     "\" in " + std::string(where) + ": " + std::string(what) + "; " +
                     std::string(where) + " is unchanged";
  notes->push_back(RewriteNote{rule->id, action.id, std::move(line)});
}

std::string RewriteEngine::substitute(std::string_view text, const RewriteAction& action,
                                      std::string_view where, const NoteTaker& notes) {
  // An empty match would match at every position, so the text is returned unchanged.
  if (action.match.empty()) return std::string(text);
  const RewriteRegex::Options options;
  if (!action.useRegex) {
    // The literal search runs left to right over non-overlapping matches, resuming after each one.
    // So replacing "aa" with "b" in "aaa" gives "ba".
    std::string out;
    size_t from = 0;
    while (true) {
      auto found = text.find(action.match, from);
      if (found == std::string_view::npos) break;
      out.append(text.substr(from, found - from));
      out += action.value;
      // A short match replaced by a long value must not exhaust memory.
      if (out.size() > options.maxResultBytes) {
        // The size is checked after each replacement is appended. Past the limit the whole
        // replacement is abandoned, not cut short.
        notes.take(action, where,
                   RewriteRegex::describe(RewriteRegex::Failure::resultTooLarge, options));
        return std::string(text);
      }
      from = found + action.match.size();
    }
    out.append(text.substr(from));
    return out;
  }
  std::string compileError;
  // Compiled expressions come from a cache. A compile failure is noted together with its error
  // text.
  auto regex = RewriteRegex::cached(action.match, &compileError);
  if (!regex) {
    notes.take(action, where, "ICU refuses the pattern (" + compileError + ")");
    return std::string(text);
  }
  auto replaced = regex->replaceAll(text, action.value, options);
  if (replaced.text) return std::move(*replaced.text);
  // On failure the reason, plus the engine's error text when there is any, is noted, and the input
  // is returned as it was.
  std::string what = RewriteRegex::describe(*replaced.failure, options);
  if (!replaced.icuError.empty()) what += " (" + replaced.icuError + ")";
  notes.take(action, where, what);
  return std::string(text);
}

}  // namespace wirelark
