#include "core/attribution/client_process_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/attribution/desktop_entries.h"
#include "shared/base/app_constants.h"
#include "shared/base/c_handle.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

using Clock = std::chrono::steady_clock;
using DirHandle = CHandle<DIR, ::closedir>;

std::optional<std::string> readLink(const std::filesystem::path& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit = 65536) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// One TCP socket table of /proc/net: "sl local rem st tx:rx tr:when retr uid timeout inode ...",
// addresses as hexadecimal "ADDR:PORT".
std::optional<ClientProcessResolver::SocketInfo> searchProcTable(const std::string& table,
                                                                 uint16_t localPort,
                                                                 uint16_t foreignPort) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    auto port = [](const std::string& address) -> std::optional<uint16_t> {
      auto colon = address.rfind(':');
      uint16_t value = 0;
      if (colon == std::string::npos ||
          !parseNumber(std::string_view(address).substr(colon + 1), value, 16)) {
        return std::nullopt;
      }
      return value;
    };
    if (port(local) != localPort || port(remote) != foreignPort) continue;
    ClientProcessResolver::SocketInfo info;
    if (!parseNumber(inode, info.inode) || !parseNumber(uid, info.uid)) continue;
    if (info.inode == 0) continue;  // a socket in TIME_WAIT belongs to nobody
    return info;
  }
  return std::nullopt;
}

// Sends one sock_diag request and collects the TCP sockets of the answer whose ports match.
// Absent when netlink is unavailable or refuses the request; empty when no socket matched.
std::optional<std::vector<ClientProcessResolver::SocketInfo>> askSockDiag(const void* request,
                                                                          size_t length,
                                                                          uint16_t localPort,
                                                                          uint16_t foreignPort) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::nullopt;
  }
  bool dump = (static_cast<const nlmsghdr*>(request)->nlmsg_flags & NLM_F_DUMP) != 0;
  std::vector<ClientProcessResolver::SocketInfo> found;
  alignas(nlmsghdr) char buffer[16384];
  while (true) {
    ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    auto remaining = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return found;
      if (header->nlmsg_type == NLMSG_ERROR) {
        // An exact lookup that finds nothing answers ENOENT: a plain "no such socket".
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (!dump && error->error == -ENOENT) return found;
        return std::nullopt;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The kernel chose by these ports already; checking again keeps an odd kernel honest.
      if (ntohs(socket->id.idiag_sport) != localPort ||
          ntohs(socket->id.idiag_dport) != foreignPort || socket->idiag_inode == 0) {
        continue;
      }
      found.push_back({socket->idiag_inode, socket->idiag_uid});
    }
    if (!dump) return found;
  }
}

// The one socket with this exact address pair: a hash lookup in the kernel. Clients of a loopback
// listener connect from the loopback address to the loopback address, so this is the usual way.
std::optional<std::vector<ClientProcessResolver::SocketInfo>> lookupLoopback(int family,
                                                                             uint16_t localPort,
                                                                             uint16_t foreignPort) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  auto& id = message.request.id;
  id.idiag_sport = htons(localPort);
  id.idiag_dport = htons(foreignPort);
  if (family == AF_INET) {
    id.idiag_src[0] = id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  } else {
    id.idiag_src[3] = id.idiag_dst[3] = htonl(1);  // ::1
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return askSockDiag(&message, sizeof message, localPort, foreignPort);
}

// Every TCP socket of one family whose ports match, whatever its addresses: the kernel walks its
// whole table with the filter, so this costs more and is the fallback.
std::optional<std::vector<ClientProcessResolver::SocketInfo>> searchByPorts(int family,
                                                                            uint16_t localPort,
                                                                            uint16_t foreignPort) {
  // Bytecode: "source port == localPort and destination port == foreignPort". A test that fails
  // jumps past the end (length + 4), which rejects the socket.
  inet_diag_bc_op bytecode[4] = {};
  bytecode[0] = {INET_DIAG_BC_S_EQ, 8, 20};
  bytecode[1].no = localPort;
  bytecode[2] = {INET_DIAG_BC_D_EQ, 8, 12};
  bytecode[3].no = foreignPort;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr attribute;
    inet_diag_bc_op bytecode[4];
  } message{};
  static_assert(sizeof(message.bytecode) == 16);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  message.attribute.nla_len = sizeof(nlattr) + sizeof(bytecode);
  std::memcpy(message.bytecode, bytecode, sizeof bytecode);
  return askSockDiag(&message, sizeof message, localPort, foreignPort);
}

bool isNumeric(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The inode of a descriptor link "socket:[inode]"; 0 for anything else.
uint64_t parseSocketLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
  uint64_t inode = 0;
  if (!parseNumber(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) return 0;
  return inode;
}

}  // namespace

