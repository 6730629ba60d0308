/*
 * System tests of CATrustManager against the real certutil and a real NSS database in ~/.pki/nssdb
 * under a private HOME. Each test makes or loads a root through RootCA, drives install, uninstall
 * and the stale-root helpers, then checks the outcome both through CATrustManager's queries and
 * TrustCheck and through certutil's own listing. Runners that wrap or replace ProcessRunner make
 * chosen certutil runs do nothing or fail, so the tests can check that a change that did not hold,
 * or a tool error, surfaces as a Failure of the right kind.
 */
#include "system/ca_trust_manager.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>

#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "ca/root_ca.h"
#include "ca/trust_check.h"
#include "ca/x509_builder.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace wirelark {
namespace {

using Failure = CATrustManager::Failure;

// Each test gets its own HOME (so its own ~/.pki/nssdb) and its own shared root.
class CATrustManagerTest : public testing::SharedRootTest {
 protected:
  // The shared root is temp/shared rather than temp itself, since temp doubles as HOME;
  // XDG_DATA_HOME is moved under temp as well, so per-user data stays inside the test.
  CATrustManagerTest()
      : SharedRootTest("shared"),
        home("HOME", temp.path().string()),
        dataHome("XDG_DATA_HOME", (temp.path() / "data").string()) {}

  std::filesystem::path databaseDirectory() const { return temp.path() / ".pki" / "nssdb"; }
  // Prints each certificate nickname with its trust flags as certutil -L shows them; used by
  // trustOf and as the message of failed checks.
  std::string listing() {
    return testing::runTool({"certutil", "-L", "-d", "sql:" + databaseDirectory().string()}).output;
  }
  // The trust flags certutil lists for the nickname, or "" when it is not listed.
  std::string trustOf(const std::string& nickname) {
    std::smatch match;
    std::string text = listing();
    // The nickname must start a line and be followed by spaces and three comma-separated flag
    // groups: a line "Other CA   C,," yields "C,,", the trust install writes.
    std::regex line("(^|\n)" + nickname + " +([A-Za-z]*,[A-Za-z]*,[A-Za-z]*)");
    return std::regex_search(text, match, line) ? match[2].str() : "";
  }

  testing::ScopedEnv home;
  testing::ScopedEnv dataHome;
};

TEST_F(CATrustManagerTest, InstallTrustsTheRootForTlsServersAndUninstallRevertsIt) {
  RootCA root = RootCA::loadOrCreate();
  auto der = root.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  // A fresh HOME has no database yet, so the root starts out absent and untrusted.
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
  EXPECT_FALSE(CATrustManager::isInKeychain(der));

  CATrustManager::install(der);
  EXPECT_EQ(trustOf(nickname), "C,,") << listing();
  EXPECT_TRUE(CATrustManager::isInKeychain(der));
  EXPECT_TRUE(CATrustManager::hasTrustSettings(der));
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::trusted);
  // install must leave the database directory open to its owner only: the mode bits masked to
  // perms::all must equal exactly 0700.
  auto mode = std::filesystem::status(databaseDirectory()).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  CATrustManager::uninstall(der);
  EXPECT_EQ(trustOf(nickname), "") << listing();
  EXPECT_FALSE(CATrustManager::isInKeychain(der));
  EXPECT_FALSE(CATrustManager::hasTrustSettings(der));
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
}

