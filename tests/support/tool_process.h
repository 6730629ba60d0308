#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  bool running();

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();
// Waits (bounded) until something accepts connections on 127.0.0.1:port.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace wirelark::testing
