/*
 * Issues and caches server TLS contexts per host and ALPN offer. Lookups and inserts share one
 * mutex, but issuing runs outside it, so two threads missing the same key may both issue and the
 * later insert replaces the earlier. At the limit the whole map is emptied, not trimmed.
 */
#include "core/leaf_context_cache.h"

#include "shared/base/text.h"

namespace wirelark {

LeafContextCache::LeafContextCache(const RootCA& ca, std::size_t limit)
    : issuer_(ca), limit_(limit) {}

std::string LeafContextCache::key(std::string_view host,
                                  const std::vector<std::string>& protocols) {
  // "Example.COM" with {"h2", "http/1.1"} keys as "example.com|h2,http/1.1"; the order and case of
  // the protocols count.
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
  ServerTLSContext made(issuer_.issue(host, leafDays), protocols);
  std::lock_guard guard(lock_);
  if (cache_.size() >= limit_) cache_.clear();
  cache_.insert_or_assign(cacheKey, made);
  return made;
}

void LeafContextCache::clear() {
  std::lock_guard guard(lock_);
  cache_.clear();
}

std::size_t LeafContextCache::size() const {
  std::lock_guard guard(lock_);
  return cache_.size();
}

}  // namespace wirelark
