#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wirelark::netstack {

// Pool indices, in the order of the stack's pool table.
enum memp_t : unsigned {
  MEMP_UDP_PCB = 0,
  MEMP_TCP_PCB = 1,
  MEMP_TCP_PCB_LISTEN = 2,
  MEMP_TCP_SEG = 3,
  MEMP_SYS_TIMEOUT = 4,
  MEMP_PBUF = 5,
  MEMP_PBUF_POOL = 6,
  MEMP_MAX = 7,
};

// Fixed arrays of equal-sized elements with a free list each: allocation and release are
// constant-time, and the last element freed is the first reused.
class MemPools {
 public:
  struct PoolSpec {
    const char* name;
    std::size_t elementSize;
    std::size_t count;
  };

  explicit MemPools(const std::array<PoolSpec, MEMP_MAX>& specs);
  ~MemPools();
  MemPools(const MemPools&) = delete;
  MemPools& operator=(const MemPools&) = delete;

  // Null when the pool is empty. The element's bytes are unspecified.
  void* allocate(memp_t type);
  // The element must come from this pool and be in use.
  void release(memp_t type, void* element);

  // Every element of every pool free again.
  void reset();

  bool owns(memp_t type, const void* element) const;
  std::size_t available(memp_t type) const { return pools_[type].freeList.size(); }
  std::size_t capacity(memp_t type) const { return pools_[type].count; }
  std::size_t elementSize(memp_t type) const { return pools_[type].elementSize; }
  const char* name(memp_t type) const { return pools_[type].name; }

 private:
  struct Pool {
    const char* name = "";
    std::size_t elementSize = 0;
    std::size_t stride = 0;
    std::size_t count = 0;
    std::unique_ptr<std::byte[]> storage;
    std::vector<void*> freeList;
  };
  std::array<Pool, MEMP_MAX> pools_;
};

}  // namespace wirelark::netstack
