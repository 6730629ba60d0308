#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "core/tls/server_tls_context.h"

namespace wirelark {

// One ready TLS server context per intercepted host and offered protocol list, so a host costs a
// leaf signature once. Called from every loop thread at once; the lock is held only to look up and
// to store, never while issuing (two threads missing on one key both issue; the later store wins
// and both contexts are valid).
//
// A host's leaf serves every protocol list it is asked with (an HTTP/2 offer and an HTTP/1.1 one),
// and one OpenSSL context per protocol list serves every host: a new list for a known host costs
// no signature, and a new host costs its signature alone.
class LeafContextCache {
 public:
  // The table is emptied before a new entry is stored once it holds this many: a client opening
  // tunnels to ever new host names cannot grow it without bound.
  static constexpr std::size_t defaultLimit = 128;
  // Leaves are valid this many days (the longest a browser accepts).
  static constexpr int leafDays = 397;

  // Throws what LeafIssuer throws (the shared leaf key could not be made).
  explicit LeafContextCache(const RootCA& ca, std::size_t limit = defaultLimit);
  LeafContextCache(const LeafContextCache&) = delete;
  LeafContextCache& operator=(const LeafContextCache&) = delete;

  // Throws CryptoError or ServerTLSContext::TLSContextError; the table is then unchanged.
  ServerTLSContext context(std::string_view host, const std::vector<std::string>& protocols);
  // Empties the table and the leaves (the router does so when memory runs short).
  void clear();
  std::size_t size() const;

  // "host|p1,p2": the host lower-cased, the protocols in the order given.
  static std::string key(std::string_view host, const std::vector<std::string>& protocols);

 private:
  LeafIssuer::Leaf leaf(std::string_view host);
  std::shared_ptr<const ServerTLSContext::Shared> shared(const std::vector<std::string>& protocols);

  LeafIssuer issuer_;
  const std::size_t limit_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, ServerTLSContext> cache_;
  // By host lower-cased; bounded like the table.
  std::unordered_map<std::string, LeafIssuer::Leaf> leaves_;
  // By protocol list (a few: what clients offer and origins choose).
  std::unordered_map<std::string, std::shared_ptr<const ServerTLSContext::Shared>> shared_;
};

}  // namespace wirelark
