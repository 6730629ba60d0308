/*
 * Checks that ProxyBackup survives a round trip through its JSON text and that its decoder is
 * strict about the parts it needs. Encoding gives pretty-printed JSON with the keys sorted at
 * every level and a UTC date. Decoding that text gives back an equal value. Decoding skips unknown
 * keys and drops a damaged optional desktop mode, but a missing or wrongly typed required key, a
 * bad date, a port out of range, or text that is not a JSON object makes the whole decode come
 * back empty.
 */
#include "system/proxy_backup.h"

#include <gtest/gtest.h>

#include <functional>

#include "shared/base/json.h"

namespace wirelark {
namespace {

using namespace std::chrono;

// The one backup every test here starts from: a single service with the web proxy on, the secure
// proxy off, and an automatic desktop mode with its configuration URL, at version 1.
ProxyBackup sample() {
  return ProxyBackup{"127.0.0.1",
                     9191,
                     {ServiceBackup{"GNOME",
                                    {true, "proxy.corp", 3128},
                                    {false, "", 0},
                                    DesktopProxyMode{"auto", "http://wpad/wpad.dat"}}},
                     sys_days(2026y / December / 13) + 18h + 56min + 7s,
                     1};
}

TEST(ProxyBackup, WritesSortedPrettyJSONWithAnInternetDate) {
  // Keys come out in alphabetical order inside each object, slashes in strings are escaped as
  // backslash-slash, and the date is written in UTC with a Z suffix and no fraction of a second.
  EXPECT_EQ(sample().encoded(),
            "{\n"
            "  \"proxyPort\" : 9191,\n"
            "  \"proxyServer\" : \"127.0.0.1\",\n"
            "  \"services\" : [\n"
            "    {\n"
            "      \"desktopMode\" : {\n"
            "        \"autoconfigURL\" : \"http:\\/\\/wpad\\/wpad.dat\",\n"
            "        \"mode\" : \"auto\"\n"
            "      },\n"
            "      \"name\" : \"GNOME\",\n"
            "      \"secure\" : {\n"
            "        \"enabled\" : false,\n"
            "        \"port\" : 0,\n"
            "        \"server\" : \"\"\n"
            "      },\n"
            "      \"web\" : {\n"
            "        \"enabled\" : true,\n"
            "        \"port\" : 3128,\n"
            "        \"server\" : \"proxy.corp\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"version\" : 1,\n"
            "  \"writtenAt\" : \"2026-12-13T18:56:07Z\"\n"
            "}");
  // Decoding the encoded text must give a value equal to the sample, so the encoder and decoder
  // have to agree on every field.
  EXPECT_EQ(ProxyBackup::decode(sample().encoded()), sample());
}

TEST(ProxyBackup, ReadsFilesWithoutTheDesktopModeAndIgnoresExtraKeys) {
  // The date carries a +01:00 offset, so 19:56:07 on the clock is 18:56:07 in UTC, the sample's
  // instant. Version 2 is read here without complaint, so the decoder leaves version checks to its
  // callers.
  auto backup = ProxyBackup::decode(R"({"version": 2, "writtenAt": "2026-12-13T19:56:07+01:00",
      "proxyServer": "127.0.0.1", "proxyPort": 9191, "note": "extra",
      "services": [{"name": "Wi-Fi", "web": {"enabled": true, "server": "::1", "port": 9191},
                    "secure": {"enabled": false, "server": "", "port": 0, "x": 1},
                    "desktopMode": {"mode": 5}}]})");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->version, 2);
  EXPECT_EQ(backup->writtenAt, sample().writtenAt);
  ASSERT_EQ(backup->services.size(), 1u);
  // The web host is kept as the text it was written as, here "::1".
  EXPECT_EQ(backup->services[0].web, (ProxySetting{true, "::1", 9191}));
  // A damaged extra key is dropped like any unknown key.
  EXPECT_FALSE(backup->services[0].desktopMode);
}

// Each case breaks one copy of the valid tree in a single way, and the decode of every one of them
// must come back empty.
TEST(ProxyBackup, AnyMissingOrMistypedKeyMakesTheWholeFileUnreadable) {
  auto valid = json::parse(sample().encoded());
  ASSERT_TRUE(valid);
  struct Case {
    const char* name;
    std::function<void(json::Value&)> damage;
  } cases[] = {
      {"no proxyServer", [](auto& v) { v.erase("proxyServer"); }},
      {"date without zone", [](auto& v) { v["writtenAt"] = "2026-12-13T18:56:07"; }},
      {"date with fraction", [](auto& v) { v["writtenAt"] = "2026-12-13T18:56:07.5Z"; }},
      {"date not a day", [](auto& v) { v["writtenAt"] = "2026-02-30T18:56:07Z"; }},
      {"port out of range", [](auto& v) { v["proxyPort"] = 70000; }},
      {"negative port", [](auto& v) { v["services"][0]["web"]["port"] = -1; }},
      {"version as text", [](auto& v) { v["version"] = "1"; }},
      {"enabled as number", [](auto& v) { v["services"][0]["secure"]["enabled"] = 1; }},
      {"service without name", [](auto& v) { v["services"][0].erase("name"); }},
      {"services not a list", [](auto& v) { v["services"] = json::Value::object(); }},
  };
  for (const auto& c : cases) {
    // The copy gives each case an intact tree, so one case's damage never carries over into the
    // next.
    auto damaged = *valid;
    c.damage(damaged);
    EXPECT_FALSE(ProxyBackup::decode(json::write(damaged))) << c.name;
  }
  // Text that is not JSON at all fails, and so does a top-level array in place of an object.
  EXPECT_FALSE(ProxyBackup::decode("not json"));
  EXPECT_FALSE(ProxyBackup::decode("[]"));
}

}  // namespace
}  // namespace wirelark
