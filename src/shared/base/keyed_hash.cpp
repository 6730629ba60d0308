/*
 * Computes a keyed SipHash-1-3 of text for KeyedHash. The 128-bit key is drawn once, on the first
 * hash, and is then held in a function-local static. Each call seeds four state words from that
 * key. It then compresses every whole 8-byte little-endian word, then a last word that holds the
 * tail bytes and the length, and finally runs three rounds.
 */
#include "shared/base/keyed_hash.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace wirelark {

namespace {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

SipKey drawKey() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success; any other result falls back to std::random_device, so a
  // key is always drawn.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  SipKey key;
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

// Drawn on first use and never changed afterwards.
const SipKey& processKey() {
  // A function-local static is initialised exactly once, even under concurrent first calls, so
  // every thread hashes with the same key for the life of the process.
  static const SipKey key = drawKey();
  return key;
}

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t loadLittleEndian(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= uint64_t(p[i]) << (8 * i);
  return value;
}

// SipHash-1-3: one compression round per word, three finalisation rounds.
uint64_t sipHash13(std::string_view text, const SipKey& key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t whole = text.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(loadLittleEndian(bytes + i, 8));
  // The length's low byte goes in the top byte of the last word, and the tail bytes fill its low
  // bytes. For example, 11 bytes give whole = 8: three tail bytes fill bits 0–23 and 11 sits in
  // bits 56–63. An empty text gives a last word of zero.
  uint64_t last = uint64_t(text.size() & 0xFF) << 56;
  last |= loadLittleEndian(bytes + whole, text.size() - whole);
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

size_t KeyedHash::operator()(std::string_view text) const noexcept {
  return static_cast<size_t>(sipHash13(text, processKey()));
}

}  // namespace wirelark
