#include "system/system_proxy_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "shared/base/file_io.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

std::vector<std::string> namesOf(const std::vector<ServiceBackup>& services) {
  std::vector<std::string> names;
  for (const auto& service : services) names.push_back(service.name);
  return names;
}

const ServiceBackup* entryNamed(const std::optional<ProxyBackup>& backup, const std::string& name) {
  if (!backup) return nullptr;
  for (const auto& entry : backup->services) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Whether the desktop still holds anything apply wrote for this service. apply writes five keys
// one after the other (web host and port, secure host and port, then "manual"); a process killed
// between two of them leaves the mode as it was, so a setting that is not switched on can still
// carry our host. Any one key holding what apply writes, where the recorded value differs, is
// ours; so is a whole setting that points at the port (the recorded value may equal ours).
bool carriesOurChanges(const ServiceBackup& recorded, const std::optional<ProxySetting>& web,
                       const std::optional<ProxySetting>& secure,
                       const std::optional<DesktopProxyMode>& mode, uint16_t port) {
  auto keysAreOurs = [&](const std::optional<ProxySetting>& current, const ProxySetting& before) {
    if (!current) return false;
    if (current->pointsAtLoopback(port)) return true;
    bool host = current->server == SystemProxyManager::loopback && before.server != current->server;
    bool portKey = current->port == port && before.port != port;
    return host || portKey;
  };
  if (keysAreOurs(web, recorded.web) || keysAreOurs(secure, recorded.secure)) return true;
  // "manual" is written last, but a restore killed halfway leaves it behind the restored hosts.
  std::string recordedMode = recorded.desktopMode ? recorded.desktopMode->mode
                             : recorded.web.enabled || recorded.secure.enabled ? "manual"
                                                                               : "none";
  return mode && mode->mode == "manual" && recordedMode != "manual";
}

}  // namespace

SystemProxyManager::SystemProxyManager(const std::filesystem::path& supportDirectory,
                                       NetworkSetup network)
    : network_(std::move(network)), backupURL_(supportDirectory / backupFileName) {}

std::optional<ProxyBackup> SystemProxyManager::loadBackup() const {
  auto bytes = fileio::read(backupURL_);
  if (!bytes) return std::nullopt;
  return ProxyBackup::decode(*bytes);
}

bool SystemProxyManager::writeBackup(const ProxyBackup& backup) const {
  try {
    if (!fileio::makeDirectory(backupURL_.parent_path())) {
      throw std::system_error(errno, std::generic_category(),
                              "create " + backupURL_.parent_path().string());
    }
    fileio::writeAtomically(backupURL_, backup.encoded(), 0600);
    return true;
  } catch (const std::exception& error) {
    log_.error(std::string("could not write the proxy backup: ") + error.what());
    return false;
  }
}

void SystemProxyManager::removeBackup() const {
  std::error_code ignored;
  std::filesystem::remove(backupURL_, ignored);
}

std::optional<ServiceBackup> SystemProxyManager::readService(const std::string& name) const {
  auto web = network_.webProxy(name);
  if (!web) return std::nullopt;
  auto secure = network_.secureWebProxy(name);
  if (!secure) return std::nullopt;
  auto mode = network_.proxyMode(name);
  if (!mode) return std::nullopt;
  return ServiceBackup{name, *web, *secure, *mode};
}

ProxyBackup SystemProxyManager::backupOf(uint16_t port,
                                         const std::vector<ServiceBackup>& services) const {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return ProxyBackup{std::string(loopback), port, services, now, ProxyBackup::currentVersion};
}

SystemProxyManager::Outcome SystemProxyManager::apply(uint16_t port) {
  std::lock_guard queue(queue_);
  auto services = network_.services();
  if (services.empty()) {
    log_.error("no network services found; system proxy not changed");
    return {};
  }
  auto previous = loadBackup();

  std::vector<ServiceBackup> recorded;
  for (const auto& service : services) {
    auto current = readService(service.name);
    if (!current) continue;
    bool pointsAtUs = current->web.pointsAtLoopback(port) || current->secure.pointsAtLoopback(port);
    if (!pointsAtUs) {
      recorded.push_back(*current);
      continue;
    }
    if (auto earlier = entryNamed(previous, service.name)) {
      recorded.push_back(*earlier);
      continue;
    }
    // Our own listener from a run that left no backup: putting that back would point the desktop
    // at a dead proxy, so what pointed at us is recorded as off, and the mode follows from what
    // is left on.
    ServiceBackup cleaned{service.name, current->web, current->secure, std::nullopt};
    if (cleaned.web.pointsAtLoopback(port)) cleaned.web = ProxySetting::off();
    if (cleaned.secure.pointsAtLoopback(port)) cleaned.secure = ProxySetting::off();
    recorded.push_back(std::move(cleaned));
  }

  Outcome outcome;
  // Without a backup on disk a crash would strand the desktop on a dead proxy: change nothing.
  if (!writeBackup(backupOf(port, recorded))) {
    outcome.failed = namesOf(recorded);
  } else {
    for (const auto& service : recorded) {
      bool set = network_.setProxy(service.name, std::string(loopback), port);
      (set ? outcome.applied : outcome.failed).push_back(service.name);
    }
    owned_ = recorded;
    activePort_ = port;
  }
  log_.info("system proxy on :" + std::to_string(port) + " — applied " +
            std::to_string(outcome.applied.size()) + ", failed " +
            std::to_string(outcome.failed.size()));
  return outcome;
}

