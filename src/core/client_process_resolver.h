#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client_app.h"
#include "core/desktop_entries.h"
#include "core/system_services.h"

namespace wirelark {

// Finds the local process behind a loopback client connection and names its application.
//
// The socket is found by its ports through sock_diag netlink (an exact lookup of the loopback
// pair, else a port filter; without netlink /proc/net/tcp and tcp6), which also gives its inode and
// owner; the process is the one holding "socket:[inode]" among /proc/<pid>/fd. Processes found
// recently are tried first, then the owner's processes newest first; the scan is bounded in time,
// so a loop thread is never held for long: a client that cannot be found in time is not
// attributed.
// The application is the installed desktop entry that starts the executable (directly, through a
// wrapper script, from the application's own folder, or by its name), else that of the nearest
// ancestor for a private helper, else the executable itself; whether it is a system service
// follows isSystemService(). Thread-safe: called from every loop at once.
class ClientProcessResolver {
 public:
  struct Options {
    // A full scan of /proc stops after this long: a machine with thousands of processes and
    // descriptors must not stall the connection's loop. A scan of a desktop's few hundred
    // processes takes a few milliseconds; a busy machine can take several times that.
    std::chrono::milliseconds scanBudget{50};
    // Processes tried before any full scan, most recently found first.
    size_t recentCapacity = 24;
    // Applications remembered by process (keyed with the process's start time, so a reused pid is
    // never taken for the old process).
    size_t appCacheCapacity = 256;
    // Desktop entries are read again at most this often (new installs show up without restart).
    std::chrono::seconds desktopIndexLifetime{30};
    // Where desktop entries live; empty means $XDG_DATA_HOME and $XDG_DATA_DIRS (each
    // "applications").
    std::vector<std::filesystem::path> applicationDirectories;
    // Ask the kernel through sock_diag netlink; without it (or when it fails) the socket tables
    // of /proc/net are read.
    bool useSockDiag = true;
    // Ancestors looked at for a helper no desktop entry names: a process whose parents form a
    // long chain of private programs cannot make a lookup walk it all.
    std::size_t parentChainDepth = 6;
    // The /proc to read (tests never need another, but the path is kept in one place).
    std::filesystem::path procRoot = "/proc";
  };

  // A TCP socket as the kernel lists it.
  struct SocketInfo {
    uint64_t inode = 0;
    uid_t uid = 0;
  };

  ClientProcessResolver();
  explicit ClientProcessResolver(Options options);
  ~ClientProcessResolver();
  ClientProcessResolver(const ClientProcessResolver&) = delete;
  ClientProcessResolver& operator=(const ClientProcessResolver&) = delete;

  // The process with a TCP socket whose local port is `localPort` and remote port `foreignPort`.
  // For a client of the listener: the client's source port and the listener's port.
  std::optional<pid_t> owner(uint16_t localPort, uint16_t foreignPort);

  // The application identity of a process (with `isOwnProcess` false).
  std::optional<ClientApp> app(pid_t pid);

  // `owner` then `app`, with `isOwnProcess` set when the process is this one.
  std::optional<ClientApp> app(uint16_t clientPort, uint16_t proxyPort);

  // The socket with these ports, from the kernel's tables; absent when there is none.
  std::optional<SocketInfo> findSocket(uint16_t localPort, uint16_t foreignPort) const;

  // Processes found by full scans, most recent first (the order `owner` tries them in).
  std::vector<pid_t> recentProcesses() const;

  // Executables under the system's private program folders.
  static bool isSystemExecutable(const std::string& path);

 private:
  struct CachedApp {
    uint64_t startTime = 0;
    std::optional<std::string> exe;
    ClientApp app;
  };

  bool processOwns(pid_t pid, uint64_t inode) const;
  std::vector<pid_t> allPIDs() const;
  void noteFound(pid_t pid);
  std::optional<ClientApp> describe(const std::filesystem::path& procDir,
                                    const std::optional<std::string>& exe);
  // The desktop entry of the nearest ancestor that has one, through private helpers only.
  std::optional<DesktopEntries::Entry> parentApplication(const std::filesystem::path& procDir);

  Options options_;

  mutable std::mutex recentLock_;
  std::deque<pid_t> recent_;

  std::mutex appLock_;
  std::map<pid_t, CachedApp> apps_;
  std::unique_ptr<DesktopEntries> desktop_;
};

}  // namespace wirelark
