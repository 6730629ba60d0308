/*
 * Builds one OpenSSL server context for a leaf certificate. The constructor checks the ALPN names
 * and joins them into length-prefixed wire form, then loads the leaf, the CA certificate as its
 * chain and the private key. Only after all of that succeeds does the shared State take the
 * finished context; its destructor frees it. The ALPN callback reads State through a raw pointer
 * registered with the context, so State must live as long as the context, and it does because
 * State owns it. Every failure throws TLSContextError carrying OpenSSL's first queued error text.
 */
#include "core/server_tls_context.h"

#include <openssl/err.h>

#include "core/tls_handles.h"

namespace wirelark {

ServerTLSContext::State::~State() {
  // This is the only place the context is freed, reached when the last copy's shared_ptr to State
  // goes away.
  if (context) SSL_CTX_free(context);
}

namespace {

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  // Only the earliest queued error is reported; ERR_clear_error drops the rest so they cannot
  // attach to a later, unrelated failure on this thread.
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // With no queued error, "leaf key" stays as it is; with one, it becomes "leaf key: " followed by
  // OpenSSL's text.
  throw ServerTLSContext::TLSContextError(what + (code != 0 ? std::string(": ") + text : ""));
}

// Picks the first of our protocols that the client offers. With no overlap the handshake goes on
// without ALPN (no fatal alert): the client then speaks HTTP/1.1, which every server here reads.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void* arg) noexcept {
  const auto* state = static_cast<const ServerTLSContext::State*>(arg);
  const auto* ours = reinterpret_cast<const unsigned char*>(state->wire.data());
  std::size_t oursLength = state->wire.size();
  // The outer loop walks our list, so our order decides: with ours [h2, http/1.1] and a client
  // offering [http/1.1, h2], h2 is chosen.
  for (std::size_t at = 0; at < oursLength;) {
    unsigned int length = ours[at];
    for (unsigned int theirs = 0; theirs < inLength;) {
      unsigned int theirLength = in[theirs];
      // A client entry whose length runs past the end of the list stops the scan of the client
      // list for this protocol; the next of ours still tries.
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

ServerTLSContext::ServerTLSContext(const LeafIssuer::Leaf& leaf, std::vector<std::string> protocols)
    : state_(std::make_shared<State>()) {
  state_->protocols = std::move(protocols);
  for (const auto& name : state_->protocols) {
    // A name must fit the one-byte length prefix of the wire form, so 1 to 255 bytes.
    if (name.empty() || name.size() > 255) throw TLSContextError("bad ALPN protocol name");
    state_->wire += static_cast<char>(name.size());
    state_->wire += name;
  }
  // Until the release at the end, context owns the SSL_CTX, so a throw from any check below frees
  // it.
  SSLCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("SSL_CTX_new");
  SSL_CTX* ctx = context.get();
  // Clients limited to TLS 1.0 or 1.1 are refused; the return value is not checked.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, leaf.certificate()) != 1) fail("leaf certificate");
  // The chain sent is the leaf followed by the CA certificate; add1 takes its own reference to it.
  if (SSL_CTX_add1_chain_cert(ctx, leaf.caCertificate()) != 1) fail("root certificate");
  if (SSL_CTX_use_PrivateKey(ctx, leaf.privateKey()) != 1) fail("leaf key");
  // A key that does not match the leaf is caught here, before any client handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) fail("leaf key does not match");
  // Partial writes keep the memory-BIO engine simple; the buffers are ours anyway.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  if (!state_->protocols.empty()) {
    // The callback gets State's raw pointer, which stays valid as long as the context does because
    // State owns the context.
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, state_.get());
  }
  // Ownership passes to State only once every step above has succeeded.
  state_->context = context.release();
}

// get0 returns a borrowed pointer with no reference taken; it is valid while this context lives.
X509* ServerTLSContext::certificate() const { return SSL_CTX_get0_certificate(state_->context); }

}  // namespace wirelark
