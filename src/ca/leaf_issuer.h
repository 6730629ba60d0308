#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ca/openssl_handles.h"
#include "ca/root_ca.h"

namespace wirelark {

// Issues the per-host server certificates the proxy presents when it decrypts TLS. One RSA-2048
// key is made per issuer and shared by all its leaves; each leaf costs one signature. Immutable
// after construction, so issue() may run on several threads at once.
class LeafIssuer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  class Leaf {
   public:
    X509* certificate() const { return certificate_.get(); }
    X509* caCertificate() const { return caCertificate_.get(); }
    EVP_PKEY* privateKey() const { return key_.get(); }
    Bytes certificateDER() const;
    Bytes caCertificateDER() const;
    std::string certificatePEM() const;
    // PKCS #1 "RSA PRIVATE KEY", every line ended by a line feed.
    std::string privateKeyPEM() const;

   private:
    friend class LeafIssuer;
    Leaf(SharedX509 certificate, SharedX509 caCertificate, SharedKey key)
        : certificate_(std::move(certificate)),
          caCertificate_(std::move(caCertificate)),
          key_(std::move(key)) {}
    SharedX509 certificate_;
    SharedX509 caCertificate_;
    SharedKey key_;
  };

  // Generates the issuer's key; throws CryptoError when that fails.
  explicit LeafIssuer(const RootCA& ca);
  LeafIssuer(const LeafIssuer&) = delete;
  LeafIssuer& operator=(const LeafIssuer&) = delete;

  // A fresh certificate for `host` exactly as given (case, no trimming), valid from one day before
  // now until `days` days after now. An IP literal ("127.0.0.1", "::1", "[::1]") is named by an
  // iPAddress entry, anything else by a dNSName. Throws CryptoError for a host that is not ASCII,
  // a validity that cannot be encoded, or a failed signature.
  Leaf issue(std::string_view host, int days) const;

 private:
  RootCA ca_;
  SharedKey key_;
};

}  // namespace wirelark