TEST_F(CATrustManagerTest, InstallRemovesOlderRootsOfTheSameNameAndNothingElse) {
  // older comes from generate and current from loadOrCreate; the stale count of 1 checked below
  // shows they differ while sharing RootCA::commonName.
  RootCA older = RootCA::generate();
  CATrustManager::install(older.certificateDER());
  // An unrelated self-signed CA under another name, trusted by hand, must survive install's
  // removal of stale roots.
  auto unrelated =
      testing::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        (temp / "other.key").string(), "-out", (temp / "other.pem").string(),
                        "-subj", "/CN=Other CA", "-days", "5"});
  ASSERT_EQ(unrelated.status, 0) << unrelated.output;
  ASSERT_EQ(testing::runTool({"certutil", "-A", "-d", "sql:" + databaseDirectory().string(), "-n",
                              "Other CA", "-t", "C,,", "-a", "-i", (temp / "other.pem").string()})
                .status,
            0);

  RootCA current = RootCA::loadOrCreate();
  auto der = current.certificateDER();
  EXPECT_EQ(CATrustManager::staleRootCount(der, RootCA::commonName), 1);
  CATrustManager::install(der);
  EXPECT_FALSE(CATrustManager::isInKeychain(older.certificateDER())) << listing();
  EXPECT_EQ(trustOf(NSSDatabase::nicknameFor(der, RootCA::commonName)), "C,,") << listing();
  EXPECT_EQ(trustOf("Other CA"), "C,,") << listing();
  EXPECT_EQ(CATrustManager::staleRootCount(der, RootCA::commonName), 0);
  // install has already removed the older root, so a second removal finds nothing and returns 0.
  EXPECT_EQ(CATrustManager::removeStaleRoots(der, RootCA::commonName), 0);
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::trusted);
}

TEST_F(CATrustManagerTest, InstallingAgainSucceedsAndWritesTheTrustAgain) {
  RootCA root = RootCA::loadOrCreate();
  auto der = root.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  CATrustManager::install(der);
  // Clearing the flags by hand leaves the certificate in place, so the second install must write
  // the trust again rather than stop because the certificate is already present.
  ASSERT_EQ(testing::runTool({"certutil", "-M", "-d", "sql:" + databaseDirectory().string(), "-n",
                              nickname, "-t", ",,"})
                .status,
            0);
  EXPECT_FALSE(CATrustManager::hasTrustSettings(der));
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
  CATrustManager::install(der);
  EXPECT_EQ(trustOf(nickname), "C,,") << listing();
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::trusted);
}

TEST_F(CATrustManagerTest, BytesThatAreNotACertificateChangeNothing) {
  // Neither these bytes nor an empty buffer parse as a certificate; every call must throw
  // notACertificate or report false, and the database directory must never be created.
  CATrustManager::Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  for (auto bytes : {garbage, CATrustManager::Bytes{}}) {
    try {
      CATrustManager::install(bytes);
      ADD_FAILURE();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), Failure::Kind::notACertificate);
      EXPECT_EQ(failure.errorDescription(), "The certificate could not be read.");
    }
    EXPECT_THROW(CATrustManager::uninstall(bytes), Failure);
    EXPECT_FALSE(CATrustManager::isInKeychain(bytes));
    EXPECT_FALSE(CATrustManager::hasTrustSettings(bytes));
  }
  EXPECT_FALSE(std::filesystem::exists(databaseDirectory()));
}

TEST_F(CATrustManagerTest, UninstallingWhatIsNotThereSucceedsAndStaleCountsAreZero) {
  RootCA root = RootCA::loadOrCreate();
  // With no database at all, uninstall is no error and both stale-root helpers report 0.
  EXPECT_NO_THROW(CATrustManager::uninstall(root.certificateDER()));
  EXPECT_EQ(CATrustManager::staleRootCount(root.certificateDER(), RootCA::commonName), 0);
  EXPECT_EQ(CATrustManager::removeStaleRoots(root.certificateDER(), RootCA::commonName), 0);
}

TEST_F(CATrustManagerTest, CertificatesWithoutACommonNameAreNeverStaleRoots) {
  // A certificate named only by its organization is nobody's root of an empty name.
  auto other = testing::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-keyout", (temp / "o.key").string(), "-out",
                                 (temp / "o.pem").string(), "-subj", "/O=Someone", "-days", "5"});
  ASSERT_EQ(other.status, 0) << other.output;
  // The database is made through NSSDatabase directly, without CATrustManager, so the only
  // certificate in it is the one added by hand.
  ProcessRunner runner;
  NSSDatabase database(runner, databaseDirectory());
  ASSERT_TRUE(database.create().succeeded());
  ASSERT_EQ(testing::runTool({"certutil", "-A", "-d", "sql:" + databaseDirectory().string(), "-n",
                              "Someone", "-t", "C,,", "-a", "-i", (temp / "o.pem").string()})
                .status,
            0);
  RootCA root = RootCA::loadOrCreate();
  // An empty name must match nothing, and the hand-trusted certificate keeps its flags.
  EXPECT_EQ(CATrustManager::staleRootCount(root.certificateDER(), ""), 0);
  EXPECT_EQ(CATrustManager::removeStaleRoots(root.certificateDER(), ""), 0);
  EXPECT_EQ(trustOf("Someone"), "C,,") << listing();
}

