#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace wirelark::testing {

struct ToolOutput {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a tool (looked up in PATH) to its end, with a bound on its run time.
ToolOutput runTool(const std::vector<std::string>& argv, const std::string& input = {},
                   std::chrono::seconds limit = std::chrono::seconds(30));

// A background tool whose output goes to a file; killed and reaped when the object dies.
class BackgroundTool {
 public:
  BackgroundTool(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
  // Ends the tool with SIGTERM, so it can clean up as it would on a desktop.
  ~BackgroundTool() { signalAndWait(SIGTERM); }
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  // False once the tool has ended (it is then reaped, and status() tells how it ended).
  bool running();
  // Sends the signal and waits for the tool to end; the wait status as waitpid reports it.
  int signalAndWait(int signalNumber);
  // Sends the signal to a tool still running, without waiting.
  void signal(int signalNumber);
  // The wait status of a tool that has ended and was reaped, else -1.
  int status() const;

 private:
  std::optional<ChildProcess> process_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();
// Waits (bounded) until something accepts connections on 127.0.0.1:port.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace wirelark::testing
