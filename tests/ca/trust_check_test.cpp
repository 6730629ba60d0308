/*
 * Tests the trust check and the NSS database wrapper it reads, both offline and against a real
 * certutil database. The offline tests cover parsing of a certutil listing, nickname making and
 * exact conversion of the trust state to and from text. TrustCheckTest points HOME and
 * XDG_DATA_HOME into a temporary directory and builds an NSSDatabase under .pki/nssdb there, so
 * check() creates its root CA in the private shared root and reads only that database. The later
 * tests import several certificates of one subject, some under a shared nickname, to show that
 * certificates() and removeCertificates() work on each certificate. They also check that no
 * scratch files are left in the database directory afterwards.
 */
#include "ca/trust_check.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>

#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "ca/root_ca.h"
#include "ca/x509_builder.h"
#include "ca_test_support.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

// The listing uses certutil's column layout: nickname, padding, then the trust triple. The
// expectations show that nicknames keep their inner spaces, trailing blanks and a carriage return
// are dropped, header lines give no entry, and an empty triple ",," is still an entry.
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
  // An empty listing gives an empty list of entries.
  EXPECT_TRUE(NSSDatabase::parseListing("").empty());
}

TEST(NSSDatabaseTest, NicknameIsTheCommonNameAndAShortHashOfTheBytes) {
  auto nickname = NSSDatabase::nicknameFor({1, 2, 3}, "Wirelark CA");
  EXPECT_TRUE(nickname.starts_with("Wirelark CA "));
  // The nickname is the common name, a space and eight more characters. Changing one input byte
  // changes those characters, so two certificates of one subject get different nicknames.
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
    // Matching is exact: a different case, the empty string and a trailing space all give nullopt.
    EXPECT_EQ(TrustCheck::fromRaw(testCase.text), testCase.state) << testCase.text;
    if (testCase.state) {
      // Each known state converts back to the very text it was parsed from.
      EXPECT_EQ(TrustCheck::rawValue(*testCase.state), testCase.text);
    }
  }
}

// A private HOME with its own NSS database, and a private shared root for the CA files.
class TrustCheckTest : public testing::SharedRootTest {
 protected:
  // Members are built in declaration order, so HOME and XDG_DATA_HOME already point into temp
  // before runner and database are made. The database path mirrors the per-user NSS location under
  // that private HOME.
  TrustCheckTest()
      : SharedRootTest("shared"),
        home("HOME", temp.path().string()),
        dataHome("XDG_DATA_HOME", (temp.path() / "data").string()),
        database(runner, temp.path() / ".pki" / "nssdb") {}

  // The raw certutil listing is used only to show the database contents in failure messages.
  std::string listing() {
    return testing::runTool({"certutil", "-L", "-d", "sql:" + database.directory().string()})
        .output;
  }

  testing::ScopedEnv home;
  testing::ScopedEnv dataHome;
  ProcessRunner runner;
  NSSDatabase database;
};

TEST_F(TrustCheckTest, NewRootIsCreatedAndUntrusted) {
  EXPECT_FALSE(RootCA::exists());
  auto report = TrustCheck::check();
  EXPECT_EQ(report.state, TrustCheck::State::untrusted);
  // Made just now, given to no store: not installed, so nothing to install "again".
  EXPECT_FALSE(report.installed);
  EXPECT_TRUE(RootCA::exists());
  EXPECT_FALSE(database.exists());  // asking never creates the database
  ASSERT_TRUE(database.create().succeeded());
  // Even once an empty database exists, the fresh root is not reported as installed, because
  // nothing added it.
  EXPECT_FALSE(TrustCheck::check().installed);
}

