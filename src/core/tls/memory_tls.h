#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tls/tls_handles.h"

namespace wirelark {

// One OpenSSL session driven without a socket: ciphertext from the peer is fed in, plaintext comes
// out through a callback, plaintext written in comes out as ciphertext to take and send. Both the
// client-facing server session (TLSBridge) and the origin-facing client session (OriginTLSSession)
// are one of these. Confined to its owner's loop thread.
//
// Callbacks run synchronously inside feed() and writePlaintext(). The owner may destroy the
// session from inside a callback; the session notices and returns at once without touching
// itself again.
class MemoryTLS {
 public:
  struct Callbacks {
    // Decrypted bytes from the peer, in order.
    std::function<void(std::string_view plaintext)> onPlaintext;
    // The handshake completed; the negotiated ALPN protocol, when there is one.
    std::function<void(const std::optional<std::string>& protocol)> onHandshakeDone;
    // The session failed (bad record, alert, handshake failure, rejected certificate). Once.
    // `beforeHandshake` is true when the handshake had not completed.
    std::function<void(bool beforeHandshake, const std::string& reason)> onFailure;
    // The peer ended its side cleanly (close_notify).
    std::function<void()> onPeerClosed;
  };

  virtual ~MemoryTLS();
  MemoryTLS(const MemoryTLS&) = delete;
  MemoryTLS& operator=(const MemoryTLS&) = delete;

  // Feeds ciphertext from the peer; false once the session has failed.
  bool feed(std::string_view ciphertext);
  // Encrypts plaintext for the peer (held until the handshake completes); false once failed.
  bool writePlaintext(std::string_view plaintext);
  // The ciphertext waiting for the peer; the session's buffer becomes empty.
  std::string takeOutbound();
  std::size_t outboundSize() const;
  // Queues close_notify.
  void shutdown();

  bool handshakeDone() const { return handshakeDone_; }
  bool failed() const { return failed_; }
  // The session failed on an alert the peer sent that refuses our certificate (bad, unsupported,
  // revoked, expired or unknown certificate, unknown CA): a verdict on the certificate, unlike
  // any other failure, which says nothing about it.
  bool peerRefusedCertificate() const { return peerRefusedCertificate_; }
  const std::optional<std::string>& negotiatedProtocol() const { return protocol_; }
  SSL* handle() const { return ssl_.get(); }

 protected:
  MemoryTLS(SSLPtr ssl, Callbacks callbacks);
  // Drives the handshake and reads what can be read; false once failed or destroyed.
  bool advance();
  // The reason OpenSSL gives for the last failure of this thread, drained from its queue.
  virtual std::string failureReason(int sslError);
  // The handshake took a step and waits for the peer. The owner may destroy the session here.
  virtual void handshakeProgressed() {}

 private:
  bool fail(int sslError);
  bool flushPlaintext();

  SSLPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  Callbacks callbacks_;
  std::string heldPlaintext_;
  std::optional<std::string> protocol_;
  bool handshakeDone_ = false;
  bool failed_ = false;
  bool peerRefusedCertificate_ = false;
  bool peerClosed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wirelark
