#pragma once

#include <string>

#include "shared/rules/script_rule.h"

namespace wirelark {

class RulesDocument;

// A two-way binding to one script of the rules model, by id, never by position: reads find the
// first script with that id (a fresh starter script when there is none, which is not stored);
// writes replace that script and are saved at once, and a write for an id that is gone is
// dropped. Main thread.
class ScriptBinding {
 public:
  ScriptBinding(RulesDocument& document, std::string id);

  const std::string& id() const { return id_; }
  RulesDocument& document() const { return document_; }

  ScriptRule read() const;
  // Returns whether a script with the id was there to take the value.
  bool write(const ScriptRule& value) const;

  // What a missing script reads as.
  static ScriptRule fallback(const std::string& id);

 private:
  RulesDocument& document_;
  std::string id_;
};

}  // namespace wirelark