ClientProcessResolver::ClientProcessResolver() : ClientProcessResolver(Options{}) {}

ClientProcessResolver::ClientProcessResolver(Options options)
    : options_(std::move(options)),
      desktop_(std::make_unique<DesktopEntries>(options_.applicationDirectories,
                                                options_.desktopIndexLifetime)) {
  // Read the desktop entries now, on the engine's own thread, rather than on the loop of the first
  // client.
  desktop_->prepare();
}

ClientProcessResolver::~ClientProcessResolver() = default;

std::optional<ClientProcessResolver::SocketInfo> ClientProcessResolver::findSocket(
    uint16_t localPort, uint16_t foreignPort) const {
  if (options_.useSockDiag) {
    bool answered = false;
    for (auto* query : {lookupLoopback, searchByPorts}) {
      for (int family : {AF_INET, AF_INET6}) {
        auto found = query(family, localPort, foreignPort);
        if (!found) continue;
        answered = true;
        if (!found->empty()) return found->front();
      }
    }
    if (answered) return std::nullopt;
  }
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = readSmallFile(options_.procRoot / table, 64 << 20);
    if (!text) continue;
    if (auto found = searchProcTable(*text, localPort, foreignPort)) return found;
  }
  return std::nullopt;
}

std::optional<uint64_t> ClientProcessResolver::socketInode(pid_t pid, int fd) const {
  auto link = options_.procRoot / std::to_string(pid) / "fd" / std::to_string(fd);
  char target[64];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  return parseSocketLink(std::string_view(target, static_cast<size_t>(n)));
}

void ClientProcessResolver::rememberSocket(pid_t pid, ProcessSockets& process, int fd,
                                           uint64_t inode) {
  if (auto old = process.inodeOfFd.find(fd); old != process.inodeOfFd.end()) {
    if (auto holder = holderOfInode_.find(old->second);
        holder != holderOfInode_.end() && holder->second.pid == pid) {
      holderOfInode_.erase(holder);
    }
    process.inodeOfFd.erase(old);
  }
  if (inode == 0 || holderOfInode_.size() >= options_.maxRememberedSockets) return;
  process.inodeOfFd[fd] = inode;
  holderOfInode_[inode] = Holder{pid, fd};
}

void ClientProcessResolver::forgetProcess(pid_t pid) {
  auto found = processes_.find(pid);
  if (found == processes_.end()) return;
  for (const auto& [fd, inode] : found->second.inodeOfFd) {
    if (auto holder = holderOfInode_.find(inode);
        holder != holderOfInode_.end() && holder->second.pid == pid) {
      holderOfInode_.erase(holder);
    }
  }
  processes_.erase(found);
}

bool ClientProcessResolver::probeProcess(pid_t pid, uint64_t inode) {
  std::lock_guard guard(socketsLock_);
  auto found = processes_.find(pid);
  if (found == processes_.end()) return false;
  ProcessSockets& process = found->second;

  // Known already (a socket that was open at the last look): one readlink confirms the
  // descriptor still holds it.
  std::optional<int> foundAt;
  if (auto holder = holderOfInode_.find(inode); holder != holderOfInode_.end() &&
                                                holder->second.pid == pid &&
                                                socketInode(pid, holder->second.fd) == inode) {
    foundAt = holder->second.fd;
  }

  // The kernel gives a new descriptor the lowest free number: one that was free at the last
  // look, one a recently looked-up socket freed, else the next past the highest then (those fill
  // up one after another, so the first one still free ends the search).
  auto look = [&](int fd) {
    auto seen = socketInode(pid, fd);
    if (!seen) return false;
    std::erase(process.freeFds, fd);
    process.highestFd = std::max(process.highestFd, fd);
    rememberSocket(pid, process, fd, *seen);
    if (*seen == inode) foundAt = fd;
    return true;
  };
  if (!foundAt) {
    for (int fd : std::vector<int>(process.freeFds)) look(fd);
  }
  if (!foundAt) {
    for (int fd : std::vector<int>(process.lookedUpFds.begin(), process.lookedUpFds.end())) {
      if (look(fd) && foundAt) break;
    }
  }
  if (!foundAt) {
    for (int step = 0; step < options_.probeWindow; ++step) {
      if (!look(process.highestFd + 1)) break;
    }
  }
  if (!foundAt) return false;
  std::erase(process.lookedUpFds, *foundAt);
  process.lookedUpFds.push_front(*foundAt);
  if (process.lookedUpFds.size() > static_cast<size_t>(options_.probeWindow)) {
    process.lookedUpFds.pop_back();
  }
  return true;
}

