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

// origin.py in a child process: one fixed answer to every GET, on 127.0.0.1.
class LocalOrigin {
 public:
  struct Options {
    std::string body{};
    int status = 200;
    std::optional<TestCertificates> tls = std::nullopt;
  };

  LocalOrigin(const std::filesystem::path& folder, Options options);
  ~LocalOrigin();
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests the origin has reported so far.
  int requests();
  // The bodies of the POST, PUT and PATCH requests so far, as "<method> <bytes>".
  std::vector<std::string> bodies();

 private:
  QProcess process_;
  uint16_t port_ = 0;
  bool tls_ = false;
  int requests_ = 0;
  std::string pending_;
  std::vector<std::string> bodies_;
};

// Runs a tool and answers its exit status (stdout and stderr go to `output` when given).
int runTool(const std::string& program, const QStringList& arguments, std::string* output = nullptr,
            int timeoutMs = 60000);

}  // namespace wirelark::testing
