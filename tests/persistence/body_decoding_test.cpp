/*
 * These tests check BodyDecoding::decompress, which takes a body, a content-encoding name and an
 * output bound, and returns the decoded text or nothing. gzip in any letter case, x-gzip, deflate
 * (raw or zlib-wrapped) and br are accepted, while other names, empty bodies and undecodable
 * bodies give nothing. The output is cut at the bound, and a truncated stream gives the part of it
 * that can be decoded. Compressed inputs come from the gzip, rawDeflate and zlibWrapped helpers.
 */
#include "persistence/body_decoding.h"

#include <gtest/gtest.h>

#include "persistence_support.h"

namespace wirelark {
namespace {

using testing::gzip;
using testing::GzipHeaderFields;

const std::string plainJSON = R"({"items":[{"name":"widget","price":3}],"total":1})";

// A fixed brotli stream, which the tests expect to decode to "hello brotli world " repeated 20
// times.
const std::string brotliBody = [] {
  const unsigned char bytes[] = {0x1b, 0x7b, 0x01, 0x00, 0x04, 0x1c, 0x87, 0xd7, 0xbb,
                                 0xfb, 0xee, 0x8b, 0x88, 0x94, 0x83, 0xec, 0xc2, 0x58,
                                 0x51, 0x9e, 0xd3, 0x41, 0xeb, 0x63, 0xf0, 0x11, 0x18};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word;
  return out;
}

TEST(BodyDecodingTest, GzipDecodesUnderEverySpelling) {
  std::string body = gzip(plainJSON);
  for (const char* encoding : {"gzip", "GZIP", "x-gzip", "X-Gzip"}) {
    EXPECT_EQ(BodyDecoding::decompress(body, encoding, BodyDecoding::defaultMaxOutput), plainJSON)
        << encoding;
  }
}

TEST(BodyDecodingTest, GzipWithOptionalHeaderFieldsDecodes) {
  // Each case fills a different mix of the helper's optional gzip header fields, and the last
  // fills all of them.
  const GzipHeaderFields cases[] = {
      {"report.json", {}, {}, false},
      {{}, "made by a test", {}, false},
      {{}, {}, std::string("AB\x04\x00wxyz", 8), false},
      {"data.json", "comment", std::string("XY\x00\x00", 4), true},
  };
  for (const auto& fields : cases) {
    std::string body = gzip(plainJSON, fields);
    EXPECT_EQ(BodyDecoding::decompress(body, "gzip", BodyDecoding::defaultMaxOutput), plainJSON);
  }
}

// Ten 0x01 bytes are not a gzip header, so the gzip name still decodes the rest as raw deflate.
TEST(BodyDecodingTest, GzipWithOddHeaderBytesFallsBackToRawDeflate) {
  std::string body = std::string(10, '\x01') + testing::rawDeflate(plainJSON);
  EXPECT_EQ(BodyDecoding::decompress(body, "gzip", BodyDecoding::defaultMaxOutput), plainJSON);
}

TEST(BodyDecodingTest, DeflateAcceptsRawAndZlibWrappedStreams) {
  std::string zlib = testing::zlibWrapped(plainJSON);
  // Checks that the helper really produced a zlib header, so the second call tests the
  // zlib-wrapped path and not the raw one.
  ASSERT_EQ(static_cast<unsigned char>(zlib[0]), 0x78);
  EXPECT_EQ(BodyDecoding::decompress(testing::rawDeflate(plainJSON), "deflate", 1 << 20),
            plainJSON);
  EXPECT_EQ(BodyDecoding::decompress(zlib, "Deflate", 1 << 20), plainJSON);
}

TEST(BodyDecodingTest, BrotliDecodesOnlyAsBr) {
  EXPECT_EQ(BodyDecoding::decompress(brotliBody, "br", 1 << 20),
            repeated("hello brotli world ", 20));
  EXPECT_FALSE(BodyDecoding::decompress(brotliBody, "brotli", 1 << 20));
}

TEST(BodyDecodingTest, UnknownEncodingsAndEmptyInputsGiveAbsent) {
  std::string body = gzip(plainJSON);
  // Names must match a whole known token: lists, a leading space, unsupported schemes and an empty
  // name all give nothing.
  for (const char* encoding : {"identity", "gzip, br", " gzip", "compress", ""}) {
    EXPECT_FALSE(BodyDecoding::decompress(body, encoding, 1 << 20)) << encoding;
  }
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    EXPECT_FALSE(BodyDecoding::decompress("", encoding, 1 << 20)) << encoding;
  }
  // A gzip body cut to its first 10 bytes holds no decodable data and gives nothing, not an empty
  // string.
  EXPECT_FALSE(BodyDecoding::decompress(body.substr(0, 10), "gzip", 1 << 20));
  EXPECT_FALSE(BodyDecoding::decompress("not compressed at all", "deflate", 1 << 20));
}

TEST(BodyDecodingTest, OutputIsCutAtTheBound) {
  std::string zeros(10 * 1024 * 1024, '\0');
  // 10 MiB of zeros compress to a small body, and decoding stops at exactly 1048576 bytes instead
  // of failing.
  auto decoded = BodyDecoding::decompress(gzip(zeros), "gzip", 1048576);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 1048576u);
}

TEST(BodyDecodingTest, TruncatedStreamsGiveTheirDecodableBeginning) {
  std::string plain;
  // Multiplying by 7919 varies the lines, so the text is about 400000 bytes and the compressed
  // body is long enough to cut in half.
  for (int i = 0; plain.size() < 400000; ++i) plain += "line " + std::to_string(i * 7919) + "\n";
  std::string body = gzip(plain);
  auto decoded = BodyDecoding::decompress(body.substr(0, body.size() / 2), "gzip", 1 << 24);
  ASSERT_TRUE(decoded);
  EXPECT_GT(decoded->size(), 0u);
  EXPECT_LT(decoded->size(), plain.size());
  EXPECT_EQ(plain.substr(0, decoded->size()), *decoded);

  auto brotliHalf = BodyDecoding::decompress(brotliBody.substr(0, 20), "br", 1 << 20);
  // A 20-byte brotli prefix may decode to nothing, but any output it does give must be a prefix of
  // the full text.
  if (brotliHalf) {
    EXPECT_EQ(repeated("hello brotli world ", 20).substr(0, brotliHalf->size()), *brotliHalf);
  }
}

}  // namespace
}  // namespace wirelark
