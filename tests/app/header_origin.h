#pragma once

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <cstdint>
#include <string>
#include <vector>

namespace wirelark::testing {

// header_origin.py in a child process: JSON answers (gzip-encoded under /gzip), and a record of
// every request's path and headers.
class HeaderOrigin {
 public:
  struct Request {
    std::string path;
    QJsonObject headers;
  };

  HeaderOrigin() {
    process_.start("python3", {QString(WIRELARK_SOURCE_DIR) + "/tests/app/header_origin.py"});
    process_.waitForStarted();
    bool started = QTest::qWaitFor(
        [&] {
          read();
          return port_ != 0;
        },
        30000);
    if (!started) qWarning("the header origin did not start");
  }
  ~HeaderOrigin() {
    process_.kill();
    process_.waitForFinished();
  }
  HeaderOrigin(const HeaderOrigin&) = delete;
  HeaderOrigin& operator=(const HeaderOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::vector<Request>& requests() {
    process_.waitForReadyRead(50);
    read();
    return requests_;
  }
  // The value of a header of the last request to `path` (names compared ignoring case).
  std::optional<std::string> header(const std::string& path, const QString& name) {
    const auto& all = requests();
    for (auto request = all.rbegin(); request != all.rend(); ++request) {
      if (request->path != path) continue;
      for (auto it = request->headers.begin(); it != request->headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
          return it.value().toString().toStdString();
        }
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  void read() {
    QCoreApplication::processEvents();
    pending_ += process_.readAllStandardOutput().toStdString();
    size_t line;
    while ((line = pending_.find('\n')) != std::string::npos) {
      std::string text = pending_.substr(0, line);
      pending_.erase(0, line + 1);
      if (text.starts_with("PORT ")) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(5)));
      } else if (text.starts_with("REQUEST ")) {
        auto space = text.find(' ', 8);
        Request request{text.substr(8, space - 8), {}};
        if (space != std::string::npos) {
          request.headers =
              QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(space + 1))).object();
        }
        requests_.push_back(std::move(request));
      }
    }
  }

  QProcess process_;
  uint16_t port_ = 0;
  std::string pending_;
  std::vector<Request> requests_;
};

}  // namespace wirelark::testing
