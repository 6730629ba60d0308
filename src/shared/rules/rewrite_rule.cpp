/*
 * Maps the rewrite enumerations (phase, target, operation) to and from their stored strings and
 * display titles, and says which targets each phase allows and which operations each target
 * offers. Builds one-line action summaries, picks out the actions of a rule that apply in a phase,
 * and reads and writes rules and actions as JSON. The JSON readers throw jsonfields::Mismatch on a
 * wrong type, a missing required key or an unknown enum string. The public fromJSON functions turn
 * that into an absent result, while absent optional keys keep the struct's defaults.
 */
#include "shared/rules/rewrite_rule.h"

#include "shared/base/characters.h"
#include "shared/base/json_fields.h"
#include "shared/base/text.h"

namespace wirelark {

// ---- Enumerations ----

std::optional<RewritePhase> RewritePhase::fromRaw(std::string_view raw) {
  // Matching is exact and case-sensitive: "Request" or " request" gives nullopt.
  if (raw == "request") return request;
  if (raw == "response") return response;
  return std::nullopt;
}

std::string_view RewritePhase::rawValue() const {
  // Any value other than request reads as "response", so there is no fallback branch.
  return value_ == request ? "request" : "response";
}

std::string_view RewritePhase::title() const { return value_ == request ? "Request" : "Response"; }

std::optional<RewriteTarget> RewriteTarget::fromRaw(std::string_view raw) {
  // Finds the case by comparing each case's rawValue. A new case needs a distinct string in
  // rawValue, or it can never be read back.
  for (auto target : allCases) {
    if (RewriteTarget(target).rawValue() == raw) return target;
  }
  return std::nullopt;
}

std::string_view RewriteTarget::rawValue() const {
  switch (value_) {
    case header:
      return "header";
    case body:
      return "body";
    case status:
      return "status";
    case query:
      return "query";
    case url:
      return "url";
  }
  // Reached only for a value outside the listed cases, which is stored as "header".
  return "header";
}

std::string_view RewriteTarget::title() const {
  switch (value_) {
    case header:
      return "Header";
    case body:
      return "Body";
    case status:
      return "Status code";
    case query:
      return "Query parameter";
    case url:
      return "URL";
  }
  return "Header";
}

// Header and body apply in both phases, status only to responses, and query and url only to
// requests.
bool RewriteTarget::isAvailable(RewritePhase phase) const {
  switch (value_) {
    case header:
    case body:
      return true;
    case status:
      return phase == RewritePhase::response;
    case query:
    case url:
      return phase == RewritePhase::request;
  }
  return false;
}

// Keeps the order of allCases.
std::vector<RewriteTarget> RewriteTarget::available(RewritePhase phase) {
  std::vector<RewriteTarget> out;
  for (auto target : allCases) {
    if (RewriteTarget(target).isAvailable(phase)) out.push_back(target);
  }
  return out;
}

// Each target's list fixes which operations it offers and in what order, with url listing replace
// before set.
std::vector<RewriteOperation> RewriteTarget::operations() const {
  using Op = RewriteOperation;
  switch (value_) {
    case header:
    case query:
      return {Op::set, Op::modify, Op::remove, Op::replace};
    case body:
      return {Op::set, Op::replace, Op::remove};
    case status:
      return {Op::set};
    case url:
      return {Op::replace, Op::set};
  }
  return {};
}

// The operation is ignored: only header and query actions name something.
bool RewriteTarget::usesName(RewriteOperation) const { return value_ == header || value_ == query; }

std::optional<RewriteOperation> RewriteOperation::fromRaw(std::string_view raw) {
  for (auto operation : allCases) {
    if (RewriteOperation(operation).rawValue() == raw) return operation;
  }
  return std::nullopt;
}

std::string_view RewriteOperation::rawValue() const {
  switch (value_) {
    case set:
      return "set";
    case modify:
      return "modify";
    case remove:
      return "remove";
    case replace:
      return "replace";
  }
  return "set";
}

std::string_view RewriteOperation::title() const {
  switch (value_) {
    case set:
      return "Set";
    case modify:
      return "Modify if present";
    case remove:
      return "Remove";
    case replace:
      return "Find & replace";
  }
  return "Set";
}

// Only set (for body, status and url) and remove on the body get target-specific wording; every
// other pair uses the general title.
std::string_view RewriteOperation::title(RewriteTarget target) const {
  if (value_ == set) {
    switch (target) {
      case RewriteTarget::body:
        return "Replace the whole body";
      case RewriteTarget::status:
        return "Set the status code";
      case RewriteTarget::url:
        return "Set the path";
      default:
        break;
    }
  }
  if (value_ == remove && target == RewriteTarget::body) return "Empty the body";
  return title();
}

// ---- Summary ----

namespace {

// Quoted text for a summary: at most 30 user-perceived characters, then an ellipsis.
std::string quoted(const std::string& s) {
  // With 31 characters, bounds has 32 entries, so 31 > 30. The text is cut at bounds[30], the
  // start of the 31st character, and ends in an ellipsis.
  constexpr size_t limit = 30;
  auto bounds = text::characterBoundaries(s);
  if (bounds.size() - 1 <= limit) return "\"" + s + "\"";
  return "\"" + s.substr(0, bounds[limit]) + "\u2026\"";
}

// An empty name or status shows as an em dash rather than vanishing from the sentence.
std::string nameText(const std::string& s) { return s.empty() ? "\u2014" : s; }

}  // namespace

std::string RewriteAction::summary() const {
  const std::string n = nameText(name);
  // The summary follows the same fields the rewriter reads. Body modify reads as a whole-body set,
  // and any url operation but replace reads as setting the path.
  switch (target) {
    case RewriteTarget::header:
    case RewriteTarget::query: {
      const bool isHeader = target == RewriteTarget::header;
      switch (operation) {
        case RewriteOperation::set:
          return (isHeader ? "Set header " : "Set query parameter ") + n + " to " + quoted(value);
        case RewriteOperation::modify:
          return (isHeader ? "If header " : "If query ") + n + " exists, set it to " +
                 quoted(value);
        case RewriteOperation::remove:
          return (isHeader ? "Remove header " : "Remove query parameter ") + n;
        case RewriteOperation::replace:
          return (isHeader ? "In header " : "In query ") + n + ", replace " + quoted(match) +
                 " with " + quoted(value);
      }
      break;
    }
    case RewriteTarget::body:
      switch (operation) {
        case RewriteOperation::set:
        case RewriteOperation::modify:
          return "Replace the whole body";
        case RewriteOperation::remove:
          return "Empty the body";
        case RewriteOperation::replace:
          return "In the body, replace " + quoted(match) + " with " + quoted(value);
      }
      break;
    case RewriteTarget::status:
      // The status value is shown bare, not quoted.
      return "Set status code to " + nameText(value);
    case RewriteTarget::url:
      if (operation == RewriteOperation::replace) {
        return "In the URL, replace " + quoted(match) + " with " + quoted(value);
      }
      return "Set the URL path to " + quoted(value);
  }
  // Only reached for a target or operation outside the listed cases.
  return {};
}

// ---- Rules ----

std::string RewriteRule::displayName() const {
  // Returns the trimmed name, not the stored one, and falls back to the pattern when the name is
  // blank.
  auto trimmed = text::trimBlanks(name);
  return trimmed.empty() ? pattern : trimmed;
}

// Returns copies of the matching actions, in rule order.
std::vector<RewriteAction> RewriteRule::activeActions(RewritePhase phase) const {
  std::vector<RewriteAction> out;
  for (const auto& action : actions) {
    // The isAvailable check drops actions whose target does not fit their phase, such as a status
    // action stored in the request phase, so they never run.
    if (action.enabled && action.phase == phase && action.target.isAvailable(phase)) {
      out.push_back(action);
    }
  }
  return out;
}

// ---- JSON ----

namespace {

// Absent or null keeps `into`; a string that names no case throws like a wrong type.
template <typename Enum>
void readEnum(const json::Value& object, std::string_view key, Enum& into) {
  // A present value of the wrong type throws from optionalString. An unknown string throws here,
  // under the same key.
  auto raw = jsonfields::optionalString(object, key);
  if (!raw) return;
  auto parsed = Enum::fromRaw(*raw);
  if (!parsed) throw jsonfields::Mismatch(key);
  into = *parsed;
}

RewriteAction readAction(const json::Value& object) {
  using namespace jsonfields;
  // The "actions" label names where a non-object element was found.
  requireObject(object, "actions");
  RewriteAction action;
  // Only id is required. Every other field keeps the RewriteAction default when absent.
  action.id = requiredString(object, "id");
  if (auto value = optionalBool(object, "enabled")) action.enabled = *value;
  readEnum(object, "phase", action.phase);
  readEnum(object, "target", action.target);
  readEnum(object, "operation", action.operation);
  if (auto value = optionalString(object, "name")) action.name = *value;
  if (auto value = optionalString(object, "value")) action.value = *value;
  if (auto value = optionalString(object, "match")) action.match = *value;
  if (auto value = optionalBool(object, "useRegex")) action.useRegex = *value;
  return action;
}

RewriteRule readRule(const json::Value& object) {
  using namespace jsonfields;
  requireObject(object, "rewriteRules");
  RewriteRule rule;
  // Both id and pattern are required keys.
  rule.id = requiredString(object, "id");
  if (auto value = optionalString(object, "name")) rule.name = *value;
  rule.pattern = requiredString(object, "pattern");
  if (auto value = optionalString(object, "method")) rule.method = *value;
  if (auto value = optionalBool(object, "enabled")) rule.enabled = *value;
  if (const json::Value* list = optionalArray(object, "actions")) {
    // One malformed action throws out of the whole rule, so fromJSON drops the rule rather than
    // keeping it without that action.
    for (const auto& element : *list) rule.actions.push_back(readAction(element));
  }
  return rule;
}

}  // namespace

// Writes every field, defaults included, so readAction restores exactly this action.
json::Value RewriteAction::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["enabled"] = enabled;
  object["phase"] = std::string(phase.rawValue());
  object["target"] = std::string(target.rawValue());
  object["operation"] = std::string(operation.rawValue());
  object["name"] = name;
  object["value"] = value;
  object["match"] = match;
  object["useRegex"] = useRegex;
  return object;
}

std::optional<RewriteAction> RewriteAction::fromJSON(const json::Value& object) {
  // Only Mismatch is caught. Any other exception from the JSON helpers propagates.
  try {
    return readAction(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

json::Value RewriteRule::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["name"] = name;
  object["pattern"] = pattern;
  object["method"] = method;
  object["enabled"] = enabled;
  // Actions are written in rule order, which readRule keeps when reading them back.
  json::Value list = json::Value::array();
  for (const auto& action : actions) list.push_back(action.toJSON());
  object["actions"] = std::move(list);
  return object;
}

std::optional<RewriteRule> RewriteRule::fromJSON(const json::Value& object) {
  try {
    return readRule(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