// `root` as it would have been had it been made in 2020: same subject and key, earlier validity,
// its own serial number. certutil lists it after any current root when it exports their subject.
CATrustManager::Bytes olderCopy(const RootCA& root) {
  // The copy keeps subject, key and extensions; only validity and serial change, and it is signed
  // again with the root's key so it still verifies as self-signed.
  X509Ptr older(X509_dup(root.certificate()));
  ASN1TimePtr notBefore(ASN1_TIME_set(nullptr, 1577836800));  // 2020-01-01
  ASN1TimePtr notAfter(ASN1_TIME_set(nullptr, 2524608000));   // 2050-01-01
  X509_set1_notBefore(older.get(), notBefore.get());
  X509_set1_notAfter(older.get(), notAfter.get());
  // Issuer and serial together identify an X.509 certificate, so the copy needs a serial of its
  // own to be a separate certificate.
  ASN1_INTEGER_set(X509_get_serialNumber(older.get()), 2020);
  // X509_sign returns the signature's size, so a value above 0 means the copy was signed.
  EXPECT_GT(X509_sign(older.get(), root.privateKey(), EVP_sha256()), 0);
  return x509::der(older.get());
}

// An older root imported by hand under the plain common name, as a user or an earlier tool
// would: certutil's export of "Wirelark CA" then starts with the newer root.
TEST_F(CATrustManagerTest, OlderRootUnderAPlainNicknameIsStaleAndReplacedOnInstall) {
  auto older = olderCopy(RootCA::generate());
  RootCA current = RootCA::loadOrCreate();
  auto der = current.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  ProcessRunner runner;
  NSSDatabase database(runner, databaseDirectory());
  ASSERT_TRUE(database.create().succeeded());
  // Added under the plain common name rather than the nickname nicknameFor derives, so
  // isInKeychain(der) stays false while the older root already carries trust.
  ASSERT_TRUE(database.add(older, "Wirelark CA", "C,,").succeeded());
  EXPECT_EQ(CATrustManager::staleRootCount(der, RootCA::commonName), 1);
  EXPECT_FALSE(CATrustManager::isInKeychain(der));
  EXPECT_TRUE(CATrustManager::hasTrustSettings(older));

  // install must both add the current root under its derived nickname and delete the older one;
  // the empty trustOf result shows the plain nickname is gone.
  CATrustManager::install(der);
  EXPECT_EQ(trustOf(nickname), "C,,") << listing();
  EXPECT_EQ(trustOf("Wirelark CA"), "") << listing();
  EXPECT_FALSE(CATrustManager::isInKeychain(older)) << listing();
  EXPECT_EQ(CATrustManager::staleRootCount(der, RootCA::commonName), 0);
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::trusted);

  CATrustManager::uninstall(der);
  EXPECT_FALSE(CATrustManager::isInKeychain(der)) << listing();
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
}

