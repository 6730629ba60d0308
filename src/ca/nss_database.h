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

  // One stored certificate: the nickname and trust flags certutil lists it under, and its bytes.
  // certutil acts on a nickname's own certificate (-M, -D), so the nickname is what addresses it.
  struct Certificate {
    std::string nickname;
    std::string trust;
    Bytes der;
    bool operator==(const Certificate&) const = default;
  };

  // The listing lines; empty when there is no database or it cannot be listed.
  std::vector<Entry> entries();
  // Every certificate in the database, each with its own nickname and trust; empty when there is
  // no database. Absent when the database cannot be read completely: nothing may be decided then.
  //
  // certutil exports every certificate of a nickname's subject, newest first, not the nickname's
  // own; so certificates that share a subject are told apart in a scratch copy of the database,
  // where deleting one nickname at a time shows which certificate each held.
  std::optional<std::vector<Certificate>> certificates();
  // Every certificate certutil exports for the nickname: all of its subject, sorted, no repeats.
  std::optional<std::vector<Bytes>> subjectCertificates(const std::string& nickname);
  // The stored certificate with exactly these bytes, when there is one.
  static std::optional<Certificate> find(const std::vector<Certificate>& stored, const Bytes& der);
  // The certificates trusted as authorities for TLS servers ("C" in the SSL flags).
  std::vector<Bytes> trustedServerAuthorities();
  static std::vector<Bytes> trustedServerAuthorities(std::vector<Certificate> stored);

  CommandResult add(const Bytes& der, const std::string& nickname, std::string_view trust);
  // Act on the nickname's own certificate. With several certificates listed under one nickname
  // certutil picks one of them: use removeCertificates for exact removal.
  CommandResult setTrust(const std::string& nickname, std::string_view trust);
  CommandResult remove(const std::string& nickname);
  // Deletes exactly the certificates with these bytes. Others listed under the same nickname go
  // with them and are added back under it with their trust. Does not check the outcome: callers
  // read the certificates again.
  CommandResult removeCertificates(const std::vector<Bytes>& ders);

 private:
  std::optional<std::vector<Entry>> listing();
  CommandResult certutil(std::vector<std::string> arguments);
  std::string databaseArgument() const { return "sql:" + directory_.string(); }

  CommandRunner& runner_;
  std::filesystem::path directory_;
};

}  // namespace wirelark
