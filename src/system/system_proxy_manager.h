#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/log.h"
#include "system/network_setup.h"
#include "system/proxy_backup.h"

namespace wirelark {

// Points the web and secure web proxy of the machine's network services at the proxy's loopback
// listener and puts the previous settings back afterwards. The settings about to be replaced are
// written to "proxy-backup.json" first, so they survive a crash.
//
// Every operation runs under one lock, so a restore started by a signal waits for a running apply
// and then restores what that apply recorded. Operations block for the tool runs: call them from
// background work. Nothing throws.
class SystemProxyManager {
 public:
  // The services for which an operation succeeded and failed, in processing order.
  struct Outcome {
    std::vector<std::string> applied;
    std::vector<std::string> failed;

    bool operator==(const Outcome&) const = default;
  };

  static constexpr std::string_view loopback = "127.0.0.1";
  static constexpr std::string_view backupFileName = "proxy-backup.json";

  SystemProxyManager(const std::filesystem::path& supportDirectory, NetworkSetup network);

  Outcome apply(uint16_t port);
  Outcome applyToNewServices();
  Outcome restore();
  // At launch: puts back every recorded service on which any key still holds what apply wrote
  // (a killed apply or repair can leave any prefix of its writes). The file goes only once
  // nothing failed and every service could be read.
  Outcome repairAfterCrash();
  Outcome disableEverywhere();

  // The desktop points at our loopback port although nothing of ours is applied or backed up.
  bool isStranded(uint16_t port);

  bool isActive() const;
  std::optional<uint16_t> currentPort() const;
  bool hasStaleBackup() const;
  const std::filesystem::path& backupURL() const { return backupURL_; }

 private:
  std::optional<ProxyBackup> loadBackup() const;
  // False (and logged) when the file could not be written.
  bool writeBackup(const ProxyBackup& backup) const;
  void removeBackup() const;
  // The current settings of one service, or absent when any of them cannot be read.
  std::optional<ServiceBackup> readService(const std::string& name) const;
  ProxyBackup backupOf(uint16_t port, const std::vector<ServiceBackup>& services) const;

  Log log_{Log::desktopSubsystem, "SystemProxy"};
  NetworkSetup network_;
  std::filesystem::path backupURL_;

  mutable std::mutex queue_;
  std::vector<ServiceBackup> owned_;
  std::optional<uint16_t> activePort_;
};

}  // namespace wirelark
