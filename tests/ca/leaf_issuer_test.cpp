#include "ca/leaf_issuer.h"

#include <gtest/gtest.h>

#include <thread>

#include "ca/crypto_error.h"
#include "ca_test_support.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::hex;

class LeafIssuerTest : public ::testing::Test {};

std::string commonName(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  EXPECT_EQ(X509_NAME_entry_count(name), 1);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
          static_cast<size_t>(ASN1_STRING_length(value))};
}

std::vector<std::uint8_t> serial(X509* certificate) {
  BIGNUMPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  std::vector<std::uint8_t> bytes(static_cast<size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), bytes.data());
  return bytes;
}

TEST_F(LeafIssuerTest, HostNamesAreKeptAsGivenAndIpLiteralsGetAnIpAddressEntry) {
  struct Case {
    std::string host;
    std::string alternativeNameHex;
  } cases[] = {
      {"example.com", "300d820b" + hex(testing::bytesOf("example.com"))},
      {"MiXeD.Example.ORG", "30138211" + hex(testing::bytesOf("MiXeD.Example.ORG"))},
      {"", "30028200"},
      {"127.0.0.1", "300687047f000001"},
      {"::1", "30128710" + std::string(30, '0') + "01"},
      {"[::1]", "30128710" + std::string(30, '0') + "01"},
      {"fe80::1:2", "30128710fe80" + std::string(20, '0') + "00010002"},
      {"127.1", "30078205" + hex(testing::bytesOf("127.1"))},  // not a dotted quad
  };
  for (const auto& testCase : cases) {
    auto leaf = testing::sharedIssuer().issue(testCase.host, 397);
    EXPECT_EQ(commonName(leaf.certificate()), testCase.host);
    EXPECT_EQ(hex(testing::extension(leaf.certificate(), NID_subject_alt_name).der),
              testCase.alternativeNameHex)
        << testCase.host;
  }
}

TEST_F(LeafIssuerTest, VerifiersMatchTheLeafToItsHostNameOrAddress) {
  for (const std::string host : {"localhost", "127.0.0.1", "::1"}) {
    auto leaf = testing::sharedIssuer().issue(host, 397);
    bool address = host != "localhost";
    int matched = address
                      ? X509_check_ip_asc(leaf.certificate(), host.c_str(), 0)
                      : X509_check_host(leaf.certificate(), host.c_str(), host.size(), 0, nullptr);
    EXPECT_EQ(matched, 1) << host;
  }
}

TEST_F(LeafIssuerTest, NonAsciiHostOrUnencodableValidityFailsAndTheIssuerStaysUsable) {
  EXPECT_THROW(testing::sharedIssuer().issue("b\xC3\xBC"
                                             "cher.example",
                                             397),
               CryptoError);
  EXPECT_THROW(testing::sharedIssuer().issue("far.example", 3'000'000), CryptoError);
  EXPECT_NO_THROW(testing::sharedIssuer().issue("after.example", 397));
}

TEST_F(LeafIssuerTest, LeavesShareTheIssuerKeyButNotTheirSerial) {
  auto first = testing::sharedIssuer().issue("same.example", 397);
  auto second = testing::sharedIssuer().issue("same.example", 397);
  EXPECT_NE(serial(first.certificate()), serial(second.certificate()));
  EXPECT_EQ(
      EVP_PKEY_eq(X509_get0_pubkey(first.certificate()), X509_get0_pubkey(second.certificate())),
      1);
  EXPECT_EQ(first.privateKeyPEM(), second.privateKeyPEM());
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(first.certificate()),
                 X509_get0_notBefore(second.certificate()));
  EXPECT_EQ(days, 0);
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, 60);  // issued one after the other, however slowly a busy machine does it

  LeafIssuer other(testing::sharedRoot());
  EXPECT_NE(other.issue("same.example", 397).privateKeyPEM(), first.privateKeyPEM());
}

TEST_F(LeafIssuerTest, IssuingFromSeveralThreadsAtOnceGivesValidLeaves) {
  std::vector<std::thread> threads;
  std::vector<int> verified(8, 0);
  for (size_t i = 0; i < verified.size(); ++i) {
    threads.emplace_back([&verified, i] {
      auto leaf = testing::sharedIssuer().issue("host" + std::to_string(i) + ".example", 397);
      verified[i] = X509_verify(leaf.certificate(), testing::sharedRoot().privateKey());
    });
  }
  for (auto& thread : threads) thread.join();
  for (int result : verified) EXPECT_EQ(result, 1);
}

// A real TLS server presenting a leaf, and a real client that trusts only the root.
class LeafHandshakeTest : public LeafIssuerTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(LeafHandshakeTest, CurlTrustingTheRootCompletesTheHandshake) {
  std::string host = GetParam();
  testing::TempDir temp;
  auto leaf = testing::sharedIssuer().issue(host, 397);
  testing::writeFile(temp / "leaf.pem", leaf.certificatePEM());
  testing::writeFile(temp / "key.pem", leaf.privateKeyPEM());
  testing::writeFile(temp / "root.pem", testing::sharedRoot().certificatePEM());
  std::uint16_t port = testing::freeLoopbackPort();
  testing::BackgroundTool server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       (temp / "leaf.pem").string(), "-key", (temp / "key.pem").string(), "-www", "-quiet"},
      temp / "server.log");
  ASSERT_TRUE(testing::waitForListener(port, std::chrono::seconds(10)))
      << testing::readFile(temp / "server.log");
  std::string url = "https://" + host + ":" + std::to_string(port) + "/";
  auto curl = testing::runTool(
      {"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "20", "--resolve",
       "localhost:" + std::to_string(port) + ":127.0.0.1", "--cacert", (temp / "root.pem").string(),
       "--output", "/dev/null", "--write-out", "%{http_code} %{ssl_verify_result}", url});
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_EQ(curl.output, "200 0");

  // The same client refuses the leaf under another name.
  auto wrongName =
      testing::runTool({"curl", "--silent", "--noproxy", "*", "--max-time", "20", "--resolve",
                        "other.example:" + std::to_string(port) + ":127.0.0.1", "--cacert",
                        (temp / "root.pem").string(), "--output", "/dev/null",
                        "https://other.example:" + std::to_string(port) + "/"});
  EXPECT_NE(wrongName.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LeafHandshakeTest, ::testing::Values("localhost", "127.0.0.1"),
                         [](const auto& info) {
                           return std::string(info.param) == "localhost" ? "Localhost"
                                                                         : "Ipv4Loopback";
                         });

}  // namespace
}  // namespace wirelark
