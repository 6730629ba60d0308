#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace wirelark {

// The three small enumerations of the rewrite model are classes around an unscoped enum so that
// `RewriteTarget::header` reads like a case, `switch (target)` works, and the operations the
// editor needs live on the type. Raw values are the JSON texts, matched exactly.

class RewritePhase {
 public:
  enum Value { request, response };
  static constexpr std::array<Value, 2> allCases{request, response};

  constexpr RewritePhase(Value value = request) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static std::optional<RewritePhase> fromRaw(std::string_view raw);
  std::string_view rawValue() const;
  std::string_view title() const;

 private:
  Value value_;
};

class RewriteOperation;

class RewriteTarget {
 public:
  enum Value { header, body, status, query, url };
  static constexpr std::array<Value, 5> allCases{header, body, status, query, url};

  constexpr RewriteTarget(Value value = header) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static std::optional<RewriteTarget> fromRaw(std::string_view raw);
  std::string_view rawValue() const;
  std::string_view title() const;

  // Whether this part of a message exists in the phase: status only in responses, query and
  // url only in requests.
  bool isAvailable(RewritePhase phase) const;
  static std::vector<RewriteTarget> available(RewritePhase phase);
  // The operations the editor offers for this target, in menu order.
  std::vector<RewriteOperation> operations() const;
  // Header and query actions carry a name; the operation does not change that.
  bool usesName(RewriteOperation operation) const;

 private:
  Value value_;
};

class RewriteOperation {
 public:
  enum Value { set, modify, remove, replace };
  static constexpr std::array<Value, 4> allCases{set, modify, remove, replace};

  constexpr RewriteOperation(Value value = set) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static std::optional<RewriteOperation> fromRaw(std::string_view raw);
  std::string_view rawValue() const;
  std::string_view title() const;
  // The label the editor shows for this operation on a target.
  std::string_view title(RewriteTarget target) const;

 private:
  Value value_;
};

// One step of a rewrite rule: sets, modifies, removes or finds and replaces in one part of a
// message.
struct RewriteAction {
  std::string id;
  bool enabled = true;
  RewritePhase phase = RewritePhase::request;
  RewriteTarget target = RewriteTarget::header;
  RewriteOperation operation = RewriteOperation::set;
  std::string name;   // header or query parameter name
  std::string value;  // new value, status code, URL path, or replacement template
  std::string match;  // text or regular expression to find (replace only)
  bool useRegex = false;

  bool operator==(const RewriteAction&) const = default;

  bool needsBody() const { return target == RewriteTarget::body; }
  // One line describing the action for the rule list.
  std::string summary() const;

  // Every key, in field order.
  json::Value toJSON() const;
  // Absent when "id" is missing, a known key has the wrong type, or an enumeration text is not
  // one of its raw values. Absent or null optional keys take their defaults.
  static std::optional<RewriteAction> fromJSON(const json::Value& object);
};

struct RewriteRule {
  static constexpr std::string_view anyMethod = "*";

  std::string id;
  std::string name;
  std::string pattern;  // host/path pattern; "*" matches everything, empty matches nothing
  std::string method = std::string(anyMethod);
  bool enabled = true;
  std::vector<RewriteAction> actions;

  bool operator==(const RewriteRule&) const = default;

  // The name trimmed of blanks, else the pattern as stored.
  std::string displayName() const;
  // Enabled actions of the phase whose target exists in it, in list order. The rule's own
  // switch, pattern and method are the caller's concern.
  std::vector<RewriteAction> activeActions(RewritePhase phase) const;

  json::Value toJSON() const;
  // Absent when "id" or "pattern" is missing, a known key has the wrong type, or any action
  // cannot be read.
  static std::optional<RewriteRule> fromJSON(const json::Value& object);
};

}  // namespace wirelark

template <>
struct std::hash<wirelark::RewritePhase> {
  size_t operator()(wirelark::RewritePhase v) const noexcept { return static_cast<size_t>(v); }
};
template <>
struct std::hash<wirelark::RewriteTarget> {
  size_t operator()(wirelark::RewriteTarget v) const noexcept { return static_cast<size_t>(v); }
};
template <>
struct std::hash<wirelark::RewriteOperation> {
  size_t operator()(wirelark::RewriteOperation v) const noexcept { return static_cast<size_t>(v); }
};
