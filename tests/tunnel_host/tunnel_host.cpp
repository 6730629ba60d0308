// A packet-tunnel host for tests (not shipped): opens a TUN device, hands every packet it reads to
// the tunnel engine, writes back every packet the engine emits, and serves a control socket.
//
//   wirelark_tunnel_host --tun NAME --control SOCKET --root DIR [--root-pem FILE]
//                        [--udp-idle-ms N] [--sweep-ms N]
//
// Control: one command per line on a Unix stream socket, answered with one line of TunnelStatus
// JSON. A line is a TunnelMessage in its JSON form, or one of the host's own words "start" and
// "stop", which map onto the engine's start() and stop().
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/tunnel_engine.h"
#include "shared/base/shared_storage.h"
#include "shared/base/unique_fd.h"
#include "shared/documents/tunnel_message.h"

using namespace wirelark;

namespace {

// Runs a tunnel engine on a TUN device under test control. main parses flags, opens the device and
// a Unix control socket, and builds the engine with a writer that puts each emitted packet back on
// the TUN descriptor. Three threads then share the engine: the main thread reads packets and feeds
// them to handleOutbound, serveControl answers control lines, and an optional thread writes the
// root PEM once interception is ready. SIGTERM or SIGINT sets this flag, which ends all three
// loops. The 200 ms poll time-outs bound how long the loops take to notice it.
std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

struct Arguments {
  std::string tun;
  std::string control;
  std::string root;
  std::string rootPem;
  std::optional<long> udpIdleMs;
  std::optional<long> sweepMs;
};

// Flags are read as key-value pairs. Unknown keys are skipped, a trailing key without a value is
// ignored, and a repeated key keeps its last value. std::stol throws on a non-numeric value, and
// nothing catches it, so the process ends.
Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--tun") a.tun = value;
    if (key == "--control") a.control = value;
    if (key == "--root") a.root = value;
    if (key == "--root-pem") a.rootPem = value;
    if (key == "--udp-idle-ms") a.udpIdleMs = std::stol(value);
    if (key == "--sweep-ms") a.sweepMs = std::stol(value);
  }
  return a;
}

UniqueFd openTun(const std::string& name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  ifreq request{};
  // IFF_NO_PI makes each read and write carry the bare IP packet, without the packet-information
  // header in front.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies at most IFNAMSIZ-1 bytes, so the zeroed request keeps the name terminated and longer
  // names are cut short.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // On failure the handle is emptied, so main's check fails and it reports errno from this ioctl.
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) fd.reset();
  return fd;
}

// Every accepted line is answered with the engine's status after the command runs. Only a line
// that fails to decode, or a command that throws, gets the error object instead.
std::string answer(TunnelEngine& engine, const std::string& line) {
  if (line == "start") {
    engine.start();
  } else if (line == "stop") {
    engine.stop();
  } else {
    try {
      const TunnelMessage message = TunnelMessage::decode(line);
      std::visit(
          [&](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, TunnelMessage::ReloadConfig>) {
              engine.reloadRules();
            } else if constexpr (std::is_same_v<T, TunnelMessage::SetCaptureEnabled>) {
              engine.setCaptureEnabled(command.enabled);
            } else if constexpr (std::is_same_v<T, TunnelMessage::ClearCapture>) {
              engine.clearCapture();
            } else if constexpr (std::is_same_v<T, TunnelMessage::DropBreakpoint>) {
              engine.dropBreakpoint(command.id);
            } else if constexpr (std::is_same_v<T, TunnelMessage::ResumeBreakpoint>) {
              // Absent headers stay nullopt rather than becoming an empty vector, so the engine
              // can tell the two cases apart.
              std::optional<std::vector<std::pair<std::string, std::string>>> headers;
              if (command.headers) {
                headers.emplace();
                for (const auto& header : *command.headers) {
                  headers->emplace_back(header.name, header.value);
                }
              }
              std::optional<int> status;
              if (command.statusCode) status = static_cast<int>(*command.statusCode);
              engine.resumeBreakpoint(command.id, std::move(headers), command.bodyBase64,
                                      command.method, command.path, status);
            }
            // getStatus answers below; flushBuffers has nothing to flush here.
          },
          message.command);
    } catch (const std::exception& error) {
      return std::string("{\"error\":\"bad command\"}");
    }
  }
  return engine.status().encoded();
}

