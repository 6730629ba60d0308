// The generated root and leaf, read back by OpenSSL's own tools and parsers, against the profile.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "ca/leaf_issuer.h"
#include "ca/root_ca.h"
#include "ca_test_support.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::hex;

std::string textOf(const std::string& pem, const std::filesystem::path& file) {
  testing::writeFile(file, pem);
  auto text = testing::runTool({"openssl", "x509", "-in", file.string(), "-noout", "-text"});
  EXPECT_EQ(text.status, 0) << text.output;
  return text.output;
}

std::string asn1Of(const std::filesystem::path& file) {
  auto parsed = testing::runTool({"openssl", "asn1parse", "-in", file.string()});
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  return parsed.output;
}

std::vector<std::uint8_t> nameDER(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int length = i2d_X509_NAME(name, &der);
  OpenSSLBytes owned(der);
  return std::vector<std::uint8_t>(der, der + length);
}

std::int64_t lifetimeSeconds(X509* certificate) {
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                 X509_get0_notAfter(certificate));
  return std::int64_t(days) * 86'400 + seconds;
}

std::vector<int> extensionOrder(X509* certificate) {
  std::vector<int> nids;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i))));
  }
  return nids;
}

class CertificateProfileTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
};

TEST_F(CertificateProfileTest, RootMatchesTheProfileAsOpenSSLReadsIt) {
  const RootCA& root = testing::sharedRoot();
  std::string text = textOf(root.certificatePEM(), temp / "root.pem");
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: CN = Wirelark CA, O = Wirelark",
           "Subject: CN = Wirelark CA, O = Wirelark",
           "Public-Key: (2048 bit)",
           "Exponent: 65537 (0x10001)",
           "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n",
           "X509v3 Subject Key Identifier: \n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);

  std::string asn1 = asn1Of(temp / "root.pem");
  EXPECT_NE(asn1.find("UTF8STRING        :Wirelark CA"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("UTF8STRING        :Wirelark\n"), std::string::npos) << asn1;
  EXPECT_EQ(asn1.find("PRINTABLESTRING"), std::string::npos) << asn1;

  X509* cert = root.certificate();
  EXPECT_EQ(extensionOrder(cert),
            (std::vector<int>{NID_basic_constraints, NID_key_usage, NID_subject_key_identifier}));
  auto basic = testing::extension(cert, NID_basic_constraints);
  EXPECT_TRUE(basic.critical);
  EXPECT_EQ(hex(basic.der), "30030101ff");
  auto usage = testing::extension(cert, NID_key_usage);
  EXPECT_TRUE(usage.critical);
  EXPECT_EQ(hex(usage.der), "03020106");

  // SHA-1 over the RSAPublicKey DER, the BIT STRING's value.
  unsigned char* rsaPublicKey = nullptr;
  int length = i2d_PublicKey(root.privateKey(), &rsaPublicKey);
  OpenSSLBytes ownedKey(rsaPublicKey);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(rsaPublicKey, static_cast<size_t>(length), digest);
  auto keyID = testing::extension(cert, NID_subject_key_identifier);
  EXPECT_FALSE(keyID.critical);
  EXPECT_EQ(hex(keyID.der), "0414" + hex({digest, digest + SHA_DIGEST_LENGTH}));

  EXPECT_EQ(nameDER(X509_get_issuer_name(cert)), nameDER(X509_get_subject_name(cert)));
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(lifetimeSeconds(cert), 315'446'400);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
  auto notBefore = X509_get0_notBefore(cert);
  int daysAgo = 0;
  int secondsAgo = 0;
  ASN1_TIME_diff(&daysAgo, &secondsAgo, notBefore, nullptr);
  EXPECT_NEAR(daysAgo * 86'400 + secondsAgo, 86'400, 600);
}

TEST_F(CertificateProfileTest, LeafMatchesTheProfileAsOpenSSLReadsIt) {
  auto leaf = testing::sharedIssuer().issue("Example.COM", 397);
  std::string text = textOf(leaf.certificatePEM(), temp / "leaf.pem");
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: CN = Wirelark CA, O = Wirelark",
           "Subject: CN = Example.COM\n",
           "Public-Key: (2048 bit)",
           "X509v3 Basic Constraints: \n                CA:FALSE\n",
           "X509v3 Key Usage: \n                Digital Signature, Key Encipherment\n",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
           "X509v3 Subject Alternative Name: \n                DNS:Example.COM\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("critical"), std::string::npos);
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos);
  std::string asn1 = asn1Of(temp / "leaf.pem");
  EXPECT_NE(asn1.find("UTF8STRING        :Example.COM"), std::string::npos) << asn1;

  X509* cert = leaf.certificate();
  EXPECT_EQ(extensionOrder(cert), (std::vector<int>{NID_basic_constraints, NID_key_usage,
                                                    NID_ext_key_usage, NID_subject_alt_name}));
  EXPECT_EQ(hex(testing::extension(cert, NID_basic_constraints).der), "3000");
  EXPECT_EQ(hex(testing::extension(cert, NID_key_usage).der), "030205a0");
  EXPECT_EQ(hex(testing::extension(cert, NID_ext_key_usage).der), "300a06082b06010505070301");
  EXPECT_EQ(hex(testing::extension(cert, NID_subject_alt_name).der),
            "300d820b" + hex(testing::bytesOf("Example.COM")));
  EXPECT_EQ(lifetimeSeconds(cert), 398 * 86'400);
  EXPECT_EQ(nameDER(X509_get_issuer_name(cert)),
            nameDER(X509_get_subject_name(testing::sharedRoot().certificate())));
  EXPECT_EQ(X509_verify(cert, testing::sharedRoot().privateKey()), 1);

  testing::writeFile(temp / "root.pem", testing::sharedRoot().certificatePEM());
  auto verify = testing::runTool({"openssl", "verify", "-purpose", "sslserver", "-CAfile",
                                  (temp / "root.pem").string(), (temp / "leaf.pem").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(CertificateProfileTest, LeafKeyPemIsPkcs1WithLineFeedsAndMatchesTheCertificate) {
  auto leaf = testing::sharedIssuer().issue("a.test", 397);
  std::string key = leaf.privateKeyPEM();
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(key.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  testing::writeFile(temp / "key.pem", key);
  testing::writeFile(temp / "leaf.pem", leaf.certificatePEM());
  auto fromKey = testing::runTool(
      {"openssl", "rsa", "-in", (temp / "key.pem").string(), "-noout", "-modulus"});
  auto fromCert = testing::runTool(
      {"openssl", "x509", "-in", (temp / "leaf.pem").string(), "-noout", "-modulus"});
  EXPECT_EQ(fromKey.status, 0);
  EXPECT_EQ(fromKey.output, fromCert.output);
  EXPECT_EQ(leaf.caCertificateDER(), testing::sharedRoot().certificateDER());
}

}  // namespace
}  // namespace wirelark
