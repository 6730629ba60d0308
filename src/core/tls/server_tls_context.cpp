#include "core/tls/server_tls_context.h"

#include <openssl/err.h>

#include "core/tls/tls_handles.h"

namespace wirelark {

namespace {

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw ServerTLSContext::TLSContextError(what + (code != 0 ? std::string(": ") + text : ""));
}

// Picks the first of our protocols that the client offers. With no overlap the handshake goes on
// without ALPN (no fatal alert): the client then speaks HTTP/1.1, which every server here reads.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void* arg) noexcept {
  const auto* shared = static_cast<const ServerTLSContext::Shared*>(arg);
  const auto* ours = reinterpret_cast<const unsigned char*>(shared->wire().data());
  std::size_t oursLength = shared->wire().size();
  for (std::size_t at = 0; at < oursLength;) {
    unsigned int length = ours[at];
    for (unsigned int theirs = 0; theirs < inLength;) {
      unsigned int theirLength = in[theirs];
      if (theirs + 1 + theirLength > inLength) break;
      if (theirLength == length &&
          std::equal(ours + at + 1, ours + at + 1 + length, in + theirs + 1)) {
        *out = in + theirs + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      theirs += 1 + theirLength;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

ServerTLSContext::Shared::Shared(std::vector<std::string> protocols)
    : protocols_(std::move(protocols)) {
  for (const auto& name : protocols_) {
    if (name.empty() || name.size() > 255) throw TLSContextError("bad ALPN protocol name");
    wire_ += static_cast<char>(name.size());
    wire_ += name;
  }
  context_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context_.get();
  if (!ctx) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // On TLS 1.2 only forward-secret key exchange with authenticated encryption: static-RSA suites
  // let anyone who later learns the key read recorded traffic, and CBC with SHA-1 invites
  // padding-oracle attacks. TLS 1.3's suites are all of that kind already.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK") != 1) {
    fail("cipher list");
  }
  // Partial writes keep the memory-BIO engine simple; the buffers are ours anyway.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  if (!protocols_.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, this);
}

ServerTLSContext::ServerTLSContext(const LeafIssuer::Leaf& leaf,
                                   std::shared_ptr<const Shared> shared)
    : leaf_(leaf), shared_(std::move(shared)) {
  // The key must be the certificate's, or every handshake would fail later and less clearly.
  if (X509_check_private_key(leaf_.certificate(), leaf_.privateKey()) != 1) {
    fail("leaf key does not match");
  }
}

ServerTLSContext::ServerTLSContext(const LeafIssuer::Leaf& leaf, std::vector<std::string> protocols)
    : ServerTLSContext(leaf, std::make_shared<const Shared>(std::move(protocols))) {}

SSLPtr ServerTLSContext::newSession() const {
  SSLPtr ssl(SSL_new(shared_->handle()));
  if (!ssl) fail("SSL_new");
  if (SSL_use_certificate(ssl.get(), leaf_.certificate()) != 1) fail("leaf certificate");
  if (SSL_add1_chain_cert(ssl.get(), leaf_.caCertificate()) != 1) fail("root certificate");
  if (SSL_use_PrivateKey(ssl.get(), leaf_.privateKey()) != 1) fail("leaf key");
  SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace wirelark