void serveControl(TunnelEngine& engine, int listener) {
  while (!stopping) {
    pollfd fd{listener, POLLIN, 0};
    // A time-out or a poll error both loop back, so stopping is re-checked every 200 ms.
    if (::poll(&fd, 1, 200) <= 0) continue;
    // Clients are served one at a time; the next accept waits until this client's reads end.
    UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::string pending;
    char buffer[4096];
    while (!stopping) {
      const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      // A read may hold several lines or part of one. Complete lines are answered in order and the
      // rest is kept for the next read; for example, "start\nsto" answers start and keeps "sto".
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string reply = answer(engine, pending.substr(0, end)) + "\n";
        pending.erase(0, end + 1);
        // A failed write stops answering the lines still buffered, but the read loop goes on.
        if (::write(client.get(), reply.data(), reply.size()) < 0) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  if (arguments.tun.empty() || arguments.control.empty() || arguments.root.empty()) {
    std::cerr
        << "usage: wirelark_tunnel_host --tun NAME --control SOCKET --root DIR [--root-pem FILE]\n";
    return 2;
  }
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  ::signal(SIGPIPE, SIG_IGN);
  SharedStorage::setRoot(std::filesystem::path(arguments.root));

  UniqueFd tun = openTun(arguments.tun);
  if (!tun) {
    std::cerr << "cannot open the TUN device " << arguments.tun << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, arguments.control.c_str(), sizeof address.sun_path - 1);
  ::unlink(arguments.control.c_str());
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    std::cerr << "cannot listen on " << arguments.control << "\n";
    return 1;
  }

  // Tests shrink the UDP idle time-out and the sweep so they need not wait half a minute.
  TunnelEngine::Options options;
  if (arguments.udpIdleMs)
    options.udp.idleTimeout = std::chrono::milliseconds(*arguments.udpIdleMs);
  if (arguments.sweepMs) options.sweepInterval = std::chrono::milliseconds(*arguments.sweepMs);
  const int tunFd = tun.get();
  TunnelEngine engine(
      [tunFd](std::string packet) {
        // One write per packet; TUN writes are whole packets, safe from any thread.
        (void)::write(tunFd, packet.data(), packet.size());
      },
      options);
  engine.start();

  std::thread control([&] { serveControl(engine, listener.get()); });
  std::thread rootWriter([&] {
    if (arguments.rootPem.empty()) return;
    // Gives up after 60 seconds without writing anything.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
      // The root must exist and interception must be ready before the PEM is written.
      if (auto ca = engine.router().rootCA(); ca && engine.router().isInterceptionReady()) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // rename. The rename means a reader of the path never sees a partial PEM.
        std::ofstream(arguments.rootPem + ".tmp") << ca->certificatePEM();
        std::filesystem::rename(arguments.rootPem + ".tmp", arguments.rootPem);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // endl flushes, so a harness waiting on stdout sees this line as soon as the engine and the
  // control socket are up.
  std::cout << "ready" << std::endl;

  // 65536 bytes holds the largest IP packet, so a single read never cuts a packet short.
  std::string buffer(65536, '\0');
  while (!stopping) {
    pollfd fd{tunFd, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    const ssize_t n = ::read(tunFd, buffer.data(), buffer.size());
    if (n <= 0) continue;
    // substr passes only the n bytes read, not the whole buffer.
    engine.handleOutbound(buffer.substr(0, static_cast<std::size_t>(n)));
  }
  // The threads are joined first so that none of them still uses the engine when it stops.
  control.join();
  rootWriter.join();
  engine.stop();
  ::unlink(arguments.control.c_str());
  return 0;
}
