#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_origin.h"

namespace wirelark::testing {

// origin.py with JSON answers (gzip-encoded under /gzip), and a record of every request's path
// and headers.
class HeaderOrigin {
 public:
  struct Request {
    std::string path;
    QJsonObject headers;
  };

  HeaderOrigin() : origin_({"--mode", "headers"}) {}

  uint16_t port() const { return origin_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  const std::vector<Request>& requests() {
    for (const auto& line : origin_.newLines()) {
      if (!line.starts_with("REQUEST ")) continue;
      auto space = line.find(' ', 8);
      Request request{line.substr(8, space - 8), {}};
      if (space != std::string::npos) {
        request.headers =
            QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(space + 1))).object();
      }
      requests_.push_back(std::move(request));
    }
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
  OriginProcess origin_;
  std::vector<Request> requests_;
};

}  // namespace wirelark::testing
