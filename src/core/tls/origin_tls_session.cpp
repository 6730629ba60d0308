#include "core/tls/origin_tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace wirelark {

namespace {

std::string addressLiteral(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isIPLiteral(const std::string& host) {
  unsigned char address[16];
  std::string literal = addressLiteral(host);
  return inet_pton(AF_INET, literal.c_str(), address) == 1 ||
         inet_pton(AF_INET6, literal.c_str(), address) == 1;
}

SSLPtr newClientSession(const OriginTLSSession::Context& context, const std::string& host,
                        const std::vector<std::string>& protocols, bool verifies) {
  SSLPtr ssl(SSL_new(context.handle()));
  if (!ssl) throw std::runtime_error("SSL_new failed");
  SSL_set_connect_state(ssl.get());
  SSL_set_verify(ssl.get(), verifies ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (!verifies) {
    // Still named, so a server with several certificates presents the host's.
    if (!isIPLiteral(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      throw std::runtime_error("bad origin host name");
    }
  } else if (isIPLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, addressLiteral(host).c_str()) != 1) {
      throw std::runtime_error("bad origin address");
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      throw std::runtime_error("bad origin host name");
    }
  }
  if (!protocols.empty()) {
    std::string wire;
    for (const auto& name : protocols) {
      wire += static_cast<char>(name.size());
      wire += name;
    }
    // Returns 0 on success, unlike its neighbours.
    if (SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size())) != 0) {
      throw std::runtime_error("bad ALPN list");
    }
  }
  return ssl;
}

}  // namespace

OriginTLSSession::Context::Context() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) throw std::runtime_error("SSL_CTX_new failed");
  context_ = std::shared_ptr<SSL_CTX>(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    ERR_clear_error();
    throw std::runtime_error("the system trust store could not be loaded");
  }
  // Sessions are kept by origin in Sessions, not in OpenSSL's table.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(raw, remember);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
}

std::shared_ptr<SSL_SESSION> OriginTLSSession::Sessions::find(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  // Past its lifetime the origin would refuse it anyway; a full handshake then verifies again.
  SSL_SESSION* session = found->second.get();
  if (SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= std::time(nullptr)) {
    sessions_.erase(found);
    return nullptr;
  }
  return found->second;
}

void OriginTLSSession::Sessions::remember(const std::string& key,
                                          std::shared_ptr<SSL_SESSION> session) {
  std::lock_guard guard(lock_);
  if (sessions_.size() >= limit && !sessions_.contains(key)) sessions_.clear();
  sessions_.insert_or_assign(key, std::move(session));
}

std::size_t OriginTLSSession::Sessions::size() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

OriginTLSSession::OriginTLSSession(const Context& context, const std::string& host,
                                   const std::vector<std::string>& protocols, Callbacks callbacks,
                                   std::function<void()> onProven, std::string sessionKey,
                                   bool verifies)
    : MemoryTLS(newClientSession(context, host, protocols, verifies), std::move(callbacks)),
      onProven_(std::move(onProven)),
      sessions_(context.sessions()),
      sessionKey_(std::move(sessionKey)),
      verifies_(verifies) {
  if (!sessionKey_.empty()) {
    // A copy of its own: connections on other loops may resume the same session at once, and a
    // handshake writes to its session.
    if (auto session = sessions_->find(sessionKey_)) {
      if (SSL_SESSION* copy = SSL_SESSION_dup(session.get())) {
        SSL_set_session(handle(), copy);
        SSL_SESSION_free(copy);
      }
    }
  }
  SSL_set_app_data(handle(), this);
  SSL_set_info_callback(handle(), observe);
}

// Called as the state machine goes on to the next message, in the state of the one it finished:
// a key exchange message finished means its signature checked out, by a certificate that already
// had.
void OriginTLSSession::observe(const SSL* ssl, int where, int) noexcept {
  if (!(where & SSL_CB_LOOP)) return;
  auto* self = static_cast<OriginTLSSession*>(SSL_get_app_data(ssl));
  if (self && SSL_get_state(ssl) == TLS_ST_CR_KEY_EXCH) self->signedKeyExchange_ = true;
}

// OpenSSL hands each new session of the connection here; the session stays the connection's.
int OriginTLSSession::remember(SSL* ssl, SSL_SESSION* session) noexcept {
  auto* self = static_cast<OriginTLSSession*>(SSL_get_app_data(ssl));
  if (!self || self->sessionKey_.empty() || SSL_SESSION_is_resumable(session) != 1) return 0;
  // A copy: OpenSSL marks a connection's own session unusable when the connection ends without
  // close_notify, as origins and relays often end (a rule of SSL 3.0 that later TLS dropped).
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  try {
    self->sessions_->remember(self->sessionKey_,
                              std::shared_ptr<SSL_SESSION>(copy, SSL_SESSION_free));
  } catch (...) {
    // Not remembered: the next connection makes a full handshake.
  }
  return 0;
}

void OriginTLSSession::handshakeProgressed() {
  if (!signedKeyExchange_ || proven_) return;
  // A key exchange without a verified certificate (a cipher without one) proves nothing.
  if (!SSL_get0_peer_certificate(handle()) || SSL_get_verify_result(handle()) != X509_V_OK) {
    return;
  }
  proven_ = true;
  if (onProven_) onProven_();
}

std::string OriginTLSSession::failureReason(int sslError) {
  long verify = SSL_get_verify_result(handle());
  if (verifies_ && verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return MemoryTLS::failureReason(sslError);
}

}  // namespace wirelark
