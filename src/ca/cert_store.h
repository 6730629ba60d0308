#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wirelark {

// The root certificate file, "wirelark-ca.pem", beside the key.
class CertStore {
 public:
  static constexpr std::string_view fileName = "wirelark-ca.pem";
  static std::optional<std::filesystem::path> url();
  static void clear();
};

}  // namespace wirelark
