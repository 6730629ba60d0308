#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace wirelark {

// What one run of a system tool produced.
struct CommandResult {
  // The tool's exit status; -1 when it could not be started; 128 + n when signal n ended it.
  int32_t status = -1;
  std::string standardOutput;
  // The tool's standard error, or why it could not be started.
  std::string standardError;

  bool succeeded() const { return status == 0; }
  bool operator==(const CommandResult&) const = default;
};

// The one seam through which every system tool runs, so a scripted runner can stand in for the
// tools. Synchronous: returns once the tool has exited and both of its outputs have been read.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `path` is absolute; `arguments` are passed to the tool unchanged (argv[1...]).
  virtual CommandResult run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

// Starts the tool as a child process: posix_spawn of the argument vector (never a shell), with the
// environment, working directory and standard input inherited, and a clean signal state.
class ProcessRunner final : public CommandRunner {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{30000};
  // Reported for a tool that ran past its time-out and was killed, as a shell reports SIGKILL.
  static constexpr int32_t timedOutStatus = 128 + 9;

  explicit ProcessRunner(std::chrono::milliseconds timeout = defaultTimeout) : timeout_(timeout) {}

  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace wirelark