TEST_F(TrustCheckTest, RootTrustedForTlsServersInNSSIsTrustedAndOnlyThat) {
  RootCA root = RootCA::loadOrCreate();
  ASSERT_TRUE(database.create().succeeded());
  std::string nickname = NSSDatabase::nicknameFor(root.certificateDER(), RootCA::commonName);

  // The same certificate gets each set of flags in turn. Only "C" in the first (SSL) field makes
  // the state trusted.
  struct Step {
    std::string trust;
    TrustCheck::State expected;
  } steps[] = {
      {",C,", TrustCheck::State::untrusted},  // e-mail only
      {"c,,", TrustCheck::State::untrusted},  // a valid CA, not a trust anchor
      {"C,,", TrustCheck::State::trusted},
      {",,", TrustCheck::State::untrusted},
  };
  // The certificate is added with no trust first, so that setTrust in the loop has a nickname to
  // change.
  auto added = database.add(root.certificateDER(), nickname, ",,");
  ASSERT_TRUE(added.succeeded()) << added.standardError;
  for (const auto& step : steps) {
    ASSERT_TRUE(database.setTrust(nickname, step.trust).succeeded());
    auto report = TrustCheck::check();
    EXPECT_EQ(report.state, step.expected) << step.trust << "\n" << listing();
    // In the store under any flags: installed, whether trusted or refused.
    EXPECT_TRUE(report.installed) << step.trust;
  }
  // Trust is set back to C,, before removal, so the final untrusted result comes from the removal
  // and not from the flags of the last step.
  ASSERT_TRUE(database.setTrust(nickname, "C,,").succeeded());
  ASSERT_TRUE(database.remove(nickname).succeeded());
  auto removed = TrustCheck::check();
  EXPECT_EQ(removed.state, TrustCheck::State::untrusted);
  EXPECT_FALSE(removed.installed);
}

// The root `root` as it would have been had it been made in 2020: same subject, earlier validity,
// so certutil lists it after a current root when it exports their subject.
NSSDatabase::Bytes olderCopy(const RootCA& root) {
  // The duplicate keeps the subject and public key. Only the validity and serial number change,
  // and it is signed again with the same private key so its signature matches.
  X509Ptr older(X509_dup(root.certificate()));
  ASN1TimePtr notBefore(ASN1_TIME_set(nullptr, 1577836800));  // 2020-01-01
  ASN1TimePtr notAfter(ASN1_TIME_set(nullptr, 2524608000));   // 2050-01-01
  X509_set1_notBefore(older.get(), notBefore.get());
  X509_set1_notAfter(older.get(), notAfter.get());
  // NSS refuses a second certificate with the same issuer and serial number.
  ASN1_INTEGER_set(X509_get_serialNumber(older.get()), 2020);
  // If signing failed, the returned DER would still carry the signature of the unchanged
  // certificate.
  EXPECT_GT(X509_sign(older.get(), root.privateKey(), EVP_sha256()), 0);
  return x509::der(older.get());
}

// Returns true when any entry in the directory has a name starting with ".wirelark-scratch-". The
// tests call it after certificates() and removeCertificates() to check that none of those files
// remain.
bool scratchCopiesLeft(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".wirelark-scratch-")) return true;
  }
  return false;
}

