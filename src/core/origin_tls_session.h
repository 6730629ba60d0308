#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_tls.h"

namespace wirelark {

// The origin-facing end of an intercepted connection: a TLS client session over memory buffers
// that verifies the origin's chain against the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured, as everywhere in OpenSSL) and checks the host name, or the address
// for an IP literal. A certificate that does not verify fails the handshake, and the failure
// reason says why ("certificate has expired", "hostname mismatch", ...).
//
// The origin has proven who it is once its chain and name have verified and it has signed this
// handshake with the certificate's key (TLS 1.2's signed key exchange, TLS 1.3's
// CertificateVerify). With TLS 1.2 that is a round trip before the handshake completes (the
// origin's Finished): `onProven` is called then. With TLS 1.3 the proof and the end of the
// handshake come in one flight, and onHandshakeDone says both.
class OriginTLSSession final : public MemoryTLS {
 public:
  // The verifying client configuration, shared by every origin session of an engine. Loading the
  // trust store is slow, so it is made once.
  class Context {
   public:
    // Throws std::runtime_error when OpenSSL cannot make it.
    Context();
    SSL_CTX* handle() const { return context_.get(); }

   private:
    std::shared_ptr<SSL_CTX> context_;
  };

  // `host` is the name checked against the certificate and sent as SNI (an IP literal is checked
  // against the certificate's addresses and sends no SNI); `protocols` the ALPN offer, in order.
  OriginTLSSession(const Context& context, const std::string& host,
                   const std::vector<std::string>& protocols, Callbacks callbacks,
                   std::function<void()> onProven = {});

  // Produces the ClientHello; take it with takeOutbound().
  bool start() { return advance(); }

  // The origin has proven who it is (see above).
  bool proven() const { return proven_ || handshakeDone(); }

 protected:
  std::string failureReason(int sslError) override;
  void handshakeProgressed() override;

 private:
  static void observe(const SSL* ssl, int where, int value) noexcept;

  std::function<void()> onProven_;
  // The origin's signed key exchange (TLS 1.2) has been read and checked.
  bool signedKeyExchange_ = false;
  bool proven_ = false;
};

}  // namespace wirelark
