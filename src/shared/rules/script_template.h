#pragma once

#include <array>
#include <string>

namespace wirelark {

// A starting point offered for a new script.
struct ScriptTemplate {
  std::string title;
  std::string detail;
  std::string symbol;  // icon name
  std::string source;

  const std::string& id() const { return title; }
  bool operator==(const ScriptTemplate&) const = default;

  static const ScriptTemplate starter;
  static const ScriptTemplate authHeader;
  static const ScriptTemplate forceError;
  static const ScriptTemplate editJSON;
  static const ScriptTemplate stripTracking;
  static const ScriptTemplate slowDown;
  // Menu order.
  static const std::array<ScriptTemplate, 6>& all();
};

}  // namespace wirelark
