#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ca/leaf_issuer.h"

namespace wirelark {

// The TLS server configuration of one intercepted host: the chain [leaf, root], the leaf's key and
// the application protocols offered in ALPN. Copies share one immutable OpenSSL context, from
// which every client-side session for that host is made, on any thread.
class ServerTLSContext {
 public:
  class TLSContextError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Throws TLSContextError when OpenSSL refuses the leaf, the chain or the key.
  ServerTLSContext(const LeafIssuer::Leaf& leaf, std::vector<std::string> protocols);

  SSL_CTX* handle() const { return state_->context; }
  const std::vector<std::string>& protocols() const { return state_->protocols; }
  // The leaf the context presents (for tests and diagnostics).
  X509* certificate() const;

  // Shared by every copy and read by the ALPN callback, so it lives as long as any session.
  struct State {
    SSL_CTX* context = nullptr;
    std::vector<std::string> protocols;
    // The protocols in ALPN wire form (length-prefixed names).
    std::string wire;
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wirelark
