#include "netstack/mem_pools.h"

#include "netstack/sanitizer.h"
#include "netstack/stack_assert.h"

namespace wirelark::netstack {

namespace {
// Elements hold pointers and 32-bit fields; every one starts on this boundary.
constexpr std::size_t kElementAlign = 16;
// Under AddressSanitizer a poisoned gap follows each element, so running off its end is reported
// instead of landing in the neighbour.
constexpr std::size_t kRedZone = kAddressSanitizer ? 16 : 0;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

MemPools::MemPools(const std::array<PoolSpec, MEMP_MAX>& specs) {
  for (unsigned i = 0; i < MEMP_MAX; ++i) {
    Pool& pool = pools_[i];
    pool.name = specs[i].name;
    pool.elementSize = specs[i].elementSize;
    pool.count = specs[i].count;
    pool.stride = roundUp(pool.elementSize, kElementAlign) + kRedZone;
    pool.storage = std::make_unique_for_overwrite<std::byte[]>(pool.stride * pool.count);
    pool.freeList.reserve(pool.count);
  }
  reset();
}

MemPools::~MemPools() {
  for (Pool& pool : pools_) unpoisonMemory(pool.storage.get(), pool.stride * pool.count);
}

void MemPools::reset() {
  for (Pool& pool : pools_) {
    pool.freeList.clear();
    poisonMemory(pool.storage.get(), pool.stride * pool.count);
    // Reversed, so the first allocation takes the first element.
    for (std::size_t i = pool.count; i > 0; --i) {
      pool.freeList.push_back(pool.storage.get() + (i - 1) * pool.stride);
    }
  }
}

void* MemPools::allocate(memp_t type) {
  Pool& pool = pools_[type];
  if (pool.freeList.empty()) return nullptr;
  void* element = pool.freeList.back();
  pool.freeList.pop_back();
  unpoisonMemory(element, pool.elementSize);
  return element;
}

void MemPools::release(memp_t type, void* element) {
  Pool& pool = pools_[type];
  NETSTACK_ASSERT("memp_free: mem properly aligned", owns(type, element));
  NETSTACK_ASSERT("memp_free: pool element freed twice", pool.freeList.size() < pool.count);
  poisonMemory(element, pool.elementSize);
  pool.freeList.push_back(element);
}

bool MemPools::owns(memp_t type, const void* element) const {
  const Pool& pool = pools_[type];
  const auto* p = static_cast<const std::byte*>(element);
  const std::byte* begin = pool.storage.get();
  if (p < begin || p >= begin + pool.stride * pool.count) return false;
  return static_cast<std::size_t>(p - begin) % pool.stride == 0;
}

}  // namespace wirelark::netstack
