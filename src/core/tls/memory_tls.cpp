/*
 * Runs an OpenSSL session over two memory BIOs. feed writes peer ciphertext into the input BIO and
 * calls advance, which drives the handshake and then reads plaintext out to the callbacks.
 * writePlaintext holds data until the handshake completes, and takeOutbound drains the output BIO.
 * alive_ is a shared flag that the destructor clears; each callback site copies it first and
 * returns at once if the owner destroyed the session. fail records the first failure only and
 * reports it.
 */
#include "core/tls/memory_tls.h"

#include <openssl/err.h>

#include <cassert>

namespace wirelark {

namespace {

// OpenSSL files an alert received from the peer under its number past SSL_AD_REASON_OFFSET.
bool isCertificateAlert(unsigned long code) {
  // Only SSL-library errors can carry a peer alert; reasons below the offset are OpenSSL's own.
  if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  int reason = ERR_GET_REASON(code);
  if (reason < SSL_AD_REASON_OFFSET) return false;
  switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_REVOKED:
    case SSL3_AD_CERTIFICATE_EXPIRED:
    case SSL3_AD_CERTIFICATE_UNKNOWN:
    case TLS1_AD_UNKNOWN_CA:
    case TLS1_AD_BAD_CERTIFICATE_STATUS_RESPONSE:
      return true;
    default:
      return false;
  }
}

}  // namespace

MemoryTLS::MemoryTLS(SSLPtr ssl, Callbacks callbacks)
    : ssl_(std::move(ssl)), callbacks_(std::move(callbacks)) {
  assert(ssl_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    // ssl_ does not own the BIOs yet, so whichever was made is freed here.
    if (in_) BIO_free(in_);
    if (out_) BIO_free(out_);
    throw std::bad_alloc();
  }
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  // From here ssl_ owns both BIOs and frees them with the session.
  SSL_set_bio(ssl_.get(), in_, out_);
}

// A callback frame still running sees false through its own copy of the flag.
MemoryTLS::~MemoryTLS() { *alive_ = false; }

bool MemoryTLS::feed(std::string_view ciphertext) {
  if (failed_) return false;
  while (!ciphertext.empty()) {
    // BIO_write takes an int length, so input goes in chunks of at most 2^30 bytes: 3 GiB takes
    // three writes.
    int chunk = static_cast<int>(std::min<std::size_t>(ciphertext.size(), 1 << 30));
    int written = BIO_write(in_, ciphertext.data(), chunk);
    if (written <= 0) return fail(SSL_ERROR_SSL);
    ciphertext.remove_prefix(static_cast<std::size_t>(written));
  }
  return advance();
}

bool MemoryTLS::writePlaintext(std::string_view plaintext) {
  if (failed_) return false;
  heldPlaintext_.append(plaintext);
  if (!handshakeDone_) return true;
  return flushPlaintext();
}

bool MemoryTLS::flushPlaintext() {
  while (!heldPlaintext_.empty()) {
    // Clearing first lets SSL_get_error and failureReason see only this call's errors.
    ERR_clear_error();
    std::size_t written = 0;
    int result = SSL_write_ex(ssl_.get(), heldPlaintext_.data(), heldPlaintext_.size(), &written);
    if (result != 1) {
      int error = SSL_get_error(ssl_.get(), result);
      // A memory BIO never refuses output; a read wanted here is a renegotiation-like event.
      if (error == SSL_ERROR_WANT_READ) break;
      return fail(error);
    }
    // With partial writes only the written prefix is dropped; the rest goes on the next pass.
    heldPlaintext_.erase(0, written);
  }
  return true;
}

std::string MemoryTLS::takeOutbound() {
  std::string bytes;
  std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return bytes;
  bytes.resize(pending);
  int got = BIO_read(out_, bytes.data(), static_cast<int>(pending));
  // A failed read yields an empty string rather than a negative size.
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

std::size_t MemoryTLS::outboundSize() const { return BIO_ctrl_pending(out_); }

void MemoryTLS::shutdown() {
  // No close_notify is queued before the handshake completes or after a failure.
  if (failed_ || !handshakeDone_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
}

bool MemoryTLS::advance() {
  if (failed_) return false;
  if (!handshakeDone_) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_.get());
    if (result != 1) {
      int error = SSL_get_error(ssl_.get(), result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return fail(error);
      auto keep = alive_;
      handshakeProgressed();
      return *keep && !failed_;
    }
    handshakeDone_ = true;
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &name, &length);
    // protocol_ stays empty when no ALPN protocol was selected.
    if (name && length > 0) protocol_ = std::string(reinterpret_cast<const char*>(name), length);
    if (callbacks_.onHandshakeDone) {
      auto keep = alive_;
      callbacks_.onHandshakeDone(protocol_);
      if (!*keep) return false;
    }
    // Plaintext queued during the handshake goes out before any application data is read.
    if (!flushPlaintext()) return false;
  }
  // 16384 bytes is the largest plaintext a TLS record carries.
  char buffer[16384];
  while (!peerClosed_) {
    ERR_clear_error();
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got);
    if (result == 1) {
      if (callbacks_.onPlaintext) {
        auto keep = alive_;
        callbacks_.onPlaintext(std::string_view(buffer, got));
        if (!*keep) return false;
        // A callback may have failed the session, for instance through writePlaintext.
        if (failed_) return false;
      }
      continue;
    }
    int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      // Later calls to advance then skip reading altogether.
      peerClosed_ = true;
      if (callbacks_.onPeerClosed) {
        auto keep = alive_;
        callbacks_.onPeerClosed();
        if (!*keep) return false;
      }
      break;
    }
    return fail(error);
  }
  return !failed_;
}

std::string MemoryTLS::failureReason(int sslError) {
  // The last error is only peeked at here and cleared below, after the reason is formatted.
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(code);
  } else if (sslError == SSL_ERROR_SYSCALL) {
    reason = "unexpected end of TLS stream";
  } else {
    reason = "TLS error " + std::to_string(sslError);
  }
  ERR_clear_error();
  return reason;
}

bool MemoryTLS::fail(int sslError) {
  if (failed_) return false;
  failed_ = true;
  // Read before failureReason, which drains the error queue.
  peerRefusedCertificate_ = isCertificateAlert(ERR_peek_last_error());
  std::string reason = failureReason(sslError);
  if (callbacks_.onFailure) {
    // The owner may destroy the session here; nothing of it is touched afterwards.
    auto onFailure = callbacks_.onFailure;
    onFailure(!handshakeDone_, reason);
  }
  return false;
}

}  // namespace wirelark
