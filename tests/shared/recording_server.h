#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace wirelark::testing {

// What a client really sent, as the recording server saw it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A python3 http.server on 127.0.0.1 (a free port) that answers every request with 200 and
// records it. Started by the constructor, stopped by the destructor.
class RecordingServer {
 public:
  explicit RecordingServer(const std::filesystem::path& folder);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request recorded so far, oldest first.
  std::vector<RecordedRequest> requests() const;

 private:
  std::filesystem::path folder_;
  std::optional<ChildProcess> server_;
  int port_ = 0;
};

struct ProgramResult {
  bool timedOut = false;
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs an argument vector (no shell) in `folder` with a private HOME there and no proxy
// settings, killing it when it outlives `timeout`.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                         std::chrono::seconds timeout);

bool programExists(const std::string& name);

}  // namespace wirelark::testing