// The database holds three certificates of one subject: the older copy trusted C,, and the other
// root with c,, (both under the plain name), plus the current root with no trust under its own
// nickname.
TEST_F(TrustCheckTest, CertificatesOfOneSubjectAreToldApartByTheirOwnNickname) {
  RootCA current = RootCA::loadOrCreate();
  const RootCA& other = testing::sharedRoot();  // same subject, other key
  auto older = olderCopy(other);
  ASSERT_TRUE(database.create().succeeded());
  auto newNickname = NSSDatabase::nicknameFor(current.certificateDER(), RootCA::commonName);
  // Imported by hand under plain names; two of them even under the same one.
  ASSERT_TRUE(database.add(older, "Wirelark CA", "C,,").succeeded());
  ASSERT_TRUE(database.add(other.certificateDER(), "Wirelark CA", "c,,").succeeded());
  ASSERT_TRUE(database.add(current.certificateDER(), newNickname, ",,").succeeded());
  // certutil exports the whole subject for any one of its nicknames, newest root first.
  auto exported = testing::runTool(
      {"certutil", "-L", "-d", "sql:" + database.directory().string(), "-n", "Wirelark CA", "-a"});
  ASSERT_EQ(exported.status, 0);
  std::string_view begin = "-----BEGIN CERTIFICATE-----";
  size_t count = 0;
  // Each search starts one character past the last header found. The count of 3 shows that
  // exporting by one nickname yields every certificate of the subject, so the three can only be
  // told apart by their own nickname and flags.
  for (size_t at = exported.output.find(begin); at != std::string::npos;
       at = exported.output.find(begin, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);

  auto stored = database.certificates();
  ASSERT_TRUE(stored) << listing();
  std::vector<NSSDatabase::Certificate> expected = {
      {"Wirelark CA", "C,,", older},
      {"Wirelark CA", "c,,", other.certificateDER()},
      {newNickname, ",,", current.certificateDER()},
  };
  // Both sides are sorted by DER bytes, so the comparison does not depend on the order
  // certificates() returns.
  auto byBytes = [](const auto& a, const auto& b) { return a.der < b.der; };
  std::sort(stored->begin(), stored->end(), byBytes);
  std::sort(expected.begin(), expected.end(), byBytes);
  EXPECT_EQ(*stored, expected) << listing();
  // Only the certificate whose first trust field is "C" counts as a trusted server authority.
  EXPECT_EQ(database.trustedServerAuthorities(), std::vector<NSSDatabase::Bytes>{older});
  // Only the older root is trusted, and it did not sign anything of the current one.
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
  EXPECT_FALSE(scratchCopiesLeft(database.directory()));
}

// Removing the other root, which shares the plain nickname with the older copy, must leave the
// older copy in place with its C,, flags.
TEST_F(TrustCheckTest, RemovingCertificatesTakesExactlyThoseAndPutsNicknameSharersBack) {
  RootCA current = RootCA::loadOrCreate();
  const RootCA& other = testing::sharedRoot();
  auto older = olderCopy(other);
  ASSERT_TRUE(database.create().succeeded());
  auto newNickname = NSSDatabase::nicknameFor(current.certificateDER(), RootCA::commonName);
  ASSERT_TRUE(database.add(older, "Wirelark CA", "C,,").succeeded());
  ASSERT_TRUE(database.add(other.certificateDER(), "Wirelark CA", "c,,").succeeded());
  ASSERT_TRUE(database.add(current.certificateDER(), newNickname, "C,,").succeeded());

  struct Step {
    NSSDatabase::Bytes remove;
    std::vector<NSSDatabase::Certificate> left;
  } steps[] = {
      {other.certificateDER(),
       {{"Wirelark CA", "C,,", older}, {newNickname, "C,,", current.certificateDER()}}},
      {current.certificateDER(), {{"Wirelark CA", "C,,", older}}},
      {older, {}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(database.removeCertificates({step.remove}).succeeded());
    auto stored = database.certificates();
    ASSERT_TRUE(stored);
    auto byBytes = [](const auto& a, const auto& b) { return a.der < b.der; };
    auto expected = step.left;
    std::sort(stored->begin(), stored->end(), byBytes);
    std::sort(expected.begin(), expected.end(), byBytes);
    EXPECT_EQ(*stored, expected) << listing();
  }
  // Removing a certificate that is no longer stored still reports success.
  EXPECT_TRUE(database.removeCertificates({older}).succeeded());  // nothing left to remove
  EXPECT_FALSE(scratchCopiesLeft(database.directory()));
}

TEST(TrustCheckNoRootTest, RootThatCannotBeMadeGivesNoCA) {
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  // With HOME, XDG_DATA_HOME and the shared root all unset, the root CA has nowhere to be made, so
  // evaluate() reports noCA.
  SharedStorage::setRoot(std::nullopt);
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::noCA);
}

}  // namespace
}  // namespace wirelark
