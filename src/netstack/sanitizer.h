#pragma once

#include <cstddef>

// Marks memory the stack owns but must not be read (free pool elements, the unused tail of a
// packet buffer) so that AddressSanitizer reports any read past a packet. No-ops otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define NETSTACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETSTACK_ASAN 1
#endif
#endif

#ifdef NETSTACK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace wirelark::netstack {

#ifdef NETSTACK_ASAN
inline constexpr bool kAddressSanitizer = true;
inline void poisonMemory(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoisonMemory(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline constexpr bool kAddressSanitizer = false;
inline void poisonMemory(const void*, std::size_t) {}
inline void unpoisonMemory(const void*, std::size_t) {}
#endif

}  // namespace wirelark::netstack