bool ClientProcessResolver::scanProcess(pid_t pid, uint64_t inode, bool remember) {
  auto fdDir = options_.procRoot / std::to_string(pid) / "fd";
  DirHandle dir(::opendir(fdDir.c_str()));
  if (!dir) {
    std::lock_guard guard(socketsLock_);
    forgetProcess(pid);
    return false;
  }
  ProcessSockets seen;
  std::vector<std::pair<int, uint64_t>> sockets;
  std::vector<bool> used;
  std::optional<int> foundAt;
  char target[64];
  while (dirent* entry = ::readdir(dir.get())) {
    int fd = 0;
    if (!isNumeric(entry->d_name) || !parseNumber(std::string_view(entry->d_name), fd)) continue;
    seen.highestFd = std::max(seen.highestFd, fd);
    if (static_cast<size_t>(fd) < (size_t{1} << 24)) {
      if (used.size() <= static_cast<size_t>(fd)) used.resize(static_cast<size_t>(fd) + 1);
      used[static_cast<size_t>(fd)] = true;
    }
    ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    uint64_t socket = parseSocketLink(std::string_view(target, static_cast<size_t>(n)));
    if (socket == 0) continue;
    if (socket == inode) foundAt = fd;
    sockets.emplace_back(fd, socket);
  }
  if (!remember && !foundAt) return false;
  for (size_t fd = 0;
       fd < used.size() && seen.freeFds.size() < static_cast<size_t>(options_.probeWindow); ++fd) {
    if (!used[fd]) seen.freeFds.push_back(static_cast<int>(fd));
  }
  std::lock_guard guard(socketsLock_);
  if (auto before = processes_.find(pid); before != processes_.end()) {
    seen.lookedUpFds = std::move(before->second.lookedUpFds);
  }
  if (foundAt) {
    std::erase(seen.lookedUpFds, *foundAt);
    seen.lookedUpFds.push_front(*foundAt);
    if (seen.lookedUpFds.size() > static_cast<size_t>(options_.probeWindow)) {
      seen.lookedUpFds.pop_back();
    }
  }
  forgetProcess(pid);
  ProcessSockets& process = processes_[pid] = std::move(seen);
  for (const auto& [fd, socket] : sockets) rememberSocket(pid, process, fd, socket);
  return foundAt.has_value();
}

