#include "app/screens/script_binding.h"

#include <algorithm>

#include "app/editors/rules_document.h"
#include "shared/rules/script_template.h"

namespace wirelark {

ScriptBinding::ScriptBinding(RulesDocument& document, std::string id)
    : document_(document), id_(std::move(id)) {}

ScriptRule ScriptBinding::fallback(const std::string& id) {
  ScriptRule rule;
  rule.id = id;
  rule.method = std::string(ScriptRule::anyMethod);
  rule.enabled = true;
  rule.source = ScriptTemplate::starter.source;
  rule.handlesRequest = true;
  rule.handlesResponse = true;
  return rule;
}

ScriptRule ScriptBinding::read() const {
  for (const auto& script : document_.rules().scripts) {
    if (script.id == id_) return script;
  }
  return fallback(id_);
}

bool ScriptBinding::write(const ScriptRule& value) const {
  const auto& scripts = document_.rules().scripts;
  auto current = std::find_if(scripts.begin(), scripts.end(),
                              [&](const ScriptRule& script) { return script.id == id_; });
  if (current == scripts.end()) return false;
  // Re-showing the model's own value is no edit: nothing is written, the engine not reloaded.
  if (*current == value) return true;
  bool found = false;
  document_.update([&](CaptureRules& rules) {
    for (auto& script : rules.scripts) {
      if (script.id == id_) {
        script = value;
        // The binding's id is the key: a value carrying another id must not move the script.
        script.id = id_;
        found = true;
        return;
      }
    }
  });
  return found;
}

}  // namespace wirelark
