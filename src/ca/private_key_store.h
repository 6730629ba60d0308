#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wirelark {

// The private key file of an account: "wirelark-<account>.pem", PKCS #1 PEM, owner-only.
class PrivateKeyStore {
 public:
  struct LoadResult {
    enum class Kind { found, unreadable, notFound };
    Kind kind = Kind::notFound;
    std::string bytes;      // found
    std::error_code error;  // unreadable

    static LoadResult found(std::string bytes) { return {Kind::found, std::move(bytes), {}}; }
    static LoadResult unreadable(std::error_code error) { return {Kind::unreadable, {}, error}; }
    static LoadResult notFound() { return {}; }
  };

  // The key file's location (the folder is created); absent when there is no private folder.
  static std::optional<std::filesystem::path> fileURL(std::string_view account);
  // Never throws.
  static LoadResult loadResult(std::string_view account);
  // Removes the key file; a failure, a missing file included, is ignored.
  static void remove(std::string_view account);
};

}  // namespace wirelark
