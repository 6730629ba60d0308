/*
 * Tests the serial number and validity helpers of the certificate builder. serialFromRandom is fed
 * fixed 20-byte inputs built by randomOf and checked against exact hex results. drawSerial is
 * checked through the DER encoding of 200 draws. setValidity is checked for which ASN.1 time type
 * it picks and for the year it refuses.
 */
#include "ca/x509_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "ca/crypto_error.h"
#include "ca_test_support.h"

namespace wirelark::x509 {
namespace {

// Fills all 20 bytes with rest, then copies head over the start. For example, randomOf({0x80},
// 0x01) gives 80 followed by nineteen 01 bytes.
std::array<std::uint8_t, 20> randomOf(std::initializer_list<std::uint8_t> head, std::uint8_t rest) {
  std::array<std::uint8_t, 20> random{};
  random.fill(rest);
  size_t i = 0;
  for (auto byte : head) random[i++] = byte;
  return random;
}

TEST(SerialNumberTest, IsPositiveNonZeroAndAtMostTwentyOctets) {
  // Traced from the expectations: 80 followed by nineteen 01 bytes loses its top bit, which leaves
  // a leading zero that is dropped, giving nineteen 01 octets. 00 00 9A then seventeen 11 bytes
  // drops its two zeros. Any input that is all zeros once the top bit is cleared gives nullopt.
  struct Case {
    std::array<std::uint8_t, 20> random;
    std::optional<std::string> expectedHex;
  } cases[] = {
      // A high first octet loses its top bit instead of gaining a 21st octet.
      {randomOf({0xFF}, 0xFF), "7fffffffffffffffffffffffffffffffffffffff"},
      {randomOf({0x80}, 0x01), "01010101010101010101010101010101010101"},
      {randomOf({0x00, 0x00, 0x9A}, 0x11), "9a1111111111111111111111111111111111"},
      {randomOf({}, 0x00), std::nullopt},
      {randomOf({0x80}, 0x00), std::nullopt},
      {randomOf({0x00}, 0x00), std::nullopt},
  };
  // A value with only its last byte set shrinks to that one octet, because every leading zero
  // octet is stripped.
  auto last = randomOf({}, 0x00);
  last[19] = 0x05;
  auto lastOnly = serialFromRandom(last);
  ASSERT_TRUE(lastOnly);
  EXPECT_EQ(testing::hex(*lastOnly), "05");
  for (const auto& testCase : cases) {
    auto serial = serialFromRandom(testCase.random);
    ASSERT_EQ(serial.has_value(), testCase.expectedHex.has_value());
    if (serial) {
      EXPECT_EQ(testing::hex(*serial), *testCase.expectedHex);
      EXPECT_LE(serial->size(), 20u);
      // With 20 octets the top bit must be clear, or DER would need a 21st.
      if (serial->size() == 20) {
        EXPECT_LT(serial->front(), 0x80);
      }
      EXPECT_NE(serial->front(), 0);
    }
  }
}

TEST(SerialNumberTest, DrawnSerialsEncodeAsPositiveIntegersOfAtMostTwentyContentOctets) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    ASN1IntegerPtr serial = drawSerial();
    unsigned char* der = nullptr;
    // With der null, i2d_ASN1_INTEGER allocates the output buffer, and OpenSSLBytes takes
    // ownership of it.
    int length = i2d_ASN1_INTEGER(serial.get(), &der);
    OpenSSLBytes owned(der);
    ASSERT_GT(length, 2);
    std::vector<std::uint8_t> bytes(der, der + length);
    // Byte 0 is the INTEGER tag, byte 1 is a short-form length (content of 20 octets or fewer fits
    // in it), and byte 2 is the first content octet, which must be below 0x80 for the value to be
    // positive.
    EXPECT_EQ(bytes[0], 0x02);
    size_t contentLength = bytes[1];
    EXPECT_GE(contentLength, 1u);
    EXPECT_LE(contentLength, 20u);
    EXPECT_LT(bytes[2], 0x80) << "negative";
    seen.insert(testing::hex(bytes));
  }
  // All 200 encodings must be distinct.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ValidityTest, UsesUtcTimeUntil2049AndGeneralizedTimeAfterAndRefusesYear10000) {
  X509Ptr certificate(X509_new());
  // The two times sit one second apart, on either side of the point where UTCTime can no longer be
  // used.
  setValidity(certificate.get(), 2524607999, 2524608000);  // 2049-12-31T23:59:59Z, 2050-01-01
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate.get())), V_ASN1_GENERALIZEDTIME);
  // Times far in the past and up to the last second of a four-digit year are accepted.
  setValidity(certificate.get(), -30000000000, 253402300799);  // years 1019 and 9999
  EXPECT_THROW(setValidity(certificate.get(), 0, 253402300800), CryptoError);  // year 10000
}

}  // namespace
}  // namespace wirelark::x509
