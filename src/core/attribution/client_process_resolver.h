// Room attribution/: which local application a client connection belongs to (process, desktop
// entry, system service).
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
#include <unordered_map>
#include <vector>

#include "core/attribution/client_app.h"
#include "core/attribution/desktop_entries.h"
#include "core/attribution/system_services.h"

namespace wirelark {

// Finds the local process behind a loopback client connection and names its application.
//
// The socket is found by its ports through sock_diag netlink (an exact lookup of the loopback
// pair, else a port filter; without netlink /proc/net/tcp and tcp6), which also gives its inode and
// owner; the process is the one holding "socket:[inode]" among /proc/<pid>/fd. Processes found
// recently are tried first, then the owner's processes newest first; the scan is bounded in time,
// so a loop thread is never held for long: a client that cannot be found in time is not
// attributed.
//
// A client holding thousands of connections must not make each new one cost a read of all its
// descriptors: the socket descriptors of recently found processes are remembered (inode to
// process, and each process's descriptor numbers), and a new socket is looked for first where the
// kernel puts it, at the lowest free descriptor: the numbers that were free at the last look, those
// of the sockets looked up last (short-lived connections free theirs) and those just past the
// highest. Only when that misses (the client closed other descriptors and reopened them) is the
// process's table read again, once, refreshing everything remembered of it.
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
    // Descriptor numbers tried past the highest one seen in a remembered process, and free ones
    // below it, before its whole table is read again. Enough for a burst of new connections
    // between two lookups; each try is one readlink.
    int probeWindow = 64;
    // Socket descriptors remembered over all processes: a process with millions of sockets must
    // not grow the cache without end (past this, its table is read when needed).
    size_t maxRememberedSockets = 262144;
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

  // What was seen of one process's descriptor table at the last look.
  struct ProcessSockets {
    std::unordered_map<int, uint64_t> inodeOfFd;
    int highestFd = -1;
    // Descriptor numbers below `highestFd` that were free, lowest first (at most probeWindow).
    std::vector<int> freeFds;
    // Where the sockets looked up last were, newest first (at most probeWindow): short-lived
    // connections close soon, and the next socket takes the number one of them freed.
    std::deque<int> lookedUpFds;
  };

  // Reads a process's whole descriptor table; whether `inode` is among its sockets. With
  // `remember`, what was read replaces what the cache held of the process.
  bool scanProcess(pid_t pid, uint64_t inode, bool remember);
  // The remembered answer, then the likely descriptor numbers; never the whole table.
  bool probeProcess(pid_t pid, uint64_t inode);
  void rememberSocket(pid_t pid, ProcessSockets& process, int fd, uint64_t inode);
  void forgetProcess(pid_t pid);
  // The inode of "socket:[inode]" read from /proc/<pid>/fd/<fd>: 0 for a descriptor that is no
  // socket, absent for one that is not open.
  std::optional<uint64_t> socketInode(pid_t pid, int fd) const;
  std::vector<pid_t> allPIDs() const;
  void noteFound(pid_t pid);
  std::optional<ClientApp> describe(const std::filesystem::path& procDir,
                                    const std::optional<std::string>& exe);
  // The desktop entry of the nearest ancestor that has one, through private helpers only.
  std::optional<DesktopEntries::Entry> parentApplication(const std::filesystem::path& procDir);

  Options options_;

  mutable std::mutex recentLock_;
  std::deque<pid_t> recent_;

  // The remembered descriptor tables of recently found processes, and which process holds each
  // remembered socket.
  std::mutex socketsLock_;
  struct Holder {
    pid_t pid = 0;
    int fd = -1;
  };
  std::unordered_map<pid_t, ProcessSockets> processes_;
  std::unordered_map<uint64_t, Holder> holderOfInode_;

  std::mutex appLock_;
  std::map<pid_t, CachedApp> apps_;
  std::unique_ptr<DesktopEntries> desktop_;
};

}  // namespace wirelark
