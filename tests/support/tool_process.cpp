/*
 * Runs external tools for tests through ChildProcess. runTool feeds input on a separate thread
 * while collecting the combined output, then ends and reaps the tool and reports its status.
 * BackgroundTool keeps one long-running process whose output goes to a file. Two loopback helpers
 * pick a port and poll until a server listens on it.
 */
#include "support/tool_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "shared/base/unique_fd.h"

namespace wirelark::testing {

ToolOutput runTool(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::seconds limit) {
  ChildProcess::Options options;
  options.pipeInput = true;
  std::optional<ChildProcess> tool;
  try {
    tool.emplace(argv, options);
  } catch (const std::runtime_error&) {
    return {-1, "spawn failed"};
  }
  // Fed from its own thread: a tool may write a lot before it reads all of its input.
  std::thread writer([&] {
    tool->writeInput(input);
    tool->closeInput();
  });
  bool ended = tool->readUntil(nullptr, limit);
  writer.join();
  ToolOutput result;
  result.output = tool->output();
  if (!ended) {
    tool->signalAndWait(SIGKILL);
  } else {
    // After output ends, the tool gets up to the same limit to exit; the SIGKILL that follows
    // covers a tool that closed its output but did not exit within that wait.
    tool->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    tool->signalAndWait(SIGKILL);
  }
  result.status = tool->exitCode();
  return result;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv,
                               const std::filesystem::path& outputFile) {
  ChildProcess::Options options;
  options.outputFile = outputFile;
  // A tool that cannot be spawned leaves process_ empty, so running() is false and status() and
  // signalAndWait() return -1.
  try {
    process_.emplace(argv, options);
  } catch (const std::runtime_error&) {
  }
}

bool BackgroundTool::running() { return process_ && process_->running(); }

int BackgroundTool::signalAndWait(int signalNumber) {
  return process_ ? process_->signalAndWait(signalNumber) : -1;
}

void BackgroundTool::signal(int signalNumber) {
  if (process_) process_->signal(signalNumber);
}

int BackgroundTool::status() const { return process_ ? process_->status() : -1; }

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket
// closes on return, so another process may take the port before the caller binds it.
std::uint16_t freeLoopbackPort() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket each try, closed by UniqueFd at the end of the iteration; tries are 50 ms
    // apart, so a limit of 1 s gives about 20.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected =
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace wirelark::testing
