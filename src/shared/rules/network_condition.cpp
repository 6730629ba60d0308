/*
 * Defines the built-in throttling presets and the condition that uses them. A condition holds its
 * own rates and latency, names the preset it came from by id, and is matched per host against its
 * patterns. `apply` copies a preset's values in, `isCustom` compares them back against the preset
 * found by id, and `summary` and `rate` turn the numbers into display text. The pacers read
 * `bytesPerSecond` and `halfLatency`, which clamp the stored values. The JSON reader keeps the
 * default for every key that is absent.
 */
#include "shared/rules/network_condition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shared/base/json_fields.h"
#include "shared/rules/rule_pattern.h"

namespace wirelark {

const NetworkPreset NetworkPreset::gprs{"gprs", "GPRS", "Barely online. Good for timeout handling.",
                                        50,     20,     500};
const NetworkPreset NetworkPreset::edge{
    "edge", "EDGE / 2G", "Slow enough to expose every missing spinner.", 240, 200, 400};
const NetworkPreset NetworkPreset::threeG{"3g", "3G", "The usual baseline for a poor connection.",
                                          780,  330,  200};
const NetworkPreset NetworkPreset::dsl{"dsl", "DSL", "Home broadband with a slow upstream.",
                                       2000,  500,   50};
const NetworkPreset NetworkPreset::lte{"4g", "LTE / 4G", "Ordinary mobile data.", 12000, 6000, 70};
const NetworkPreset NetworkPreset::fiveG{
    "5g", "5G", "Fast, with latency low enough to feel instant.", 100000, 50000, 20};
const NetworkPreset NetworkPreset::lossy{
    "lossy", "Very bad network", "High latency and almost no bandwidth.", 100, 40, 1200};

// Built once, on the first call, from the static presets. `preset()` walks this list in order to
// find an id.
const std::vector<NetworkPreset>& NetworkPreset::all() {
  static const std::vector<NetworkPreset> presets{gprs, edge, threeG, dsl, lte, fiveG, lossy};
  return presets;
}

std::string NetworkPreset::rate(int64_t kbps) {
  // Zero and negative rates both mean no limit, as they do for the condition itself.
  if (kbps < 1) return "unlimited";
  if (kbps < 1000) return std::to_string(kbps) + " kbps";
  double mbps = static_cast<double>(kbps) / 1000.0;
  // Below 10 Mbps one decimal is kept, so 2000 kbps gives "2.0 Mbps". From 10 Mbps on, the value
  // is rounded to a whole number, so 12000 kbps gives "12 Mbps".
  if (mbps < 10) {
    // Locale-free "%.1f": the process locale may use a decimal comma.
    char buffer[32];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, mbps, std::chars_format::fixed, 1);
    return std::string(buffer, end) + " Mbps";
  }
  return std::to_string(static_cast<int64_t>(std::round(mbps))) + " Mbps";
}

NetworkCondition::NetworkCondition(bool enabled, std::string presetID, int64_t downloadKbps,
                                   int64_t uploadKbps, int64_t latencyMs,
                                   std::vector<std::string> hostPatterns)
    : enabled(enabled),
      presetID(std::move(presetID)),
      downloadKbps(downloadKbps),
      uploadKbps(uploadKbps),
      latencyMs(latencyMs),
      hostPatterns(std::move(hostPatterns)) {}

bool NetworkCondition::hasEffect() const {
  return enabled && (downloadKbps > 0 || uploadKbps > 0 || latencyMs > 0);
}

bool NetworkCondition::applies(std::string_view host) const {
  // A condition that is disabled, or that limits nothing, applies to no host whatever its
  // patterns.
  if (!hasEffect()) return false;
  // No patterns means every host.
  if (hostPatterns.empty()) return true;
  // Decided per host, before any request path is known: a pattern's path part is matched against
  // the root.
  return std::any_of(hostPatterns.begin(), hostPatterns.end(), [&](const std::string& pattern) {
    return RulePattern::matches(pattern, host, "/");
  });
}