SystemProxyManager::Outcome SystemProxyManager::applyToNewServices() {
  std::lock_guard queue(queue_);
  if (!activePort_) return {};
  uint16_t port = *activePort_;
  auto known = namesOf(owned_);

  std::vector<ServiceBackup> recorded;
  for (const auto& service : network_.services()) {
    if (std::find(known.begin(), known.end(), service.name) != known.end()) continue;
    auto current = readService(service.name);
    if (!current) continue;
    if (current->web.pointsAtLoopback(port) || current->secure.pointsAtLoopback(port)) continue;
    recorded.push_back(*current);
  }
  if (recorded.empty()) return {};

  Outcome outcome;
  auto extended = owned_;
  extended.insert(extended.end(), recorded.begin(), recorded.end());
  if (!writeBackup(backupOf(port, extended))) {
    // Without a backup nothing may change; the line still says that nothing was configured.
    outcome.failed = namesOf(recorded);
    log_.info("new network service(s) configured: ");
    return outcome;
  }
  owned_ = std::move(extended);
  for (const auto& service : recorded) {
    bool set = network_.setProxy(service.name, std::string(loopback), port);
    (set ? outcome.applied : outcome.failed).push_back(service.name);
  }
  log_.info("new network service(s) configured: " + text::joined(outcome.applied, ", "));
  return outcome;
}

SystemProxyManager::Outcome SystemProxyManager::restore() {
  std::lock_guard queue(queue_);
  std::vector<ServiceBackup> entries = owned_;
  if (entries.empty()) {
    if (auto backup = loadBackup()) entries = backup->services;
  }
  Outcome outcome;
  // Every recorded service is put back, also those whose apply failed halfway: some of their
  // keys may already point at us.
  for (const auto& entry : entries) {
    bool restored = network_.restore(entry.name, entry.web, entry.secure, entry.desktopMode);
    (restored ? outcome.applied : outcome.failed).push_back(entry.name);
  }
  owned_.clear();
  activePort_.reset();
  if (outcome.failed.empty()) removeBackup();
  log_.info("system proxy restored — " + std::to_string(outcome.applied.size()) + " ok, " +
            std::to_string(outcome.failed.size()) + " failed");
  return outcome;
}

SystemProxyManager::Outcome SystemProxyManager::repairAfterCrash() {
  std::lock_guard queue(queue_);
  auto backup = loadBackup();
  if (!backup) return {};
  if (backup->version != ProxyBackup::currentVersion) {
    log_.error("proxy backup version " + std::to_string(backup->version) +
               " not understood; leaving it in place");
    return {};
  }
  Outcome outcome;
  // A service whose keys could not all be read may still point at us: the file stays for the
  // next launch rather than losing the settings it holds.
  bool undecided = false;
  for (const auto& entry : backup->services) {
    auto web = network_.webProxy(entry.name);
    auto secure = network_.secureWebProxy(entry.name);
    auto mode = network_.proxyMode(entry.name);
    if (!carriesOurChanges(entry, web, secure, mode, backup->proxyPort)) {
      if (!web || !secure || !mode) undecided = true;
      continue;
    }
    bool restored = network_.restore(entry.name, entry.web, entry.secure, entry.desktopMode);
    (restored ? outcome.applied : outcome.failed).push_back(entry.name);
  }
  // Only a completed restore makes the file worthless.
  if (outcome.failed.empty() && !undecided) removeBackup();
  if (!outcome.applied.empty()) {
    log_.notice("repaired system proxy after an unclean exit: " +
                text::joined(outcome.applied, ", "));
  }
  return outcome;
}

SystemProxyManager::Outcome SystemProxyManager::disableEverywhere() {
  std::lock_guard queue(queue_);
  Outcome outcome;
  for (const auto& service : network_.services()) {
    bool disabled = network_.disableProxy(service.name);
    (disabled ? outcome.applied : outcome.failed).push_back(service.name);
  }
  owned_.clear();
  activePort_.reset();
  removeBackup();
  return outcome;
}

bool SystemProxyManager::isStranded(uint16_t port) {
  if (hasStaleBackup()) return false;
  if (isActive()) return false;
  auto effective = network_.effectiveProxy();
  return effective && effective->pointsAtLoopback(port);
}

bool SystemProxyManager::isActive() const {
  std::lock_guard queue(queue_);
  return activePort_.has_value();
}

std::optional<uint16_t> SystemProxyManager::currentPort() const {
  std::lock_guard queue(queue_);
  return activePort_;
}

bool SystemProxyManager::hasStaleBackup() const {
  struct stat info {};
  return ::lstat(backupURL_.c_str(), &info) == 0;
}

}  // namespace wirelark
