/*
 * Matches a script rule against traffic, names it, checks which hooks it declares and reads or
 * writes it as JSON. fromJSON reads through jsonfields helpers, which throw Mismatch on a missing
 * required key or a wrong type, and turns that throw into an absent result.
 */
#include "shared/rules/script_rule.h"

#include "shared/base/json_fields.h"
#include "shared/base/text.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

bool ScriptRule::matches(std::string_view host, std::string_view path,
                         std::string_view requestMethod) const {
  // The cheap enabled and method checks run first, so the pattern is only interpreted for rules
  // that could apply.
  return enabled && RulePattern::methodMatches(method, requestMethod) &&
         RulePattern::matches(pattern, host, path);
}

std::string ScriptRule::displayName() const {
  if (auto trimmed = text::trimBlanks(name); !trimmed.empty()) return trimmed;
  if (!pattern.empty()) return pattern;
  return "Untitled script";
}

bool ScriptRule::declares(RewritePhase phase) const {
  if (phase == RewritePhase::request) {
    // This is a plain substring search, so a comment or a string containing "onRequest" also
    // counts as declaring the hook.
    return handlesRequest && source.find("onRequest") != std::string::npos;
  }
  return handlesResponse && source.find("onResponse") != std::string::npos;
}

json::Value ScriptRule::toJSON() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["name"] = name;
  object["pattern"] = pattern;
  object["method"] = method;
  object["enabled"] = enabled;
  object["source"] = source;
  object["handlesRequest"] = handlesRequest;
  object["handlesResponse"] = handlesResponse;
  return object;
}

namespace {

ScriptRule readRule(const json::Value& object) {
  using namespace jsonfields;
  // Optional keys that are left out keep the struct defaults: method "*", enabled, both hooks on,
  // and an empty name and source.
  requireObject(object, "scripts");
  ScriptRule rule;
  rule.id = requiredString(object, "id");
  if (auto value = optionalString(object, "name")) rule.name = *value;
  rule.pattern = requiredString(object, "pattern");
  if (auto value = optionalString(object, "method")) rule.method = *value;
  if (auto value = optionalBool(object, "enabled")) rule.enabled = *value;
  if (auto value = optionalString(object, "source")) rule.source = *value;
  if (auto value = optionalBool(object, "handlesRequest")) rule.handlesRequest = *value;
  if (auto value = optionalBool(object, "handlesResponse")) rule.handlesResponse = *value;
  return rule;
}

}  // namespace

std::optional<ScriptRule> ScriptRule::fromJSON(const json::Value& object) {
  try {
    return readRule(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
