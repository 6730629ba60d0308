/*
 * Converts bytes to base64 text and back. Encode packs each three bytes into a 24-bit group and
 * emits four alphabet characters, filling a last short group with "=". Decode reverses this using
 * a 256-entry table built at compile time from the same alphabet.
 */
#include "shared/base/base64.h"

#include <array>
#include <cstdint>

namespace wirelark::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, "=" included, maps to -1, so decode rejects it with one lookup.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  return table;
}

constexpr auto table = makeTable();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint32_t(uint8_t(bytes[i + 2]));
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    // One leftover byte gives two characters and "==", two give three and "=": "M" (0x4D) becomes
    // "TQ==".
    out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int fill = 0;
    if (last) {
      // Fill counts only in the last quartet, and the third place only when the fourth is "=" too;
      // an "=" anywhere else fails the table lookup.
      if (text[i + 3] == '=') ++fill;
      if (fill == 1 && text[i + 2] == '=') ++fill;
    }
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      uint32_t sextet = 0;
      if (k < 4 - fill) {
        int8_t v = table[static_cast<unsigned char>(text[i + size_t(k)])];
        if (v < 0) return std::nullopt;
        sextet = uint32_t(v);
      }
      group = group << 6 | sextet;
    }
    out += char(group >> 16 & 0xFF);
    if (fill < 2) out += char(group >> 8 & 0xFF);
    if (fill < 1) out += char(group & 0xFF);
    // Bits under the fill must be zero, or two texts would decode to the same bytes.
    if ((fill == 1 && (group & 0xFF)) || (fill == 2 && (group & 0xFFFF))) return std::nullopt;
  }
  return out;
}

}  // namespace wirelark::base64