TEST_F(CATrustManagerTest, UninstallRemovesTheGivenRootNotAnOlderOneNamedPlainly) {
  auto older = olderCopy(RootCA::generate());
  RootCA current = RootCA::loadOrCreate();
  auto der = current.certificateDER();
  std::string nickname = NSSDatabase::nicknameFor(der, RootCA::commonName);
  CATrustManager::install(der);
  // Imported after the install, so nothing cleaned it up yet.
  ProcessRunner runner;
  // No create() here: the install above has already made the database.
  NSSDatabase database(runner, databaseDirectory());
  ASSERT_TRUE(database.add(older, "Wirelark CA", "C,,").succeeded());
  EXPECT_EQ(CATrustManager::staleRootCount(der, RootCA::commonName), 1);
  EXPECT_TRUE(CATrustManager::isInKeychain(der));
  EXPECT_TRUE(CATrustManager::hasTrustSettings(der));

  CATrustManager::uninstall(der);
  EXPECT_FALSE(CATrustManager::isInKeychain(der)) << listing();
  EXPECT_EQ(trustOf(nickname), "") << listing();
  // Uninstalling touches only the given root: the older one stays, trusted as it was.
  EXPECT_EQ(trustOf("Wirelark CA"), "C,,") << listing();
  EXPECT_TRUE(CATrustManager::isInKeychain(older));
  // TrustCheck still reports untrusted, although an older root of the same common name stays
  // trusted.
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::untrusted);
}

TEST_F(CATrustManagerTest, RootSharingANicknameWithAnotherIsTrustedAloneAndRemovedAlone) {
  auto older = olderCopy(RootCA::generate());
  RootCA current = RootCA::loadOrCreate();
  auto der = current.certificateDER();
  ProcessRunner runner;
  NSSDatabase database(runner, databaseDirectory());
  ASSERT_TRUE(database.create().succeeded());
  // Both under one nickname: certutil alone could not trust or delete either of them alone.
  ASSERT_TRUE(database.add(older, "Wirelark CA", ",,").succeeded());
  ASSERT_TRUE(database.add(der, "Wirelark CA", ",,").succeeded());

  // install must tell the two apart: the current root ends up under its derived nickname with C,,
  // and the older one is removed.
  CATrustManager::install(der);
  EXPECT_EQ(trustOf(NSSDatabase::nicknameFor(der, RootCA::commonName)), "C,,") << listing();
  EXPECT_FALSE(CATrustManager::isInKeychain(older)) << listing();
  EXPECT_EQ(TrustCheck::evaluate(), TrustCheck::State::trusted);

  // The older root comes back under the plain nickname with trust, so uninstall can be seen to
  // delete only the given certificate and leave those flags alone.
  ASSERT_TRUE(database.add(older, "Wirelark CA", "C,,").succeeded());
  CATrustManager::uninstall(der);
  EXPECT_FALSE(CATrustManager::isInKeychain(der)) << listing();
  EXPECT_EQ(trustOf("Wirelark CA"), "C,,") << listing();
}

// Runs certutil for real, except that the runs named in `ignored` report success and do nothing.
class IgnoringRunner : public CommandRunner {
 public:
  explicit IgnoringRunner(std::vector<std::string> ignored) : ignored_(std::move(ignored)) {}
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    for (const auto& option : ignored_) {
      // Matches on the first argument only, the certutil subcommand such as -A, -M or -D; a match
      // returns status 0 with empty output and runs nothing.
      if (!arguments.empty() && arguments.front() == option) return {0, {}, {}};
    }
    return real_.run(path, arguments);
  }

 private:
  std::vector<std::string> ignored_;
  ProcessRunner real_;
};

