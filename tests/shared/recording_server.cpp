/*
 * Runs a small Python HTTP server as a child process that answers every request with 200 and
 * appends it, field by field in base64, as one JSON line to a file in the given folder; `requests`
 * reads those lines back as RecordedRequest values. The constructor writes the script, starts it,
 * then polls for a "port" file that the script creates by rename, so the port is read only once it
 * is fully written. `runProgram` and `programExists` let tests start the client under test with
 * the same isolated environment and find executables on PATH.
 */
#include "recording_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "shared/base/json.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace wirelark::testing {

namespace {

// Method, target, header values and body are base64 of their latin-1 bytes, so any byte survives
// JSON; header names stay plain text.
constexpr const char* recorderScript = R"PY(
import base64, http.server, json, os, sys, threading

folder = sys.argv[1]

class Recorder(http.server.BaseHTTPRequestHandler):
    def __getattr__(self, name):
        # Any method, however odd, is recorded.
        if name.startswith("do_"):
            return self.record
        raise AttributeError(name)

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": base64.b64encode(self.command.encode("latin-1")).decode(),
            "target": base64.b64encode(self.path.encode("latin-1")).decode(),
            "headers": [[k, base64.b64encode(v.encode("latin-1")).decode()]
                        for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        }
        with open(os.path.join(folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
# The test normally stops the server; this bounds its life if the test dies first.
threading.Timer(120, lambda: os._exit(0)).start()
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
)PY";

// Base64 decoding that skips every character outside the alphabet, "=" padding included; each
// character shifts 6 bits in, and a byte is emitted once 8 are pending, so four characters give 24
// bits and three bytes, while two give 12 bits, one byte and 4 leftover bits that are dropped.
std::string fromBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto index = alphabet.find(c);
    if (index == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<int>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask keeps only the 8 bits just completed; higher bits in `buffer` are never read
      // again.
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Used both for the recorder and for `runProgram`, so the server and the client see the same HOME
// and proxy settings.
ChildProcess::Options programOptions(const std::filesystem::path& folder,
                                     const std::filesystem::path& outputFile) {
  ChildProcess::Options options;
  options.workingDirectory = folder;
  options.outputFile = outputFile;
  // A private HOME and no proxy settings: the program must reach the recorder directly.
  options.dropVariable = [](std::string_view name) {
    std::string lower;
    // Lowercasing first drops both upper- and lower-case proxy variables, e.g. HTTP_PROXY and
    // https_proxy.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.ends_with("_proxy") || name == "HOME" || name == "XDG_CONFIG_HOME" ||
           name == "CURL_HOME";
  };
  // Both spellings of NO_PROXY are set so clients reading either one skip proxies for every host.
  options.environment = {"HOME=" + folder.string(),
                         "XDG_CONFIG_HOME=" + (folder / ".config").string(), "NO_PROXY=*",
                         "no_proxy=*"};
  return options;
}

}  // namespace

RecordingServer::RecordingServer(const std::filesystem::path& folder) : folder_(folder) {
  writeFile(folder_ / "recorder.py", recorderScript);
  try {
    // If the child cannot be launched, `server_` stays empty and `port_` stays 0, so `started()`
    // reports false.
    server_.emplace(std::vector<std::string>{pythonExecutable(), (folder_ / "recorder.py").string(),
                                             folder_.string()},
                    programOptions(folder_, folder_ / "recorder.log"));
  } catch (const std::runtime_error&) {
    return;
  }
  // Generous: Python starting up on a busy machine has taken more than fifteen seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(folder_ / "port")) {
      // The script writes "port.tmp" and renames it, so once "port" exists its contents are
      // complete.
      port_ = std::stoi(readFile(folder_ / "port"));
      return;
    }
    // Stop waiting once the child has exited, e.g. when the script fails before binding.
    if (!server_->running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RecordingServer::~RecordingServer() {
  // Only a server that was actually launched is signalled.
  if (server_) server_->signalAndWait(SIGTERM);
}

// Each line is parsed on its own; a line that fails to parse is skipped rather than ending the
// read.
std::vector<RecordedRequest> RecordingServer::requests() const {
  std::vector<RecordedRequest> out;
  auto path = folder_ / "requests.jsonl";
  if (!std::filesystem::exists(path)) return out;
  auto text = readFile(path);
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack a trailing newline.
    if (end == std::string::npos) end = text.size();
    if (auto entry = json::parse(std::string_view(text).substr(start, end - start))) {
      RecordedRequest request;
      request.method = fromBase64((*entry)["method"].get<std::string>());
      request.target = fromBase64((*entry)["target"].get<std::string>());
      for (const auto& header : (*entry)["headers"]) {
        request.headers.emplace_back(header[0].get<std::string>(),
                                     fromBase64(header[1].get<std::string>()));
      }
      request.body = fromBase64((*entry)["body"].get<std::string>());
      out.push_back(std::move(request));
    }
    start = end + 1;
  }
  return out;
}

// Output goes to "program.out" in `folder` and is read back after the program exits or is killed.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                         std::chrono::seconds timeout) {
  ProgramResult result;
  auto outputFile = folder / "program.out";
  std::optional<ChildProcess> program;
  try {
    program.emplace(argv, programOptions(folder, outputFile));
  } catch (const std::runtime_error&) {
    // On launch failure `exitCode` stays -1 and `timedOut` stays false.
    result.output = "could not start " + argv.front();
    return result;
  }
  if (program->waitFor(timeout)) {
    result.exitCode = program->exitCode();
  } else {
    // On timeout the program is killed and `exitCode` stays -1.
    program->signalAndWait(SIGKILL);
    result.timedOut = true;
  }
  result.output = readFile(outputFile);
  return result;
}

bool programExists(const std::string& name) {
  // A name containing "/" is checked as a path, without searching PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // Empty PATH entries are skipped rather than treated as the current directory.
    if (!dir.empty() && access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) {
      return true;
    }
    // The last entry has no colon after it.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace wirelark::testing
