#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wirelark {

// The folder that holds the root's key and certificate, worked out afresh on every use (the
// self-test swaps the shared root): "certificates" in the shared root, else the user's data
// directory ($XDG_DATA_HOME, else ~/.local/share). It is created 0700 when missing. Absent when
// neither can be had: the key never falls back to a shared temporary directory.
struct CertificatesDirectory {
  static std::optional<std::filesystem::path> current();
};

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

// The root certificate file, "wirelark-ca.pem", beside the key.
class CertStore {
 public:
  static constexpr std::string_view fileName = "wirelark-ca.pem";
  static std::optional<std::filesystem::path> url();
  static void clear();
};

}  // namespace wirelark
