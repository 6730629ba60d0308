#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/command_runner.h"
#include "support/temp_dir.h"

namespace wirelark::testing {

// A private desktop for tests that run the real `gsettings`: the keyfile settings backend under a
// temporary XDG_CONFIG_HOME, no session bus, private HOME and data folders. The user's desktop is
// never read or written. Child processes inherit all of it through the environment.
class DesktopSession {
 public:
  // `backend` is the GSETTINGS_BACKEND to use; only "keyfile" keeps what is written.
  explicit DesktopSession(const std::string& backend = "keyfile");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path supportDirectory() const { return dir_ / "support"; }
  std::filesystem::path keyfile() const { return dir_ / "config/glib-2.0/settings/keyfile"; }

  // `gsettings get <schema> <key>` as printed, without the trailing line feed.
  std::string get(const std::string& schema, const std::string& key) const;
  void set(const std::string& schema, const std::string& key, const std::string& value) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A user's own settings before capture: automatic configuration from a PAC file, beside a web
// proxy host and port that stay in the store while unused.
void prepareAutoConfiguration(const DesktopSession& desktop);
void expectAutoConfiguration(const DesktopSession& desktop);
// Manual mode, both proxies at 127.0.0.1:port.
void expectPointsAtLoopback(const DesktopSession& desktop, uint16_t port);

}  // namespace wirelark::testing