TEST_F(CATrustManagerTest, AChangeThatDidNotHoldIsReportedAsAFailure) {
  RootCA root = RootCA::loadOrCreate();
  auto der = root.certificateDER();
  // Each case makes one certutil step report success without effect; CATrustManager must notice
  // that the change did not hold and throw that kind with status -1.
  struct Case {
    const char* name;
    std::vector<std::string> ignored;
    bool installFirst;
    Failure::Kind kind;
  } cases[] = {
      {"add ignored", {"-A"}, false, Failure::Kind::keychain},
      {"trust ignored", {"-M"}, true, Failure::Kind::trustSettings},
      {"delete ignored", {"-D"}, true, Failure::Kind::keychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts with no database, so no case sees what an earlier one left behind.
    std::filesystem::remove_all(databaseDirectory(), ignored);
    IgnoringRunner runner(c.ignored);
    try {
      if (c.installFirst) {
        CATrustManager::install(der);
        // For the trust case, install once for real and clear the flags by hand, so the second
        // install, with -M ignored, finds the certificate present but untrusted.
        if (c.ignored.front() == "-M") {
          ASSERT_EQ(
              testing::runTool({"certutil", "-M", "-d", "sql:" + databaseDirectory().string(), "-n",
                                NSSDatabase::nicknameFor(der, RootCA::commonName), "-t", ",,"})
                  .status,
              0);
          CATrustManager::install(der, runner);
        } else {
          // For the delete case the root was installed for real, and uninstall's -D does nothing,
          // so the certificate stays.
          CATrustManager::uninstall(der, runner);
        }
      } else {
        CATrustManager::install(der, runner);
      }
      ADD_FAILURE() << "no failure reported";
    } catch (const Failure& failure) {
      // Equality compares kind and status but not the message, so the description is streamed only
      // to explain a mismatch.
      EXPECT_EQ(failure, Failure(c.kind, -1)) << failure.errorDescription();
    }
  }
}

// Stands in for certutil: every run fails with the given status and message.
class FailingRunner : public CommandRunner {
 public:
  FailingRunner(int32_t status, std::string message) : status_(status), message_(message) {}
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
    // Records the path and first argument of each run, so the test can see how far CATrustManager
    // got before stopping.
    calls.push_back(path + " " + arguments.front());
    return {status_, {}, message_};
  }
  std::vector<std::string> calls;

 private:
  int32_t status_;
  std::string message_;
};

TEST_F(CATrustManagerTest, ToolFailuresBecomeKeychainFailuresWithTheToolsWords) {
  RootCA root = RootCA::loadOrCreate();
  FailingRunner runner(255, "certutil: function failed: SEC_ERROR_BAD_DATABASE\nmore\n");
  try {
    CATrustManager::install(root.certificateDER(), runner);
    ADD_FAILURE();
  } catch (const Failure& failure) {
    // The description names the store first and keeps only the first line of the tool's message:
    // the "more" line does not appear.
    EXPECT_EQ(failure, Failure(Failure::Kind::keychain, 255));
    // The store is named: with several stores, the message says which one failed.
    EXPECT_EQ(failure.errorDescription(),
              "~/.pki/nssdb: Keychain error 255: certutil: function failed: "
              "SEC_ERROR_BAD_DATABASE");
    EXPECT_EQ(failure.failedStores(), std::vector<std::string>{"~/.pki/nssdb"});
  }
  // One run only: creating the database with -N failed, and install went no further; the tool is
  // run by its full path /usr/bin/certutil.
  EXPECT_EQ(runner.calls, std::vector<std::string>{"/usr/bin/certutil -N"});
}

// An empty message reads as "unknown", and the two kinds built without a status print fixed
// sentences.
TEST(CATrustManagerFailureTest, DescriptionsAndEquality) {
  struct Case {
    Failure failure;
    std::string description;
  } cases[] = {
      {Failure(Failure::Kind::keychain, -1, ""), "Keychain error -1: unknown"},
      {Failure(Failure::Kind::trustSettings, 255, "bad"), "Trust settings error 255: bad"},
      {Failure(Failure::Kind::notACertificate), "The certificate could not be read."},
      {Failure(Failure::Kind::cancelledByUser), "Authorization was cancelled."},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.failure.errorDescription(), testCase.description);
  }
  // Same kind and status are equal even with messages "a" and "b"; a different kind or a different
  // status is not.
  EXPECT_EQ(Failure(Failure::Kind::keychain, 5, "a"), Failure(Failure::Kind::keychain, 5, "b"));
  EXPECT_FALSE(Failure(Failure::Kind::keychain, 5) == Failure(Failure::Kind::trustSettings, 5));
  EXPECT_FALSE(Failure(Failure::Kind::keychain, 5) == Failure(Failure::Kind::keychain, 6));
}

}  // namespace
}  // namespace wirelark
