#pragma once

#include <string_view>

namespace wirelark {

// Identifiers every part of Wirelark shares. Values are fixed: other processes and stored files
// rely on them.
struct AppConstants {
  static constexpr std::string_view appBundleID = "com.quorbix.proxy";
  static constexpr std::string_view tunnelBundleID = "com.quorbix.proxy.PacketTunnel";
  static constexpr std::string_view appGroupID = "group.com.quorbix.proxy";
  static constexpr std::string_view teamIdentifier = "Q7RJ2KD9WM";
  static constexpr std::string_view sharedKeychainGroup = "Q7RJ2KD9WM.com.quorbix.proxy.shared";
  static constexpr std::string_view displayName = "Wirelark";
  // Under the reserved ".invalid" top-level domain, so it can never name a real server.
  static constexpr std::string_view certPortalHost = "wirelark.invalid";

  struct Notify {
    static constexpr std::string_view transactionsDidChange =
        "com.quorbix.proxy.transactionsDidChange";
    static constexpr std::string_view configDidChange = "com.quorbix.proxy.configDidChange";
    static constexpr std::string_view breakpointsDidChange =
        "com.quorbix.proxy.breakpointsDidChange";
  };

  struct Storage {
    static constexpr std::string_view configFile = "config.json";
    static constexpr std::string_view databaseFile = "capture.sqlite";
    static constexpr std::string_view bodiesDirectory = "bodies";
    static constexpr std::string_view certificatesDirectory = "certificates";
  };
};

}  // namespace wirelark
