#include "persistence/body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "shared/base/c_handle.h"
#include "shared/base/text.h"

namespace wirelark {

namespace {

constexpr size_t gzipFixedHeader = 10;
constexpr size_t zlibHeader = 2;

// Appends a decoded chunk; true when the bound is reached (the output is then cut to it).
bool appendBounded(std::string& output, const uint8_t* chunk, size_t size, int64_t maxOutput) {
  output.append(reinterpret_cast<const char*>(chunk), size);
  if (static_cast<int64_t>(output.size()) > maxOutput) {
    output.resize(static_cast<size_t>(std::max<int64_t>(maxOutput, 0)));
    return true;
  }
  return false;
}

std::optional<std::string> inflateBounded(std::string_view data, int windowBits,
                                          int64_t maxOutput) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  // Ends the stream (it lives on the stack) on every way out, a failed allocation included.
  CHandle<z_stream, inflateEnd> ending(&stream);
  std::vector<uint8_t> scratch(BodyDecoding::scratchSize);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string output;
  while (true) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    int rc = inflate(&stream, Z_FINISH);
    size_t produced = scratch.size() - stream.avail_out;
    if (appendBounded(output, scratch.data(), produced, maxOutput)) break;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (produced == 0 && (stream.avail_in == 0 || rc == Z_BUF_ERROR)) break;
  }
  if (output.empty()) return std::nullopt;
  return output;
}

std::optional<std::string> brotliBounded(std::string_view data, int64_t maxOutput) {
  CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<uint8_t> scratch(BodyDecoding::scratchSize);
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(data.data());
  size_t availIn = data.size();
  std::string output;
  while (true) {
    uint8_t* nextOut = scratch.data();
    size_t availOut = scratch.size();
    auto result =
        BrotliDecoderDecompressStream(state.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    size_t produced = scratch.size() - availOut;
    if (appendBounded(output, scratch.data(), produced, maxOutput)) break;
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;  // all input was final
    if (produced == 0 && availIn == 0) break;
  }
  if (output.empty()) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> BodyDecoding::decode(std::string_view data, Algorithm algorithm,
                                                int64_t maxOutput) {
  if (data.empty()) return std::nullopt;
  switch (algorithm) {
    case Algorithm::gzip:
      // zlib reads the member header itself, so optional header fields (extra field, file name,
      // comment, header checksum) are skipped instead of being fed to the inflater as data.
      return inflateBounded(data, 16 + MAX_WBITS, maxOutput);
    case Algorithm::rawDeflate:
      return inflateBounded(data, -MAX_WBITS, maxOutput);
    case Algorithm::brotli:
      return brotliBounded(data, maxOutput);
  }
  return std::nullopt;
}

std::optional<std::string> BodyDecoding::decompress(std::string_view data,
                                                    std::string_view encoding, int64_t maxOutput) {
  std::string name = text::asciiLowercased(encoding);
  if (name == "gzip" || name == "x-gzip") {
    if (data.size() <= gzipFixedHeader) return std::nullopt;
    if (auto plain = decode(data, Algorithm::gzip, maxOutput)) return plain;
    // Not a well-formed gzip header: decode what follows the fixed header as raw DEFLATE, as
    // lenient clients do for servers that send odd header bytes.
    return decode(data.substr(gzipFixedHeader), Algorithm::rawDeflate, maxOutput);
  }
  if (name == "deflate") {
    if (auto plain = decode(data, Algorithm::rawDeflate, maxOutput)) return plain;
    if (data.size() <= zlibHeader) return std::nullopt;
    return decode(data.substr(zlibHeader), Algorithm::rawDeflate, maxOutput);
  }
  if (name == "br") return decode(data, Algorithm::brotli, maxOutput);
  return std::nullopt;
}

}  // namespace wirelark
