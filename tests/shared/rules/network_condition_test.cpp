/*
 * Checks the throttling settings of rates, latency and host patterns against fixed expectations.
 * It covers the default value, which hosts a condition applies to, the text the editor shows for
 * rates, how presets are applied and recognised, the clamping of the values given to the pacer,
 * and the JSON round trip. Most cases build their condition through enabledWith.
 */
#include "shared/rules/network_condition.h"

#include <gtest/gtest.h>

#include <limits>

namespace wirelark {
namespace {

// Builds an enabled condition under the "3g" id, with the same rates and latency the default
// condition carries unless a case overrides them.
NetworkCondition enabledWith(std::vector<std::string> patterns, int64_t down = 780,
                             int64_t up = 330, int64_t latency = 200) {
  return NetworkCondition(true, "3g", down, up, latency, std::move(patterns));
}

TEST(NetworkCondition, DefaultIsDisabledThreeGAndNotCustom) {
  NetworkCondition condition;
  EXPECT_EQ(condition, NetworkCondition(false, "3g", 780, 330, 200, {}));
  ASSERT_TRUE(condition.preset().has_value());
  EXPECT_EQ(*condition.preset(), NetworkPreset::threeG);
  EXPECT_FALSE(condition.isCustom());
  EXPECT_FALSE(condition.applies("shop.test"));
  EXPECT_EQ(condition.summary(), "780 kbps down \u00B7 330 kbps up \u00B7 200 ms");
}

TEST(NetworkCondition, AppliesToHostsByPattern) {
  struct Case {
    NetworkCondition condition;
    std::string host;
    bool expected;
  };
  const Case cases[] = {
      {NetworkCondition(false, "3g", 780, 330, 200, {}), "shop.test", false},
      {enabledWith({}, 0, 0, 0), "shop.test", false},
      {enabledWith({"*"}, 0, 0, 0), "shop.test", false},
      {enabledWith({}, 0, 0, 50), "shop.test", true},
      {enabledWith({}), "anything.test", true},
      {enabledWith({"", "  \t"}), "shop.test", false},
      {enabledWith({" * "}), "shop.test", true},
      {enabledWith({"shop.test"}), "api.shop.test", true},
      {enabledWith({"shop.test"}), "other.test", false},
      {enabledWith({"SHOP.test/"}), "shop.test", true},
      {enabledWith({"shop.test/*"}), "shop.test", true},
      {enabledWith({"shop.test/api"}), "shop.test", false},
      {enabledWith({"/"}), "shop.test", true},
      {enabledWith({"other.test", "*.shop.test"}), "a.shop.test:443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " patterns=" + std::to_string(c.condition.hostPatterns.size()));
    EXPECT_EQ(c.condition.applies(c.host), c.expected);
  }
}

TEST(NetworkCondition, SummaryAndRatesReadAsTheEditorShowsThem) {
  // Zero or negative rates read as unlimited, and a zero latency drops the latency part from the
  // summary.
  EXPECT_EQ(enabledWith({}, 0, -5, 120).summary(),
            "unlimited down \u00B7 unlimited up \u00B7 120 ms");
  EXPECT_EQ(enabledWith({}, 2000, 500, 0).summary(), "2.0 Mbps down \u00B7 500 kbps up");
  struct Case {
    int64_t kbps;
    const char* text;
  };
  // The rows pin the unit boundaries. Below 1000 kbps the value stays in kbps. From 1000 to 9999
  // it is shown in Mbps with one decimal, so 9999 shows as 10.0. From 10000 on it is shown in
  // whole Mbps, so 10500 rounds to 11.
  const Case cases[] = {{-3, "unlimited"},    {0, "unlimited"},   {50, "50 kbps"},
                        {999, "999 kbps"},    {1000, "1.0 Mbps"}, {2000, "2.0 Mbps"},
                        {9999, "10.0 Mbps"},  {10500, "11 Mbps"}, {12000, "12 Mbps"},
                        {100000, "100 Mbps"}, {1250, "1.2 Mbps"}};
  for (const auto& c : cases) EXPECT_EQ(NetworkPreset::rate(c.kbps), c.text) << c.kbps;
}

TEST(NetworkCondition, PresetsAndCustomValues) {
  ASSERT_EQ(NetworkPreset::all().size(), 7u);
  EXPECT_EQ(NetworkPreset::all().front(), NetworkPreset::gprs);
  EXPECT_EQ(NetworkPreset::all().back(), NetworkPreset::lossy);
  EXPECT_EQ(NetworkPreset::lte.id, "4g");
  for (const auto& preset : NetworkPreset::all()) {
    NetworkCondition condition(true, "custom", 1, 2, 3, {"shop.test"});
    // Applying a preset replaces the rates and the preset id but keeps enabled and the host
    // patterns; any later change to a value makes the condition custom again.
    condition.apply(preset);
    EXPECT_FALSE(condition.isCustom()) << preset.id;
    EXPECT_TRUE(condition.enabled);
    EXPECT_EQ(condition.hostPatterns, std::vector<std::string>{"shop.test"});
    condition.latencyMs += 1;
    EXPECT_TRUE(condition.isCustom()) << preset.id;
  }
  NetworkCondition custom;
  // The custom id names no preset, so preset() is empty.
  custom.presetID = std::string(NetworkPreset::customID);
  EXPECT_FALSE(custom.preset().has_value());
  EXPECT_TRUE(custom.isCustom());
  custom.presetID = "3G";  // ids compare exactly
  EXPECT_TRUE(custom.isCustom());
}

TEST(NetworkCondition, HugeRatesAndLatenciesNeverOverflowThePacerValues) {
  constexpr int64_t huge = std::numeric_limits<int64_t>::max();
  // Kilobits per second times 125 gives bytes per second: 780 × 125 = 97 500.
  EXPECT_EQ(NetworkCondition::bytesPerSecond(780), 97'500);
  EXPECT_EQ(NetworkCondition::bytesPerSecond(0), 0);
  EXPECT_EQ(NetworkCondition::bytesPerSecond(-1), 0);
  EXPECT_GT(NetworkCondition::bytesPerSecond(huge), 0);
  // Huge inputs are clamped to maxKbps before the multiply, so the product stays positive.
  EXPECT_EQ(NetworkCondition::bytesPerSecond(huge), NetworkCondition::maxKbps * 125);
  // Half the latency, rounded down by integer division: 201 gives 100, and negatives give 0.
  EXPECT_EQ(NetworkCondition::halfLatency(201).count(), 100);
  EXPECT_EQ(NetworkCondition::halfLatency(-10).count(), 0);
  auto longest = NetworkCondition::halfLatency(huge);
  // Latency is clamped to maxLatencyMs first, so the halved value is maxLatencyMs / 2.
  EXPECT_EQ(longest.count(), NetworkCondition::maxLatencyMs / 2);
  // The delay must also survive conversion to the finest clock the timers use.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count(), 0);
}

TEST(NetworkCondition, JSONFormReadsMissingKeysAsDefaultsAndRejectsWrongTypes) {
  NetworkCondition condition(true, "custom", 64, 32, 900, {"shop.test", "/api/*"});
  EXPECT_EQ(json::write(condition.toJSON()),
            R"({"enabled":true,"presetID":"custom","downloadKbps":64,"uploadKbps":32,)"
            R"("latencyMs":900,"hostPatterns":["shop.test","\/api\/*"]})");
  EXPECT_EQ(NetworkCondition::fromJSON(condition.toJSON()), condition);

  EXPECT_EQ(NetworkCondition::fromJSON(*json::parse("{}")), NetworkCondition());
  // A null value counts as missing, a whole-number float is taken as an integer, and unknown keys
  // are ignored.
  auto partial = NetworkCondition::fromJSON(
      *json::parse(R"({"enabled":true,"latencyMs":null,"downloadKbps":100.0,"extra":1})"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE(partial->enabled);
  EXPECT_EQ(partial->latencyMs, 200);
  EXPECT_EQ(partial->downloadKbps, 100);

  // A key of the wrong type, a fractional or out-of-range number, a non-string pattern, or a
  // top-level value that is not an object makes the whole read fail.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"downloadKbps":1.5})",
                          R"({"uploadKbps":"330"})", R"({"latencyMs":1e30})",
                          R"({"hostPatterns":"shop.test"})", R"({"hostPatterns":[1]})", "[]"}) {
    EXPECT_EQ(NetworkCondition::fromJSON(*json::parse(bad)), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace wirelark
