#include "ca/root_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ca/cert_store.h"
#include "ca/crypto_error.h"
#include "ca/pem.h"
#include "ca/private_key_store.h"
#include "ca/x509_builder.h"
#include "ca_test_support.h"
#include "shared/base/file_io.h"
#include "shared/base/shared_storage.h"
#include "support/shared_root.h"
#include "support/temp_dir.h"

namespace wirelark {
namespace {

using testing::readFile;
using testing::writeFile;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RootCATest : public testing::SharedRootTest {
 protected:
  RootCATest() : SharedRootTest("shared") {}

  std::filesystem::path directory() const { return root() / "certificates"; }
  std::filesystem::path keyPath() const { return directory() / "wirelark-root-private-key.pem"; }
  std::filesystem::path certificatePath() const { return directory() / "wirelark-ca.pem"; }
};

TEST_F(RootCATest, CreatesBothFilesOnceAndReturnsTheSameRootAfterwards) {
  EXPECT_FALSE(RootCA::exists());
  RootCA first = RootCA::loadOrCreate();
  EXPECT_TRUE(RootCA::exists());
  EXPECT_EQ(modeOf(directory()), 0700u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  // A whole last line: the file joins other PEM files into a bundle.
  EXPECT_EQ(readFile(certificatePath()), first.certificatePEM() + "\n");
  std::string key = readFile(keyPath());
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(key.ends_with("-----END RSA PRIVATE KEY-----\n"));

  RootCA second = RootCA::loadOrCreate();
  EXPECT_EQ(second.certificateDER(), first.certificateDER());
  EXPECT_EQ(EVP_PKEY_eq(second.privateKey(), first.privateKey()), 1);
  EXPECT_EQ(readFile(keyPath()), key);
}

TEST_F(RootCATest, KeyFileIsPkcs1VersionZeroWithTwoPrimesAndPassesOpenSSLCheck) {
  RootCA::loadOrCreate();
  auto check = testing::runTool({"openssl", "rsa", "-in", keyPath().string(), "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("RSA key ok"), std::string::npos);
  auto asn1 = testing::runTool({"openssl", "asn1parse", "-in", keyPath().string()});
  ASSERT_EQ(asn1.status, 0) << asn1.output;
  // version 0, n, e, d, p, q, dp, dq, qinv: nine integers in one sequence, no other element.
  size_t integers = 0;
  for (size_t at = asn1.output.find("INTEGER"); at != std::string::npos;
       at = asn1.output.find("INTEGER", at + 1)) {
    ++integers;
  }
  EXPECT_EQ(integers, 9u);
  EXPECT_NE(asn1.output.find("INTEGER           :00\n"), std::string::npos) << asn1.output;
}

TEST_F(RootCATest, CertificateOfAnotherKeyIsReplacedByANewPair) {
  RootCA original = RootCA::loadOrCreate();
  std::string oldKey = readFile(keyPath());
  writeFile(certificatePath(), testing::sharedRoot().certificatePEM());
  RootCA replaced = RootCA::loadOrCreate();
  EXPECT_NE(replaced.certificateDER(), original.certificateDER());
  EXPECT_NE(replaced.certificateDER(), testing::sharedRoot().certificateDER());
  EXPECT_NE(readFile(keyPath()), oldKey);
  EXPECT_EQ(readFile(certificatePath()), replaced.certificatePEM() + "\n");
  EXPECT_EQ(RootCA::load().certificateDER(), replaced.certificateDER());
}

TEST_F(RootCATest, MissingCertificateFileMakesANewRootSilently) {
  RootCA original = RootCA::loadOrCreate();
  std::filesystem::remove(certificatePath());
  RootCA replaced = RootCA::loadOrCreate();
  EXPECT_NE(replaced.certificateDER(), original.certificateDER());
  EXPECT_TRUE(RootCA::exists());
}

TEST_F(RootCATest, CertificateFileThatIsNotUtf8CountsAsMissing) {
  RootCA::loadOrCreate();
  writeFile(certificatePath(), "\xff\xfe not text");
  try {
    RootCA::load();
    FAIL();
  } catch (const RootCA::CAError& error) {
    EXPECT_EQ(error.kind(), RootCA::CAError::Kind::notFound);
  }
}

TEST_F(RootCATest, UnreadableKeyThrowsAndTouchesNothing) {
  RootCA::loadOrCreate();
  std::string certificate = readFile(certificatePath());
  std::filesystem::remove(keyPath());
  std::filesystem::create_directory(keyPath());  // exists, but reading it fails
  try {
    RootCA::loadOrCreate();
    FAIL() << "a root was made over an unreadable key";
  } catch (const RootCA::CAError& error) {
    EXPECT_EQ(error.kind(), RootCA::CAError::Kind::unreadable);
    EXPECT_TRUE(error.underlying());
  }
  EXPECT_TRUE(std::filesystem::is_directory(keyPath()));
  EXPECT_EQ(readFile(certificatePath()), certificate);
}

TEST_F(RootCATest, DamagedFilesThrowTheParserErrorAndAreKept) {
  RootCA::loadOrCreate();
  std::string key = readFile(keyPath());
  std::string certificate = readFile(certificatePath());
  struct Case {
    std::string key;
    std::string certificate;
  } cases[] = {
      {"garbage", certificate},
      {key, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"},
      {key, certificate.substr(0, 100)},
      {key, pem::certificate({0x30, 0x03, 0x02, 0x01, 0x01})},
  };
  for (const auto& testCase : cases) {
    writeFile(keyPath(), testCase.key);
    writeFile(certificatePath(), testCase.certificate);
    EXPECT_THROW(RootCA::loadOrCreate(), std::exception);
    try {
      RootCA::loadOrCreate();
    } catch (const RootCA::CAError&) {
      ADD_FAILURE() << "a parse failure must not look like a missing root";
    } catch (...) {
    }
    EXPECT_EQ(readFile(keyPath()), testCase.key);
    EXPECT_EQ(readFile(certificatePath()), testCase.certificate);
  }
}

TEST_F(RootCATest, GarbageKeyWithoutCertificateIsReplaced) {
  fileio::makeDirectory(directory());
  writeFile(keyPath(), "garbage");
  RootCA root = RootCA::loadOrCreate();
  EXPECT_NE(readFile(keyPath()), "garbage");
  EXPECT_EQ(RootCA::load().certificateDER(), root.certificateDER());
}

TEST_F(RootCATest, KeyLinkPointingNowhereCountsAsNoKeyAndIsReplacedByANewRoot) {
  fileio::makeDirectory(directory());
  std::filesystem::create_symlink(temp.path() / "gone.pem", keyPath());
  EXPECT_EQ(PrivateKeyStore::loadResult(RootCA::keyAccount).kind,
            PrivateKeyStore::LoadResult::Kind::notFound);
  RootCA root = RootCA::loadOrCreate();
  EXPECT_FALSE(std::filesystem::is_symlink(keyPath()));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "gone.pem"));
  EXPECT_EQ(RootCA::load().certificateDER(), root.certificateDER());
}

TEST_F(RootCATest, KeyBelow2048BitsOrEncryptedIsRefused) {
  RootCA::loadOrCreate();
  auto small = testing::runTool({"openssl", "genrsa", "-traditional", "1024"});
  ASSERT_EQ(small.status, 0);
  writeFile(keyPath(), small.output);
  EXPECT_THROW(RootCA::load(), CryptoError);

  auto encrypted =
      testing::runTool({"openssl", "genrsa", "-aes128", "-passout", "pass:secret", "2048"});
  ASSERT_EQ(encrypted.status, 0);
  writeFile(keyPath(), encrypted.output);
  EXPECT_THROW(RootCA::load(), CryptoError);  // and no pass phrase prompt
}

TEST_F(RootCATest, Pkcs8KeyIsAccepted) {
  RootCA root = RootCA::loadOrCreate();
  auto pkcs8 =
      testing::runTool({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", keyPath().string()});
  ASSERT_EQ(pkcs8.status, 0);
  ASSERT_TRUE(pkcs8.output.starts_with("-----BEGIN PRIVATE KEY-----"));
  writeFile(keyPath(), pkcs8.output);
  EXPECT_EQ(RootCA::load().certificateDER(), root.certificateDER());
}

TEST_F(RootCATest, ExpiredRootStillLoads) {
  RootCA root = RootCA::loadOrCreate();
  X509Ptr expired(X509_dup(root.certificate()));
  ASN1TimePtr past(ASN1_TIME_set(nullptr, 946684800));  // 2000-01-01
  X509_set1_notAfter(expired.get(), past.get());
  X509_set1_notBefore(expired.get(), past.get());
  ASSERT_GT(X509_sign(expired.get(), root.privateKey(), EVP_sha256()), 0);
  pem::Bytes bytes = x509::der(expired.get());
  writeFile(certificatePath(), pem::certificate(bytes));
  EXPECT_EQ(RootCA::loadOrCreate().certificateDER(), bytes);
}

TEST_F(RootCATest, GenerateAndResetTouchOnlyWhatTheySay) {
  RootCA::generate();
  RootCA::generateUnpersisted();
  EXPECT_FALSE(std::filesystem::exists(keyPath()));
  EXPECT_FALSE(std::filesystem::exists(certificatePath()));
  RootCA::reset();  // nothing there: no failure
  RootCA::loadOrCreate();
  RootCA::reset();
  EXPECT_FALSE(std::filesystem::exists(keyPath()));
  EXPECT_FALSE(std::filesystem::exists(certificatePath()));
  EXPECT_FALSE(RootCA::exists());
}

TEST_F(RootCATest, ConcurrentCallersInOneProcessShareOneStoredRoot) {
  constexpr int callers = 6;
  std::vector<RootCA::Bytes> results(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&results, i] { results[i] = RootCA::loadOrCreate().certificateDER(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(RootCA::load().certificateDER(), results.front());
}

TEST_F(RootCATest, ConcurrentProcessesShareOneStoredRoot) {
  // The engine and the window are separate processes: only the folder lock orders them.
  constexpr int processes = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 1;
      try {
        auto der = RootCA::loadOrCreate().certificateDER();
        std::ofstream(temp.path() / ("result-" + std::to_string(i))) << testing::hex(der);
        code = 0;
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string stored = testing::hex(RootCA::load().certificateDER());
  for (int i = 0; i < processes; ++i) {
    EXPECT_EQ(readFile(temp.path() / ("result-" + std::to_string(i))), stored) << i;
  }
}

TEST(CertificatesDirectoryTest, WithoutSharedRootFilesLieInTheUserDataDirectoryItself) {
  testing::TempDir temp;
  testing::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  SharedStorage::setRoot(std::nullopt);
  EXPECT_EQ(CertStore::url(), temp.path() / "data" / "wirelark-ca.pem");
  EXPECT_EQ(PrivateKeyStore::fileURL("root-private-key"),
            temp.path() / "data" / "wirelark-root-private-key.pem");
}

TEST(CertificatesDirectoryTest, WithNoPrivatePlaceNothingIsWrittenToTheTemporaryDirectory) {
  testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", std::nullopt);
  SharedStorage::setRoot(std::nullopt);
  EXPECT_FALSE(CertStore::url());
  EXPECT_EQ(PrivateKeyStore::loadResult("root-private-key").kind,
            PrivateKeyStore::LoadResult::Kind::notFound);
  EXPECT_THROW(RootCA::loadOrCreate(), std::system_error);
}

TEST(KeyStoreTest, ReadWithoutKeyIsNotFoundAndLeavesTheFolderBehind) {
  testing::TempDir temp;
  testing::ScopedSharedRoot root(temp.path());
  EXPECT_EQ(PrivateKeyStore::loadResult("root-private-key").kind,
            PrivateKeyStore::LoadResult::Kind::notFound);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "certificates"));
  PrivateKeyStore::remove("root-private-key");
  CertStore::clear();
}

}  // namespace
}  // namespace wirelark
