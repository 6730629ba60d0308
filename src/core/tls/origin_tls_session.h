#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tls/memory_tls.h"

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
  // The sessions of origins spoken to, so a later connection to one resumes instead of repeating
  // the full handshake (the origin's signature, our verification and, with TLS 1.2, a round
  // trip). A session is only offered again under the key it was made with: the same name, which
  // is what was verified, at the same address and port with the same protocol offer. Shared by
  // every loop.
  class Sessions {
   public:
    // Origins a client makes us visit cannot grow the table past this (it is emptied first).
    static constexpr std::size_t limit = 128;

    std::shared_ptr<SSL_SESSION> find(const std::string& key);
    void remember(const std::string& key, std::shared_ptr<SSL_SESSION> session);
    std::size_t size() const;

   private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<SSL_SESSION>> sessions_;
  };

  // The verifying client configuration, shared by every origin session of an engine. Loading the
  // trust store is slow, so it is made once.
  class Context {
   public:
    // Throws std::runtime_error when OpenSSL cannot make it.
    Context();
    SSL_CTX* handle() const { return context_.get(); }
    const std::shared_ptr<Sessions>& sessions() const { return sessions_; }

   private:
    std::shared_ptr<SSL_CTX> context_;
    std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  };

  // `host` is the name checked against the certificate and sent as SNI (an IP literal is checked
  // against the certificate's addresses and sends no SNI); `protocols` the ALPN offer, in order.
  // With a `sessionKey` (the origin's name, address, port and offer), a session remembered under
  // it is resumed, and each session the origin gives is remembered under it (TLS 1.2 at the end
  // of the handshake, TLS 1.3 with each ticket after it).
  // Without `verifies` (a host the user allowed to present any certificate) neither the chain
  // nor the name is checked; such a session must be remembered under a key of its own.
  OriginTLSSession(const Context& context, const std::string& host,
                   const std::vector<std::string>& protocols, Callbacks callbacks,
                   std::function<void()> onProven = {}, std::string sessionKey = {},
                   bool verifies = true);

  // The origin took up a remembered session.
  bool resumed() const { return SSL_session_reused(handle()) == 1; }

  // Produces the ClientHello; take it with takeOutbound().
  bool start() { return advance(); }

  // The origin has proven who it is (see above).
  bool proven() const { return proven_ || handshakeDone(); }

 protected:
  std::string failureReason(int sslError) override;
  void handshakeProgressed() override;

 private:
  static void observe(const SSL* ssl, int where, int value) noexcept;
  static int remember(SSL* ssl, SSL_SESSION* session) noexcept;

  std::function<void()> onProven_;
  std::shared_ptr<Sessions> sessions_;
  std::string sessionKey_;
  // The origin's signed key exchange (TLS 1.2) has been read and checked.
  bool signedKeyExchange_ = false;
  bool proven_ = false;
  bool verifies_ = true;
};

}  // namespace wirelark
