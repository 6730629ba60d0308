#pragma once

#include <cstdint>
#include <string>

namespace wirelark {

// One proxy (web or secure web) of one network service, as the desktop reports it and as the
// backup file stores it.
struct ProxySetting {
  bool enabled = false;
  std::string server;
  uint16_t port = 0;

  static ProxySetting off() { return {}; }

  // Exact texts only: a server written in capitals or with spaces around it is someone else's.
  bool pointsAtLoopback(uint16_t listeningPort) const {
    return enabled && port == listeningPort &&
           (server == "127.0.0.1" || server == "localhost" || server == "::1");
  }

  bool operator==(const ProxySetting&) const = default;
};

// One network service that can carry proxy settings.
struct NetworkService {
  std::string name;
  bool isEnabled = true;

  bool operator==(const NetworkService&) const = default;
};

// The GNOME proxy store's own switch, shared by its web and secure web proxy: "none", "manual" or
// "auto" with its configuration (PAC) URL. Kept beside the two settings so that "auto" and the
// URL can be put back exactly; the two settings alone cannot express it.
struct DesktopProxyMode {
  std::string mode;
  std::string autoconfigURL;

  bool operator==(const DesktopProxyMode&) const = default;
};

}  // namespace wirelark
