#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Helpers for the fuzz targets: each target is one LLVMFuzzerTestOneInput over a parser of
// outside input, built for libFuzzer when fuzzing and for the seed replayer otherwise.
namespace wirelark::fuzz {

// A property the target checks on every input. Traps, so that libFuzzer (and a sanitizer)
// report the input that broke it, and the replayer dies on it.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) {       \
      __builtin_trap();       \
    }                         \
  } while (false)

// The input cut into pieces at a separator byte: lets one input carry several fields (a method,
// a path, a body) while every byte stays under the fuzzer's control.
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size, char separator = '\0')
      : rest_(reinterpret_cast<const char*>(data), size), separator_(separator) {}

  // The next piece; the last one is everything left (possibly empty).
  std::string_view next() {
    size_t end = rest_.find(separator_);
    std::string_view piece = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return piece;
  }
  // One byte as a small choice (0 when nothing is left).
  uint8_t choice() {
    if (rest_.empty()) return 0;
    auto byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  char separator_;
};

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace wirelark::fuzz