std::optional<NetworkPreset> NetworkCondition::preset() const {
  for (const auto& candidate : NetworkPreset::all()) {
    if (candidate.id == presetID) return candidate;
  }
  return std::nullopt;
}

bool NetworkCondition::isCustom() const {
  // An id that no preset carries, such as customID, makes the condition custom. Otherwise any one
  // of the three values differing from the preset's does, for example the 3G preset with its
  // latency changed from 200 to 250 ms.
  auto matched = preset();
  if (!matched) return true;
  return downloadKbps != matched->downloadKbps || uploadKbps != matched->uploadKbps ||
         latencyMs != matched->latencyMs;
}

void NetworkCondition::apply(const NetworkPreset& preset) {
  presetID = preset.id;
  downloadKbps = preset.downloadKbps;
  uploadKbps = preset.uploadKbps;
  latencyMs = preset.latencyMs;
}

// Reads like "780 kbps down · 330 kbps up · 200 ms". The latency part is left out when it is zero
// or negative.
std::string NetworkCondition::summary() const {
  std::string line =
      downloadKbps < 1 ? "unlimited down" : NetworkPreset::rate(downloadKbps) + " down";
  line += " \u00B7 ";
  line += uploadKbps < 1 ? "unlimited up" : NetworkPreset::rate(uploadKbps) + " up";
  if (latencyMs > 0) line += " \u00B7 " + std::to_string(latencyMs) + " ms";
  return line;
}

int64_t NetworkCondition::bytesPerSecond(int64_t kbps) {
  if (kbps <= 0) return 0;
  // One kbit/s is 1000 bits, or 125 bytes, so 780 kbps gives 97,500 bytes/s. The rate is clamped
  // before multiplying so that the product stays within int64_t: the cap of 1,000,000,000 kbps
  // gives 125,000,000,000 bytes/s.
  return std::min(kbps, maxKbps) * 125;
}

std::chrono::milliseconds NetworkCondition::halfLatency(int64_t latencyMs) {
  if (latencyMs <= 0) return std::chrono::milliseconds(0);
  // Each direction waits half the round trip, so a latency of 200 ms adds 100 ms on the way out
  // and 100 ms on the way back. The latency is capped at one day first.
  return std::chrono::milliseconds(std::min(latencyMs, maxLatencyMs) / 2);
}

json::Value NetworkCondition::toJSON() const {
  json::Value object = json::Value::object();
  object["enabled"] = enabled;
  object["presetID"] = presetID;
  object["downloadKbps"] = downloadKbps;
  object["uploadKbps"] = uploadKbps;
  object["latencyMs"] = latencyMs;
  object["hostPatterns"] = jsonfields::stringArray(hostPatterns);
  return object;
}

namespace {

// Throws jsonfields::Mismatch at the first value of the wrong type.
NetworkCondition readNetworkCondition(const json::Value& object) {
  using namespace jsonfields;
  requireObject(object, "networkCondition");
  // Starts from the defaults (disabled, 3G values, no patterns), so an absent key keeps its
  // default and an empty object yields the default condition.
  NetworkCondition condition;
  if (auto value = optionalBool(object, "enabled")) condition.enabled = *value;
  if (auto value = optionalString(object, "presetID")) condition.presetID = *value;
  if (auto value = optionalInteger(object, "downloadKbps")) condition.downloadKbps = *value;
  if (auto value = optionalInteger(object, "uploadKbps")) condition.uploadKbps = *value;
  if (auto value = optionalInteger(object, "latencyMs")) condition.latencyMs = *value;
  if (auto value = optionalStrings(object, "hostPatterns")) condition.hostPatterns = *value;
  return condition;
}

}  // namespace

// A type mismatch raised anywhere during reading becomes an absent result, so a half-read
// condition is never returned.
std::optional<NetworkCondition> NetworkCondition::fromJSON(const json::Value& object) {
  try {
    return readNetworkCondition(object);
  } catch (const jsonfields::Mismatch&) {
    return std::nullopt;
  }
}

}  // namespace wirelark
