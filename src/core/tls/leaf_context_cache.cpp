/*
 * Builds and caches server TLS contexts keyed by lower-cased host and protocol list, from two
 * lower caches: issued leaves by host and shared OpenSSL contexts by protocol list. Each of the
 * three lookups checks its map under the lock, builds outside it, then stores under the lock,
 * emptying that map first once it holds limit_ entries.
 */
#include "core/tls/leaf_context_cache.h"

#include "shared/base/text.h"

namespace wirelark {

LeafContextCache::LeafContextCache(const RootCA& ca, std::size_t limit)
    : issuer_(ca), limit_(limit) {}

std::string LeafContextCache::key(std::string_view host,
                                  const std::vector<std::string>& protocols) {
  // For example, "Example.COM" with {"h2", "http/1.1"} gives "example.com|h2,http/1.1"; an empty
  // list gives "example.com|".
  std::string key = text::asciiLowercased(std::string(host));
  key += '|';
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) key += ',';
    key += protocols[i];
  }
  return key;
}

ServerTLSContext LeafContextCache::context(std::string_view host,
                                           const std::vector<std::string>& protocols) {
  std::string cacheKey = key(host, protocols);
  {
    std::lock_guard guard(lock_);
    if (auto hit = cache_.find(cacheKey); hit != cache_.end()) return hit->second;
  }
  // Either call may throw, and then nothing is stored.
  ServerTLSContext made(leaf(host), shared(protocols));
  std::lock_guard guard(lock_);
  // Reaching the limit empties the whole map, not one entry.
  if (cache_.size() >= limit_) cache_.clear();
  cache_.insert_or_assign(cacheKey, made);
  return made;
}

LeafIssuer::Leaf LeafContextCache::leaf(std::string_view host) {
  std::string hostKey = text::asciiLowercased(std::string(host));
  {
    std::lock_guard guard(lock_);
    if (auto hit = leaves_.find(hostKey); hit != leaves_.end()) return hit->second;
  }
  LeafIssuer::Leaf issued = issuer_.issue(host, leafDays);
  std::lock_guard guard(lock_);
  if (leaves_.size() >= limit_) leaves_.clear();
  leaves_.insert_or_assign(hostKey, issued);
  return issued;
}

std::shared_ptr<const ServerTLSContext::Shared> LeafContextCache::shared(
    const std::vector<std::string>& protocols) {
  // With no host the key is only the list, such as "|h2,http/1.1".
  std::string listKey = key("", protocols);
  {
    std::lock_guard guard(lock_);
    if (auto hit = shared_.find(listKey); hit != shared_.end()) return hit->second;
  }
  auto made = std::make_shared<const ServerTLSContext::Shared>(protocols);
  std::lock_guard guard(lock_);
  // The relays ask with a few fixed lists; bounded all the same.
  if (shared_.size() >= limit_) shared_.clear();
  // try_emplace keeps an entry another thread stored meanwhile and returns it, so callers racing
  // on one list end up sharing a single Shared.
  return shared_.try_emplace(listKey, made).first->second;
}

void LeafContextCache::clear() {
  std::lock_guard guard(lock_);
  // The shared contexts are left in place.
  cache_.clear();
  leaves_.clear();
}

std::size_t LeafContextCache::size() const {
  std::lock_guard guard(lock_);
  return cache_.size();
}

}  // namespace wirelark
