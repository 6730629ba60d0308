#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command_runner.h"

namespace wirelark {

// The user's NSS certificate database (~/.pki/nssdb, read by Chromium and other NSS clients),
// worked only through certutil with argument vectors. The root is kept there under a nickname of
// its own (common name plus a short hash of its DER), so replacing one root never touches another.
class NSSDatabase {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::string_view certutilPath = "/usr/bin/certutil";
  // Trusted as a certificate authority for TLS servers only: not for mail or code signing.
  static constexpr std::string_view serverAuthorityTrust = "C,,";
  static constexpr std::string_view noTrust = ",,";

  struct Entry {
    std::string nickname;
    std::string trust;  // certutil's "SSL,S/MIME,JAR/XPI" flags, such as "C,,"
    bool operator==(const Entry&) const = default;
  };

  NSSDatabase(CommandRunner& runner, std::filesystem::path directory);

  // $HOME/.pki/nssdb; absent when HOME is not set.
  static std::optional<std::filesystem::path> defaultDirectory();
  // "Wirelark CA 1a2b3c4d": the common name and the first four octets of the DER's SHA-256.
  static std::string nicknameFor(const Bytes& der, std::string_view commonName);
  // The nicknames and trust flags of a "certutil -L" listing, in its order.
  static std::vector<Entry> parseListing(std::string_view listing);

  const std::filesystem::path& directory() const { return directory_; }
  bool exists() const;
  // Creates the folder (0700) and an empty database without a password when there is none.
  CommandResult create();

  // Empty when there is no database or it cannot be listed.
  std::vector<Entry> entries();
  // The certificate stored under `nickname`. certutil exports every certificate of the same
  // subject with it; the one whose hash the nickname carries wins, else the first, which is the
  // nickname's own.
  std::optional<Bytes> certificate(const std::string& nickname);
  // The nickname under which the database holds exactly these bytes.
  std::optional<std::string> nicknameOf(const Bytes& der);
  // The certificates trusted as authorities for TLS servers ("C" in the SSL flags).
  std::vector<Bytes> trustedServerAuthorities();

  CommandResult add(const Bytes& der, const std::string& nickname, std::string_view trust);
  CommandResult setTrust(const std::string& nickname, std::string_view trust);
  CommandResult remove(const std::string& nickname);

 private:
  CommandResult certutil(std::vector<std::string> arguments);
  std::string databaseArgument() const { return "sql:" + directory_.string(); }

  CommandRunner& runner_;
  std::filesystem::path directory_;
};

}  // namespace wirelark
