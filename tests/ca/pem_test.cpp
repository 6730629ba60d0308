#include "ca/pem.h"

#include <gtest/gtest.h>

#include <sstream>

namespace wirelark::pem {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line, '\n')) out.push_back(line);
  return out;
}

Bytes sequence(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(PemTest, CertificateOfThousandBytesHasTwentyFullLinesAndOneOf56AndNoFinalLineFeed) {
  std::string text = certificate(sequence(1000));
  auto body = lines(text);
  ASSERT_EQ(body.size(), 23u);
  EXPECT_EQ(body.front(), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(body.back(), "-----END CERTIFICATE-----");
  for (size_t i = 1; i <= 20; ++i) EXPECT_EQ(body[i].size(), 64u) << i;
  EXPECT_EQ(body[21].size(), 56u);
  EXPECT_EQ(text.back(), '-');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(PemTest, RsaKeyFormEndsEveryLineWithLineFeed) {
  std::string text = rsaPrivateKey(sequence(100));
  EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(text.find("Proc-Type"), std::string::npos);
}

TEST(PemTest, Base64PadsAndSplitsAsRfc4648) {
  EXPECT_EQ(base64Lines({'f'}), "Zg==");
  EXPECT_EQ(base64Lines({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64Lines({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64Lines(Bytes(48, 0xFF)), std::string(64, '/'));
  EXPECT_EQ(base64Lines(Bytes(49, 0xFF)), std::string(64, '/') + "\n/w==");
}

TEST(PemTest, DecodingRoundTripsAndAcceptsCarriageReturnsAndSurroundingBlankLines) {
  for (size_t length : {1u, 2u, 3u, 47u, 48u, 49u, 1000u}) {
    Bytes der = sequence(length);
    std::string text = certificate(der);
    EXPECT_EQ(decodeCertificate(text), der) << length;
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(decodeCertificate(crlf + "\r\n"), der) << length;
    EXPECT_EQ(decodeCertificate("\n" + text + "\n\n"), der) << length;
  }
}

TEST(PemTest, DecodingRefusesAnythingButOneWellFormedCertificateDocument) {
  std::string good = certificate(sequence(100));
  std::string shortLine = good;
  shortLine.erase(shortLine.find('\n') + 10, 1);  // first body line now 63 characters
  std::string badCharacter = good;
  badCharacter[good.find('\n') + 5] = '*';
  struct Case {
    std::string text;
    PemError::Reason reason;
  } cases[] = {
      {"", PemError::Reason::noDocument},
      {"hello", PemError::Reason::noDocument},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", PemError::Reason::wrongLabel},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END PUBLIC KEY-----", PemError::Reason::wrongLabel},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", PemError::Reason::noDocument},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----", PemError::Reason::badBase64},
      {shortLine, PemError::Reason::badLineLength},
      {badCharacter, PemError::Reason::badBase64},
      {good + "\n" + good, PemError::Reason::trailingText},
      {"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----", PemError::Reason::badBase64},
      {"-----BEGIN CERTIFICATE-----\nA=AA\n-----END CERTIFICATE-----", PemError::Reason::badBase64},
      // Bits under the fill must be zero: "AB==" would be a second spelling of "AA==".
      {"-----BEGIN CERTIFICATE-----\nAB==\n-----END CERTIFICATE-----", PemError::Reason::badBase64},
  };
  for (const auto& testCase : cases) {
    try {
      decodeCertificate(testCase.text);
      ADD_FAILURE() << "accepted: " << testCase.text;
    } catch (const PemError& error) {
      EXPECT_EQ(error.reason(), testCase.reason) << testCase.text << " -> " << error.what();
    }
  }
}

}  // namespace
}  // namespace wirelark::pem
