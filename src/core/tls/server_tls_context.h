#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ca/leaf_issuer.h"
#include "core/tls/tls_handles.h"

namespace wirelark {

// The TLS server configuration of one intercepted host: the chain [leaf, root], the leaf's key and
// the application protocols offered in ALPN. Copies share the same immutable parts, from which
// every client-side session for that host is made, on any thread.
//
// The OpenSSL context itself (every setting at the server defaults, and the ALPN choice) depends
// only on the protocol list, and making one costs as much as a third of a leaf: hosts with the same
// list share one (Shared), and each session gets its host's chain and key.
class ServerTLSContext {
 public:
  class TLSContextError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The OpenSSL server context for one protocol list, read by the ALPN callback, so it lives as
  // long as any session made from it.
  class Shared {
   public:
    // Throws TLSContextError when OpenSSL cannot make the context or a name is not a protocol.
    explicit Shared(std::vector<std::string> protocols);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    SSL_CTX* handle() const { return context_.get(); }
    const std::vector<std::string>& protocols() const { return protocols_; }
    // The protocols in ALPN wire form (length-prefixed names).
    const std::string& wire() const { return wire_; }

   private:
    std::vector<std::string> protocols_;
    std::string wire_;
    SSLCtxPtr context_;
  };

  // Throws TLSContextError when OpenSSL refuses the leaf, the chain or the key.
  ServerTLSContext(const LeafIssuer::Leaf& leaf, std::shared_ptr<const Shared> shared);
  // The same with a context of its own.
  ServerTLSContext(const LeafIssuer::Leaf& leaf, std::vector<std::string> protocols);

  // A new server session presenting this host's chain; throws TLSContextError.
  SSLPtr newSession() const;
  const std::vector<std::string>& protocols() const { return shared_->protocols(); }
  // The leaf the context presents (for tests and diagnostics).
  X509* certificate() const { return leaf_.certificate(); }

 private:
  LeafIssuer::Leaf leaf_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace wirelark