std::vector<pid_t> ClientProcessResolver::allPIDs() const {
  std::vector<pid_t> pids;
  DirHandle dir(::opendir(options_.procRoot.c_str()));
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t pid = 0;
    if (!isNumeric(entry->d_name) || !parseNumber(std::string_view(entry->d_name), pid)) continue;
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void ClientProcessResolver::noteFound(pid_t pid) {
  std::lock_guard guard(recentLock_);
  std::erase(recent_, pid);
  recent_.push_front(pid);
  std::vector<pid_t> dropped;
  while (recent_.size() > options_.recentCapacity) {
    dropped.push_back(recent_.back());
    recent_.pop_back();
  }
  // Only recent processes keep their remembered tables.
  std::lock_guard socketsGuard(socketsLock_);
  for (pid_t old : dropped) {
    if (old != pid) forgetProcess(old);
  }
}

std::vector<pid_t> ClientProcessResolver::recentProcesses() const {
  std::lock_guard guard(recentLock_);
  return {recent_.begin(), recent_.end()};
}

std::optional<pid_t> ClientProcessResolver::owner(uint16_t localPort, uint16_t foreignPort) {
  auto socket = findSocket(localPort, foreignPort);
  if (!socket) return std::nullopt;

  // Cheap first: what is remembered of recent processes, and the descriptor numbers a new socket
  // takes; then one fresh read of each recent process's table.
  std::vector<pid_t> tried = recentProcesses();
  for (pid_t pid : tried) {
    if (probeProcess(pid, socket->inode)) return pid;
  }
  for (pid_t pid : tried) {
    if (scanProcess(pid, socket->inode, true)) return pid;
  }

  // The full scan looks first at processes of the socket's owner, where the socket nearly always
  // is, newest first (a client that is not among the recent ones has most likely just started),
  // and stops at the budget either way.
  auto deadline = Clock::now() + options_.scanBudget;
  // Without privileges only our own user's descriptor tables can be read: another user's client
  // could never be found, and looking for it would cost a whole scan per connection.
  bool privileged = ::geteuid() == 0;
  if (!privileged && socket->uid != ::geteuid()) return std::nullopt;
  std::set<pid_t> skip(tried.begin(), tried.end());
  std::vector<pid_t> sameUser, others;
  auto pids = allPIDs();
  std::sort(pids.begin(), pids.end(), std::greater<>());
  for (pid_t pid : pids) {
    if (skip.count(pid)) continue;
    struct stat info {};
    auto dir = options_.procRoot / std::to_string(pid);
    if (::stat(dir.c_str(), &info) != 0) continue;
    (info.st_uid == socket->uid ? sameUser : others).push_back(pid);
  }
  if (!privileged) others.clear();
  for (const auto* group : {&sameUser, &others}) {
    for (pid_t pid : *group) {
      if (Clock::now() > deadline) return std::nullopt;
      if (scanProcess(pid, socket->inode, false)) {
        noteFound(pid);
        return pid;
      }
    }
  }
  return std::nullopt;
}

std::optional<ClientApp> ClientProcessResolver::app(uint16_t clientPort, uint16_t proxyPort) {
  auto pid = owner(clientPort, proxyPort);
  if (!pid) return std::nullopt;
  auto found = app(*pid);
  if (found && *pid == ::getpid()) {
    // The window's own requests (a repeated request) are Wirelark's, whatever its executable or
    // desktop entry is called.
    found->isOwnProcess = true;
    found->name = std::string(AppConstants::displayName);
  }
  return found;
}

std::optional<ClientApp> ClientProcessResolver::app(pid_t pid) {
  auto procDir = options_.procRoot / std::to_string(pid);
  // The start time (field 22 of stat, after the parenthesised command) tells a reused pid apart.
  auto stat = readSmallFile(procDir / "stat");
  if (!stat) return std::nullopt;
  uint64_t startTime = 0;
  if (auto close = stat->rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat->substr(close + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
      if (index == 22) parseNumber(field, startTime);
    }
  }
  auto exe = readLink(procDir / "exe");

  {
    std::lock_guard guard(appLock_);
    auto cached = apps_.find(pid);
    if (cached != apps_.end() && cached->second.startTime == startTime &&
        cached->second.exe == exe) {
      return cached->second.app;
    }
  }

  auto described = describe(procDir, exe);
  if (!described) return std::nullopt;
  std::lock_guard guard(appLock_);
  if (apps_.size() >= options_.appCacheCapacity) apps_.clear();
  apps_[pid] = CachedApp{startTime, exe, *described};
  return described;
}

std::optional<ClientApp> ClientProcessResolver::describe(const std::filesystem::path& procDir,
                                                         const std::optional<std::string>& exe) {
  std::string path;
  if (exe) {
    path = *exe;
    // An executable replaced while it runs (a package upgrade) reads "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  } else {
    // No access to the executable link (another user's process, or it is exiting): the command
    // line's program, else the command name.
    if (auto cmdline = readSmallFile(procDir / "cmdline", 4096); cmdline && !cmdline->empty()) {
      path = cmdline->substr(0, cmdline->find('\0'));
    }
    if (path.empty()) {
      auto comm = readSmallFile(procDir / "comm", 256);
      if (!comm) return std::nullopt;
      path = comm->substr(0, comm->find('\n'));
    }
    if (path.empty()) return std::nullopt;
  }

  auto entry = desktop_->match(path);
  // A helper in an application's private folder that no entry names (a browser's crash handler,
  // a language server an editor started) belongs to the application that started it.
  if (!entry && !DesktopEntries::isCommandFolder(std::filesystem::path(path).parent_path())) {
    entry = parentApplication(procDir);
  }
  if (entry) {
    ClientApp app{entry->name, entry->id, entry->path.string(), false, false};
    ProcessFacts facts;
    facts.entryKeepsOutOfMenus = entry->noDisplay;
    facts.executable = path;
    app.isSystemProcess = isSystemService(facts);
    return app;
  }
  ClientApp app;
  app.name = std::filesystem::path(path).filename().string();
  if (app.name.empty()) app.name = path;
  app.id = path;
  ProcessFacts facts;
  facts.executable = path;
  readSessionFacts(readSmallFile(procDir / "cgroup", 4096), readSmallFile(procDir / "loginuid", 64),
                   facts);
  app.isSystemProcess = isSystemService(facts);
  return app;
}

std::optional<DesktopEntries::Entry> ClientProcessResolver::parentApplication(
    const std::filesystem::path& procDir) {
  std::filesystem::path current = procDir;
  for (std::size_t depth = 0; depth < options_.parentChainDepth; ++depth) {
    auto stat = readSmallFile(current / "stat");
    if (!stat) return std::nullopt;
    // Field 4, after the parenthesised command (which may hold blanks and parentheses).
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent) || parent <= 1) return std::nullopt;
    current = options_.procRoot / std::to_string(parent);
    auto exe = readLink(current / "exe");
    if (!exe) return std::nullopt;
    std::filesystem::path program(*exe);
    // A shell or a session manager in between: what it started is no part of an app.
    if (DesktopEntries::isCommandFolder(program.parent_path())) {
      if (auto entry = desktop_->match(*exe)) return entry;
      return std::nullopt;
    }
    if (auto entry = desktop_->match(*exe)) return entry;
  }
  return std::nullopt;
}

bool ClientProcessResolver::isSystemExecutable(const std::string& path) {
  return isSystemProgramPath(path);
}

}  // namespace wirelark
