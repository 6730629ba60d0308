#pragma once

#include <QProcess>
#include <QStringList>
#include <cstdint>
#include <string>

#include "app_test_main.h"

namespace wirelark::testing {

// echo_origin.py in a child process: tells the client what reached it; counts requests.
class EchoOrigin {
 public:
  EchoOrigin() {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("python3", {QString(WIRELARK_SOURCE_DIR) + "/tests/app/echo_origin.py"});
    process_.waitForStarted();
    waitFor([&] {
      read();
      return port_ != 0;
    });
  }
  ~EchoOrigin() {
    process_.kill();
    process_.waitForFinished();
  }
  EchoOrigin(const EchoOrigin&) = delete;
  EchoOrigin& operator=(const EchoOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // "GET /path" lines the origin has reported so far.
  QStringList requests() {
    process_.waitForReadyRead(50);
    read();
    return requests_;
  }

 private:
  void read() {
    pending_ += process_.readAllStandardOutput().toStdString();
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with("PORT ")) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
      if (line.starts_with("REQUEST ")) requests_ << QString::fromStdString(line.substr(8));
    }
  }

  QProcess process_;
  uint16_t port_ = 0;
  QStringList requests_;
  std::string pending_;
};

}  // namespace wirelark::testing
