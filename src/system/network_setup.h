#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command_runner.h"
#include "system/proxy_setting.h"

namespace wirelark {

// Reads and changes the desktop's proxy settings through `gsettings`, the one tool that owns the
// GNOME proxy store (org.gnome.system.proxy and its "http" and "https" children). That store is
// the machine's one network service. Every run is an argument vector through the CommandRunner;
// nothing throws: a failed run gives an empty list, an absent value or false.
//
// Keys are read one by one: a recursive listing would print the proxy password.
class NetworkSetup {
 public:
  static constexpr std::string_view toolPath = "/usr/bin/gsettings";
  static constexpr std::string_view desktopService = "GNOME";
  static constexpr std::string_view schema = "org.gnome.system.proxy";
  static constexpr std::string_view webSchema = "org.gnome.system.proxy.http";
  static constexpr std::string_view secureSchema = "org.gnome.system.proxy.https";

  explicit NetworkSetup(std::unique_ptr<CommandRunner> runner);
  NetworkSetup(NetworkSetup&&) = default;
  NetworkSetup& operator=(NetworkSetup&&) = default;

  // The GNOME store when its schema can be read from a real settings backend, else nothing.
  std::vector<NetworkService> services() const;

  // A proxy counts as on when the store is in "manual" mode with a host and a non-zero port, as
  // the desktop itself decides. Absent when a key cannot be read.
  std::optional<ProxySetting> webProxy(const std::string& service) const;
  std::optional<ProxySetting> secureWebProxy(const std::string& service) const;
  std::optional<DesktopProxyMode> proxyMode(const std::string& service) const;

  // Points both proxies at server:port. "manual" is written last, and only once every host and
  // port was written, so the desktop never switches to a half-written configuration.
  bool setProxy(const std::string& service, const std::string& server, uint16_t port) const;

  // Puts both settings back, then the mode: the recorded one, else "manual" when either setting
  // was on and "none" otherwise. Every write is attempted even after a failure.
  bool restore(const std::string& service, const ProxySetting& web, const ProxySetting& secure,
               const std::optional<DesktopProxyMode>& mode = std::nullopt) const;

  // Switches the store's web and secure web proxy off ("none"), whoever set them; an automatic
  // configuration ("auto") is left as it is.
  bool disableProxy(const std::string& service) const;

  // The web proxy the desktop currently uses.
  std::optional<ProxySetting> effectiveProxy() const;

  // GVariant text as `gsettings get` prints it: a quoted string ('…' or "…" with backslash
  // escapes), or an integer. Absent when the text is not exactly one such value.
  static std::optional<std::string> parseString(std::string_view output);
  static std::optional<int64_t> parseInteger(std::string_view output);
  // A GVariant string literal that `gsettings set` reads back as exactly `text`.
  static std::string stringLiteral(std::string_view text);

 private:
  std::optional<std::string> read(std::string_view schemaName, std::string_view key) const;
  // A string key's value; absent when it cannot be read or is not one string.
  std::optional<std::string> readString(std::string_view schemaName, std::string_view key) const;
  bool write(std::string_view schemaName, std::string_view key, const std::string& value) const;
  std::optional<ProxySetting> proxyOf(const std::string& service,
                                      std::string_view schemaName) const;

  std::unique_ptr<CommandRunner> runner_;
};

}  // namespace wirelark
