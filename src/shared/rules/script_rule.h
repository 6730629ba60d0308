#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/json.h"
#include "shared/rules/rewrite_rule.h"

namespace wirelark {

// One user script with the traffic it applies to and switches for its two hooks.
struct ScriptRule {
  static constexpr std::string_view anyMethod = "*";

  std::string id;  // also the key of the runtime's compiled-script cache
  std::string name;
  std::string pattern;
  std::string method = std::string(anyMethod);
  bool enabled = true;
  std::string source;
  bool handlesRequest = true;
  bool handlesResponse = true;

  bool operator==(const ScriptRule&) const = default;

  // Enabled, method "*" or equal ignoring case (an empty method matches nothing), and the
  // pattern matches host and path.
  bool matches(std::string_view host, std::string_view path, std::string_view method) const;
  // The name trimmed of blanks, else the pattern, else "Untitled script".
  std::string displayName() const;
  // The hook's switch is on and the source mentions the hook's name anywhere.
  bool declares(RewritePhase phase) const;

  // All eight keys, in field order.
  json::Value toJSON() const;
  // Absent when "id" or "pattern" is missing or a known key has the wrong type.
  static std::optional<ScriptRule> fromJSON(const json::Value& object);
};

}  // namespace wirelark
