#pragma once

#include <string>
#include <string_view>

#include "ca/root_ca.h"

namespace wirelark {

// The three answers of the certificate portal: the root as a phone configuration profile, the root
// as PEM, and an instructions page for every other path.
class CertPortal {
 public:
  static constexpr std::string_view mobileConfigPath = "/wirelark-ca.mobileconfig";
  static constexpr std::string_view pemPath = "/wirelark-ca.pem";

  struct Response {
    std::string body;
    std::string contentType;
  };

  // `path` is the request target exactly as sent; it is compared exactly (no decoding, no query
  // removal). Never fails.
  static Response response(std::string_view path, const RootCA& ca);

 private:
  static const std::string& instructionsHTML();
};

}  // namespace wirelark
