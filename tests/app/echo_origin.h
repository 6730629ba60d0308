#pragma once

#include <QStringList>
#include <cstdint>
#include <string>

#include "local_origin.h"

namespace wirelark::testing {

// origin.py echoing: tells the client what reached it; counts requests.
class EchoOrigin {
 public:
  EchoOrigin() : origin_({"--mode", "echo"}) {}

  uint16_t port() const { return origin_.port(); }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
  }
  // "GET /path" lines the origin has reported so far.
  QStringList requests() {
    for (const auto& line : origin_.newLines()) {
      if (line.starts_with("REQUEST ")) requests_ << QString::fromStdString(line.substr(8));
    }
    return requests_;
  }

 private:
  OriginProcess origin_;
  QStringList requests_;
};

}  // namespace wirelark::testing
