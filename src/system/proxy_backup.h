#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/proxy_setting.h"

namespace wirelark {

// The settings of one network service as they were before the proxy took it over.
struct ServiceBackup {
  std::string name;
  ProxySetting web;
  ProxySetting secure;
  // The store's mode before the takeover; absent in files written without it, and for a service
  // whose previous settings were our own dead proxy.
  std::optional<DesktopProxyMode> desktopMode;

  bool operator==(const ServiceBackup&) const = default;
};

// The content of "proxy-backup.json": the settings that capture replaced, so they can be put
// back after a crash, on a signal, on quitting and on stopping capture.
struct ProxyBackup {
  static constexpr int64_t currentVersion = 1;

  std::string proxyServer;
  uint16_t proxyPort = 0;
  std::vector<ServiceBackup> services;
  std::chrono::sys_seconds writtenAt{};
  int64_t version = currentVersion;

  bool operator==(const ProxyBackup&) const = default;

  // One JSON object, pretty-printed, every object's keys sorted, dates as ISO 8601 in UTC.
  std::string encoded() const;
  // Every key is required and typed; anything else (a missing key, a port out of range, a date in
  // another form) makes the whole file unreadable. Extra keys are ignored.
  static std::optional<ProxyBackup> decode(std::string_view bytes);
};

// "2026-12-13T18:56:00Z".
std::string iso8601(std::chrono::sys_seconds time);
// An internet date-time with whole seconds and "Z" or a numeric offset.
std::optional<std::chrono::sys_seconds> parseISO8601(std::string_view text);

}  // namespace wirelark
