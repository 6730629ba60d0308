#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// Turns a stored, still content-encoded body back into its plain bytes, never producing more than
// a bound. Pure: no files, no state, nothing thrown.
struct BodyDecoding {
  static constexpr int64_t defaultMaxOutput = 67108864;
  static constexpr size_t scratchSize = 262144;

  // "gzip"/"x-gzip", "deflate" (raw or zlib-wrapped) and "br", compared lower-cased and exactly.
  // Absent for any other encoding, an empty input, or nothing decodable. Corrupt or truncated
  // input yields what decoded before the damage; output is cut silently at `maxOutput`.
  static std::optional<std::string> decompress(std::string_view data, std::string_view encoding,
                                               int64_t maxOutput);

 private:
  enum class Algorithm { gzip, rawDeflate, brotli };
  static std::optional<std::string> decode(std::string_view data, Algorithm algorithm,
                                           int64_t maxOutput);
};

}  // namespace wirelark
