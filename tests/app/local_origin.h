#pragma once

#include <QProcess>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wirelark::testing {

// A test CA and a leaf for 127.0.0.1 signed by it, made with the openssl tool.
struct TestCertificates {
  std::filesystem::path caCertificate;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TestCertificates makeTestCertificates(const std::filesystem::path& folder);

// origin.py in a child process, in one of its modes (`arguments`, see the script), speaking HTTPS
// with `tls`. The constructor waits for the port it prints; what it prints after that comes as
// lines.
class OriginProcess {
 public:
  explicit OriginProcess(const QStringList& arguments,
                         const std::optional<TestCertificates>& tls = std::nullopt);
  ~OriginProcess();
  OriginProcess(const OriginProcess&) = delete;
  OriginProcess& operator=(const OriginProcess&) = delete;

  // 0 when the origin never said.
  uint16_t port() const { return port_; }
  // The whole lines printed since the last call (after a short wait for more).
  std::vector<std::string> newLines();

 private:
  QProcess process_;
  uint16_t port_ = 0;
  std::string pending_;
};

// origin.py answering every GET with one fixed answer, on 127.0.0.1.
class LocalOrigin {
 public:
  struct Options {
    std::string body{};
    int status = 200;
    std::optional<TestCertificates> tls = std::nullopt;
  };

  LocalOrigin(const std::filesystem::path& folder, const Options& options);
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;

  uint16_t port() const { return origin_.port(); }
  std::string url(const std::string& path) const;
  // Requests the origin has reported so far.
  int requests();
  // The bodies of the POST, PUT and PATCH requests so far, as "<method> <bytes>".
  std::vector<std::string> bodies();

 private:
  OriginProcess origin_;
  bool tls_ = false;
  int requests_ = 0;
  std::vector<std::string> bodies_;
};

// Runs a tool and answers its exit status (stdout and stderr go to `output` when given).
int runTool(const std::string& program, const QStringList& arguments, std::string* output = nullptr,
            int timeoutMs = 60000);

// Checks a HAR file with the HAR 1.2 validator: 0 when it is valid, 77 when the validator is not
// installed, else another status with the validator's complaint in `output`.
int validateHar(const std::filesystem::path& file, std::string* output);

}  // namespace wirelark::testing
