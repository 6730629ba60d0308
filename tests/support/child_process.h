#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/unique_fd.h"

namespace wirelark::testing {

// A child process of a test: a tool from PATH, or this test binary again in a role it picks up
// from its environment. The child gets this process's environment with the changes the options
// name, standard input from /dev/null or a pipe, and its standard output and error together in a
// file or a pipe the test reads. A child still running when the object dies is killed and reaped,
// so a failed assertion never leaves one behind.
class ChildProcess {
 public:
  struct Options {
    // "NAME=value" entries, replacing a variable of that name.
    std::vector<std::string> environment;
    // Variables of ours the child must not see.
    std::function<bool(std::string_view name)> dropVariable;
    std::optional<std::filesystem::path> workingDirectory;
    // Output into this file (0600, truncated); without one, into a pipe read by readUntil.
    std::optional<std::filesystem::path> outputFile;
    // Standard input from a pipe fed by writeInput; else from /dev/null.
    bool pipeInput = false;
  };

  // argv[0] is looked up in PATH unless it holds a "/". Throws std::runtime_error when the child
  // cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ChildProcess(const std::vector<std::string>& argv, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // This test binary, for a child that runs one of the binary's roles.
  static std::string self();

  pid_t pid() const { return pid_; }

  // Reads output into output() until `done` says so, the output ends or `limit` passes; whether
  // `done` was satisfied. Without `done`, reads to the end of the output.
  bool readUntil(const std::function<bool(const std::string& output)>& done,
                 std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }

  // Feeds standard input (pipeInput); closeInput ends it.
  void writeInput(std::string_view bytes);
  void closeInput() { input_.reset(); }

  // False once the child has ended; it is then reaped and status() tells how.
  bool running();
  // Waits for the child to end, at most `limit`: its wait status, or none when it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  // Sends the signal and waits for the child to end: the wait status as waitpid reports it.
  int signalAndWait(int signalNumber);
  // Sends the signal to a child that has not been reaped, and returns at once.
  void signal(int signalNumber);
  // The wait status of a child that has ended and was reaped, else -1.
  int status() const { return status_; }
  // The exit code of a child that exited, else -1.
  int exitCode() const;

 private:
  pid_t pid_ = -1;
  // Once reaped, the pid may belong to another process: it is never signalled again.
  bool reaped_ = false;
  int status_ = -1;
  UniqueFd output_fd_;
  UniqueFd input_;
  std::string output_;
};

}  // namespace wirelark::testing
