#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace wirelark {

// One built-in throttling setting.
struct NetworkPreset {
  std::string id;
  std::string title;
  std::string detail;
  int64_t downloadKbps = 0;
  int64_t uploadKbps = 0;
  int64_t latencyMs = 0;

  static const NetworkPreset gprs;
  static const NetworkPreset edge;
  static const NetworkPreset threeG;
  static const NetworkPreset dsl;
  static const NetworkPreset lte;
  static const NetworkPreset fiveG;
  static const NetworkPreset lossy;
  // The seven presets above, in the order the editor lists them.
  static const std::vector<NetworkPreset>& all();
  // No built-in preset has this id, so a condition carrying it is always custom.
  static constexpr std::string_view customID = "custom";

  // Display text of a rate in kbit/s: "unlimited", "780 kbps", "2.0 Mbps", "12 Mbps".
  static std::string rate(int64_t kbps);

  bool operator==(const NetworkPreset&) const = default;
};

// Bandwidth and latency limits for every host or for the hosts its patterns name.
struct NetworkCondition {
  bool enabled = false;
  std::string presetID = "3g";
  int64_t downloadKbps = 780;  // kilobits (1000 bits) per second; 0 or less is unlimited
  int64_t uploadKbps = 330;
  int64_t latencyMs = 200;                // 0 or less adds none
  std::vector<std::string> hostPatterns;  // empty: every host

  NetworkCondition() = default;
  NetworkCondition(bool enabled, std::string presetID, int64_t downloadKbps, int64_t uploadKbps,
                   int64_t latencyMs, std::vector<std::string> hostPatterns);

  bool applies(std::string_view host) const;
  bool hasEffect() const;
  std::optional<NetworkPreset> preset() const;
  bool isCustom() const;
  // Takes the preset's id and values; enabled and hostPatterns stay.
  void apply(const NetworkPreset& preset);
  std::string summary() const;

  // Rates and delays the pacers use. Stored values are kept as read, however large; these clamp
  // them so the byte rate and the delay always fit their types (no overflow into a negative or
  // zero rate that would turn a huge limit into no limit at all).
  static constexpr int64_t maxKbps = 1'000'000'000;  // 1 Pbit/s: beyond any real link
  static constexpr int64_t maxLatencyMs = 24LL * 3600 * 1000;
  // Bytes per second for a kbit/s rate (kbps x 125); 0 for an unlimited direction.
  static int64_t bytesPerSecond(int64_t kbps);
  // The fixed delay each direction adds: half the latency, none for a negative latency.
  static std::chrono::milliseconds halfLatency(int64_t latencyMs);

  json::Value toJSON() const;
  // Absent when a key has the wrong JSON type; every key is optional.
  static std::optional<NetworkCondition> fromJSON(const json::Value& object);

  bool operator==(const NetworkCondition&) const = default;
};

}  // namespace wirelark
