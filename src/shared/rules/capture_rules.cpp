/*
 * Converts the rules document to and from JSON and turns the stored breakpoint time-out into a
 * timer duration. Decoding parses the bytes, then readDocument fills a default-constructed
 * CaptureRules key by key. When a rule element is rejected, readDocument throws
 * jsonfields::Mismatch, which fromJSON catches to yield no value, so a document is taken whole or
 * not at all. toJSON writes every field back, and encoded serializes that object compactly.
 */
#include "shared/rules/capture_rules.h"

#include <cmath>

#include "shared/base/json_fields.h"

namespace wirelark {

std::chrono::milliseconds CaptureRules::breakpointTimeout() const {
  // Written so that not-a-number lands in the first branch.
  if (!(breakpointTimeoutSeconds > 0)) return std::chrono::milliseconds(0);
  // Compared in seconds before scaling, so a value such as 1e20 is clamped to maxBreakpointTimeout
  // (2,592,000 s) instead of overflowing llround after the multiplication by 1000.
  if (breakpointTimeoutSeconds >= static_cast<double>(maxBreakpointTimeout.count())) {
    return maxBreakpointTimeout;
  }
  // Rounds to the nearest millisecond: 1.5 gives 1500 ms, while 0.0004 rounds to 0 ms, the same
  // zero a non-positive setting yields.
  return std::chrono::milliseconds(std::llround(breakpointTimeoutSeconds * 1000.0));
}

namespace {

template <typename Rule>
json::Value arrayOf(const std::vector<Rule>& rules) {
  json::Value array = json::Value::array();
  for (const auto& rule : rules) array.push_back(rule.toJSON());
  return array;
}

// Appends each element through Rule::fromJSON; a single rejected element throws Mismatch naming
// the key, which discards the whole document rather than just that rule.
template <typename Rule>
void readRules(const json::Value& object, std::string_view key, std::vector<Rule>& into) {
  const json::Value* array = jsonfields::optionalArray(object, key);
  if (!array) return;
  for (const auto& element : *array) {
    auto rule = Rule::fromJSON(element);
    if (!rule) throw jsonfields::Mismatch(key);
    into.push_back(std::move(*rule));
  }
}

// Replaces the list only when the key yields strings; otherwise the field keeps the default it
// already holds.
void readStrings(const json::Value& object, std::string_view key, std::vector<std::string>& into) {
  if (auto texts = jsonfields::optionalStrings(object, key)) into = std::move(*texts);
}

void readBool(const json::Value& object, std::string_view key, bool& into) {
  if (auto value = jsonfields::optionalBool(object, key)) into = *value;
}

CaptureRules readDocument(const json::Value& object) {
  jsonfields::requireObject(object, "config");
  // Starts from the field defaults, so an omitted key keeps, for example, sslProxyingAll true and
  // a 120-second time-out.
  CaptureRules rules;
  readStrings(object, "blockList", rules.blockList);
  readStrings(object, "allowList", rules.allowList);
  readStrings(object, "noCacheList", rules.noCacheList);
  readBool(object, "noCacheAll", rules.noCacheAll);
  readRules(object, "mapLocalRules", rules.mapLocalRules);
  readStrings(object, "breakpointRequestList", rules.breakpointRequestList);
  readStrings(object, "breakpointResponseList", rules.breakpointResponseList);
  if (auto seconds = jsonfields::optionalNumber(object, "breakpointTimeoutSeconds")) {
    rules.breakpointTimeoutSeconds = *seconds;
  }
  readBool(object, "sslProxyingAll", rules.sslProxyingAll);
  readStrings(object, "sslProxyingList", rules.sslProxyingList);
  readStrings(object, "sslProxyingApps", rules.sslProxyingApps);
  readRules(object, "mapRemoteRules", rules.mapRemoteRules);
  readRules(object, "rewriteRules", rules.rewriteRules);
  readRules(object, "scripts", rules.scripts);
  // A present condition object must be readable as a whole; a rejected one fails the document just
  // like a rejected rule.
  if (const json::Value* condition = jsonfields::optionalObject(object, "networkCondition")) {
    auto read = NetworkCondition::fromJSON(*condition);
    if (!read) throw jsonfields::Mismatch("networkCondition");
    rules.networkCondition = std::move(*read);
  }
  readBool(object, "http2Enabled", rules.http2Enabled);
  readStrings(object, "unverifiedOriginHosts", rules.unverifiedOriginHosts);
  return rules;
}

}  // namespace

// Writes every field, defaults included, so a document decoded from a partial file is encoded back
// with all keys present.
json::Value CaptureRules::toJSON() const {
  json::Value object = json::Value::object();
  object["blockList"] = jsonfields::stringArray(blockList);
  object["allowList"] = jsonfields::stringArray(allowList);
  object["noCacheList"] = jsonfields::stringArray(noCacheList);
  object["noCacheAll"] = noCacheAll;
  object["mapLocalRules"] = arrayOf(mapLocalRules);
  object["breakpointRequestList"] = jsonfields::stringArray(breakpointRequestList);
  object["breakpointResponseList"] = jsonfields::stringArray(breakpointResponseList);
  object["breakpointTimeoutSeconds"] = breakpointTimeoutSeconds;
  object["sslProxyingAll"] = sslProxyingAll;
  object["sslProxyingList"] = jsonfields::stringArray(sslProxyingList);
  object["sslProxyingApps"] = jsonfields::stringArray(sslProxyingApps);
  object["mapRemoteRules"] = arrayOf(mapRemoteRules);
  object["rewriteRules"] = arrayOf(rewriteRules);
  object["scripts"] = arrayOf(scripts);
  object["networkCondition"] = networkCondition.toJSON();
  object["http2Enabled"] = http2Enabled;
  object["unverifiedOriginHosts"] = jsonfields::stringArray(unverifiedOriginHosts);
  return object;
}

std::string CaptureRules::encoded() const {
  json::WriteOptions options;
  options.pretty = false;
  // Keys are not sorted, leaving them in the order toJSON inserts them.
  options.sortedKeys = false;
  options.escapeSlashes = true;
  return json::write(toJSON(), options);
}

std::optional<CaptureRules> CaptureRules::fromJSON(const json::Value& value) {
  try {
    return readDocument(value);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

// Unparseable bytes and a well-formed but rejected document both give no value, so the caller
// cannot tell the two apart.
std::optional<CaptureRules> CaptureRules::decode(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  return fromJSON(*value);
}

}  // namespace wirelark
