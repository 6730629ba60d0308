#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ca/openssl_handles.h"

namespace wirelark {

// The proxy's own root certificate authority: a self-signed RSA-2048 certificate and its key,
// stored as two PEM files and read again on every use. Copies share the immutable certificate and
// key, so the engine, the leaf issuer and the window can each hold one.
class RootCA {
 public:
  using Bytes = std::vector<std::uint8_t>;

  class CAError : public std::exception {
   public:
    enum class Kind { unreadable, notFound, mismatch };
    explicit CAError(Kind kind, std::error_code underlying = {})
        : kind_(kind), underlying_(underlying) {}
    Kind kind() const { return kind_; }
    // The read error of `unreadable`.
    std::error_code underlying() const { return underlying_; }
    const char* what() const noexcept override;

   private:
    Kind kind_;
    std::error_code underlying_;
  };

  static constexpr std::string_view commonName = "Wirelark CA";
  static constexpr std::string_view organizationName = "Wirelark";
  static constexpr std::string_view keyAccount = "root-private-key";

  // The stored root, or a new one generated and stored when there is none or its two files do not
  // belong together. Callers in several threads and processes may race here: one lock inside the
  // process and one on the certificates folder make them all end up with the same stored root.
  // A key that cannot be read or parsed throws and replaces nothing.
  static RootCA loadOrCreate();
  static RootCA load();
  // A new root in memory; nothing is written.
  static RootCA generate();
  static RootCA generateUnpersisted() { return generate(); }
  // Key file (0600, atomic) first, then the certificate file.
  void persist() const;
  // Removes both files; never fails.
  static void reset();
  // Whether load() would succeed now; never generates.
  static bool exists();

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* privateKey() const { return key_.get(); }
  Bytes certificateDER() const;
  std::string certificatePEM() const;
  // The certificate file's bytes: the PEM with its last line ended, as PEM files end, so that
  // `cat wirelark-ca.pem other.pem` gives a bundle whose certificates start on lines of their own.
  // What persist() writes and the portal serves.
  std::string certificateFile() const;
  // The configuration profile that installs this root on a phone, drawing fresh UUIDs every call.
  std::string mobileConfig() const;

 private:
  RootCA(SharedX509 certificate, SharedKey key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}
  static RootCA loadOrCreateLocked();

  SharedX509 certificate_;
  SharedKey key_;
};

}  // namespace wirelark
