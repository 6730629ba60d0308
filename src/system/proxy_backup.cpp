/*
 * Converts a ProxyBackup to the pretty, key-sorted JSON text of the backup file and back, with
 * whole-second UTC dates. Decoding goes through small typed readers, each giving absent on a
 * missing or mistyped key, so decode can reject the whole file at its first bad field.
 */
#include "system/proxy_backup.h"

#include <charconv>

#include "shared/base/json.h"

namespace wirelark {

namespace {

// Writes exactly the three fields that settingOf reads back, under the same key names.
json::Value settingJSON(const ProxySetting& setting) {
  json::Value object = json::Value::object();
  object["enabled"] = setting.enabled;
  object["server"] = setting.server;
  object["port"] = setting.port;
  return object;
}

// Accepts a JSON integer stored unsigned or signed. An unsigned value above INT64_MAX, such as
// 2^63, gives absent rather than wrapping to a negative number, and so does any other type.
std::optional<int64_t> integerOf(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> stringOf(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The range is checked on the int64 before narrowing: 8080 passes, while 65536 or -1 give absent
// instead of being cut to 16 bits.
std::optional<uint16_t> portOf(const json::Value& object, const char* key) {
  auto value = integerOf(object, key);
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// "enabled" must be a JSON boolean. A 1 or "true" makes this setting absent, and decode then
// rejects the whole file.
std::optional<ProxySetting> settingOf(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  auto enabled = it->find("enabled");
  if (enabled == it->end() || !enabled->is_boolean()) return std::nullopt;
  auto server = stringOf(*it, "server");
  auto port = portOf(*it, "port");
  if (!server || !port) return std::nullopt;
  return ProxySetting{enabled->get<bool>(), *server, *port};
}

// An extra key: a damaged one is ignored like any unknown key, never fatal to the file.
std::optional<DesktopProxyMode> desktopModeOf(const json::Value& object) {
  auto it = object.find("desktopMode");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  auto mode = stringOf(*it, "mode");
  auto url = stringOf(*it, "autoconfigURL");
  if (!mode || !url) return std::nullopt;
  return DesktopProxyMode{*mode, *url};
}

// Reads exactly count ASCII digits starting at index at, with no sign. It is absent when the text
// is too short or a character is not a digit. For "2026-12-13", digits(text, 0, 4) is 2026.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// floor, unlike a truncating cast, keeps the time of day non-negative before 1970. For example,
// 90061 seconds floors to 1970-01-02, leaving 3661 seconds, which prints as 01:01:01.
std::string iso8601(std::chrono::sys_seconds time) {
  auto days = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{time - days};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return buffer;
}

std::optional<std::chrono::sys_seconds> parseISO8601(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS followed by Z or ±HH:MM.
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                   std::chrono::day(unsigned(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::seconds offset{0};
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    char sign = text[19];
    auto offsetHours = digits(text, 20, 2), offsetMinutes = digits(text, 23, 2);
    if ((sign != '+' && sign != '-') || text[22] != ':' || !offsetHours || !offsetMinutes ||
        *offsetHours > 23 || *offsetMinutes > 59)
      return std::nullopt;
    offset = std::chrono::hours(*offsetHours) + std::chrono::minutes(*offsetMinutes);
    if (sign == '-') offset = -offset;
  }
  // The offset is subtracted to reach UTC: 12:00:00+02:00 gives 10:00:00Z, and 12:00:00-05:00
  // gives 17:00:00Z.
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) - offset;
}

std::string ProxyBackup::encoded() const {
  json::Value root = json::Value::object();
  root["version"] = version;
  root["writtenAt"] = iso8601(writtenAt);
  root["proxyServer"] = proxyServer;
  root["proxyPort"] = proxyPort;
  json::Value list = json::Value::array();
  for (const auto& service : services) {
    json::Value entry = json::Value::object();
    entry["name"] = service.name;
    entry["web"] = settingJSON(service.web);
    entry["secure"] = settingJSON(service.secure);
    // Written only when present; decode reads the missing key back as absent.
    if (service.desktopMode) {
      json::Value mode = json::Value::object();
      mode["mode"] = service.desktopMode->mode;
      mode["autoconfigURL"] = service.desktopMode->autoconfigURL;
      entry["desktopMode"] = std::move(mode);
    }
    list.push_back(std::move(entry));
  }
  root["services"] = std::move(list);
  // Sorted keys make equal backups encode to equal text, whatever the insertion order.
  return json::write(root, {.pretty = true, .sortedKeys = true});
}

std::optional<ProxyBackup> ProxyBackup::decode(std::string_view bytes) {
  auto root = json::parse(bytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto version = integerOf(*root, "version");
  auto writtenText = stringOf(*root, "writtenAt");
  auto proxyServer = stringOf(*root, "proxyServer");
  auto proxyPort = portOf(*root, "proxyPort");
  // The version is only read here; repairAfterCrash is what leaves a file with another version in
  // place.
  if (!version || !writtenText || !proxyServer || !proxyPort) return std::nullopt;
  auto writtenAt = parseISO8601(*writtenText);
  if (!writtenAt) return std::nullopt;
  auto list = root->find("services");
  if (list == root->end() || !list->is_array()) return std::nullopt;

  ProxyBackup backup;
  backup.version = *version;
  // Kept as a time point, so a date written with an offset is encoded again as the same instant
  // with "Z".
  backup.writtenAt = *writtenAt;
  backup.proxyServer = *proxyServer;
  backup.proxyPort = *proxyPort;
  // One malformed service entry rejects the whole file, while an empty services array is accepted.
  for (const auto& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    auto name = stringOf(entry, "name");
    auto web = settingOf(entry, "web");
    auto secure = settingOf(entry, "secure");
    if (!name || !web || !secure) return std::nullopt;
    backup.services.push_back(ServiceBackup{*name, *web, *secure, desktopModeOf(entry)});
  }
  return backup;
}

}  // namespace wirelark
