#include "ca/trust_check.h"

#include <gtest/gtest.h>

#include "ca/nss_database.h"
#include "ca/root_ca.h"
#include "ca_test_support.h"
#include "shared/base/shared_storage.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

TEST(NSSDatabaseTest, ListingGivesNicknamesWithSpacesAndTheirTrustFlags) {
  const std::string listing =
      "\n"
      "Certificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n"
      "\n"
      "Wirelark CA 1a2b3c4d                                         C,,  \n"
      "My Personal Cert                                             u,u,u\n"
      "Email Only                                                   ,C,\r\n"
      "Valid CA                                                     CT,c,c\n"
      "Untrusted                                                    ,,\n";
  std::vector<NSSDatabase::Entry> expected = {{"Wirelark CA 1a2b3c4d", "C,,"},
                                              {"My Personal Cert", "u,u,u"},
                                              {"Email Only", ",C,"},
                                              {"Valid CA", "CT,c,c"},
                                              {"Untrusted", ",,"}};
  EXPECT_EQ(NSSDatabase::parseListing(listing), expected);
  EXPECT_TRUE(NSSDatabase::parseListing("").empty());
}

TEST(NSSDatabaseTest, NicknameIsTheCommonNameAndAShortHashOfTheBytes) {
  auto nickname = NSSDatabase::nicknameFor({1, 2, 3}, "Wirelark CA");
  EXPECT_TRUE(nickname.starts_with("Wirelark CA "));
  EXPECT_EQ(nickname.size(), std::string("Wirelark CA ").size() + 8);
  EXPECT_NE(nickname, NSSDatabase::nicknameFor({1, 2, 4}, "Wirelark CA"));
}

TEST(TrustCheckStateTest, RawValuesConvertExactly) {
  struct Case {
    std::string text;
    std::optional<TrustCheck::State> state;
  } cases[] = {
      {"noCA", TrustCheck::State::noCA},
      {"untrusted", TrustCheck::State::untrusted},
      {"trusted", TrustCheck::State::trusted},
      {"Trusted", std::nullopt},
      {"", std::nullopt},
      {"trusted ", std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(TrustCheck::fromRawValue(testCase.text), testCase.state) << testCase.text;
    if (testCase.state) {
      EXPECT_EQ(TrustCheck::rawValue(*testCase.state), testCase.text);
    }
  }
}

// A private HOME with its own NSS database, and a private shared root for the CA files.
class TrustCheckTest : public ::testing::Test {
 protected:
  TrustCheckTest()
      : home("HOME", temp.path().string()),
        dataHome("XDG_DATA_HOME", (temp.path() / "data").string()),
        database(runner, temp.path() / ".pki" / "nssdb") {}
  void SetUp() override { SharedStorage::setRoot(temp.path() / "shared"); }
  void TearDown() override { SharedStorage::setRoot(std::nullopt); }

  std::string listing() {
    return testing::runTool({"certutil", "-L", "-d", "sql:" + database.directory().string()})
        .output;
  }

  testing::TempDir temp;
  testing::ScopedEnv home;
  testing::ScopedEnv dataHome;
  ProcessRunner runner;
  NSSDatabase database;
};

TEST_F(TrustCheckTest, NewRootIsCreatedAndUntrusted) {
  EXPECT_FALSE(RootCA::exists());
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
  EXPECT_TRUE(RootCA::exists());
  EXPECT_FALSE(database.exists());  // asking never creates the database
}

TEST_F(TrustCheckTest, RootTrustedForTlsServersInNSSIsTrustedAndOnlyThat) {
  RootCA root = RootCA::loadOrCreate();
  ASSERT_TRUE(database.create().succeeded());
  std::string nickname = NSSDatabase::nicknameFor(root.certificateDER(), RootCA::commonName);

  struct Step {
    std::string trust;
    TrustCheck::State expected;
  } steps[] = {
      {",C,", TrustCheck::State::untrusted},  // e-mail only
      {"c,,", TrustCheck::State::untrusted},  // a valid CA, not a trust anchor
      {"C,,", TrustCheck::State::trusted},
      {",,", TrustCheck::State::untrusted},
  };
  auto added = database.add(root.certificateDER(), nickname, ",,");
  ASSERT_TRUE(added.succeeded()) << added.standardError;
  for (const auto& step : steps) {
    ASSERT_TRUE(database.setTrust(nickname, step.trust).succeeded());
    EXPECT_EQ(TrustCheck::evaluate(), step.expected) << step.trust << "\n" << listing();
  }
  ASSERT_TRUE(database.setTrust(nickname, "C,,").succeeded());
  ASSERT_TRUE(database.remove(nickname).succeeded());
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
}

TEST_F(TrustCheckTest, CertificateOfANicknameIsItsOwnAmongRootsOfTheSameSubject) {
  RootCA current = RootCA::loadOrCreate();
  const RootCA& other = testing::sharedRoot();  // same subject, other key
  ASSERT_TRUE(database.create().succeeded());
  auto oldNickname = NSSDatabase::nicknameFor(other.certificateDER(), RootCA::commonName);
  auto newNickname = NSSDatabase::nicknameFor(current.certificateDER(), RootCA::commonName);
  ASSERT_TRUE(database.add(other.certificateDER(), oldNickname, "C,,").succeeded());
  ASSERT_TRUE(database.add(current.certificateDER(), newNickname, ",,").succeeded());
  EXPECT_EQ(database.certificate(oldNickname), other.certificateDER());
  EXPECT_EQ(database.certificate(newNickname), current.certificateDER());
  EXPECT_EQ(database.nicknameOf(current.certificateDER()), newNickname);
  // The other root is trusted, this one is not: the check must not confuse the two.
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
  ASSERT_TRUE(database.remove(oldNickname).succeeded());
  EXPECT_EQ(database.nicknameOf(current.certificateDER()), newNickname);
  EXPECT_FALSE(database.nicknameOf(other.certificateDER()));
}

TEST(TrustCheckNoRootTest, RootThatCannotBeMadeGivesNoCA) {
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  SharedStorage::setRoot(std::nullopt);
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::noCA);
}

}  // namespace
}  // namespace wirelark
