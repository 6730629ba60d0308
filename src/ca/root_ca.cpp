/*
 * Creates, stores and reloads the root authority. load reads the key through PrivateKeyStore and
 * the certificate through CertStore, parses both strictly, and requires their public keys to
 * match. loadOrCreate serialises callers with a process mutex and a folder flock, then generates
 * and persists a new pair only when load reports notFound or mismatch; an unreadable key is
 * rethrown, so an existing key is never overwritten. generate builds a self-signed certificate
 * through the x509 helpers, and the PEM forms come from pem.
 */
#include "ca/root_ca.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "ca/cert_store.h"
#include "ca/certificates_directory.h"
#include "ca/crypto_error.h"
#include "ca/pem.h"
#include "ca/private_key_store.h"
#include "ca/x509_builder.h"
#include "shared/base/file_io.h"
#include "shared/base/log.h"
#include "shared/base/text.h"
#include "shared/base/unique_fd.h"

namespace wirelark {

namespace {

constexpr std::int64_t oneDay = 86'400;
// 3650 × 86,400 = 315,360,000.
constexpr std::int64_t rootLifetime = 315'360'000;  // 3650 days of 86,400 seconds

const Log& rootLog() {
  static const Log log(Log::engineSubsystem, "RootCA");
  return log;
}

// Holds an exclusive flock on the certificates folder, so another process generating a root at
// the same moment waits for this one and then loads what it stored.
class FolderLock {
 public:
  FolderLock() {
    auto directory = CertificatesDirectory::current();
    if (!directory) return;
    // When the folder is absent or cannot be opened, no lock is taken and the caller goes on
    // without one.
    fd_.reset(::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return;
    // Retries only when a signal interrupts the wait; any other flock failure leaves the process
    // without the lock.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;  // closing releases the lock
};

// Returning 0 gives OpenSSL a zero-length pass phrase, so an encrypted key fails to load instead
// of prompting.
int refusePassphrase(char*, int, int, void*) noexcept { return 0; }

EVPKeyPtr parsePrivateKey(const std::string& bytes) {
  // Invalid UTF-8 is replaced, as a text reader would; PEM itself is ASCII.
  std::string text = text::repairUTF8(bytes);
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) CryptoError::raise("key text");
  // The callback refuses every pass phrase: an encrypted key is not ours and must not prompt.
  EVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (!key) CryptoError::raise("root key is not a PEM RSA private key");
  // PEM_read_bio_PrivateKey accepts any key type, so the RSA type is checked after parsing.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) throw CryptoError("root key is not an RSA key");
  if (EVP_PKEY_get_bits(key.get()) < 2048) throw CryptoError("root key is shorter than 2048 bits");
  return key;
}

X509Ptr parseCertificate(const std::string& text) {
  pem::Bytes der = pem::decodeCertificate(text);
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) CryptoError::raise("root certificate does not parse");
  // d2i_X509 moves cursor past what it consumed; bytes left over mean the body held more than one
  // DER structure.
  if (cursor != der.data() + der.size()) {
    throw CryptoError("root certificate is followed by extra bytes");
  }
  return certificate;
}

}  // namespace

const char* RootCA::CAError::what() const noexcept {
  switch (kind_) {
    case Kind::unreadable:
      return "root CA key unreadable";
    case Kind::notFound:
      return "root CA not found";
    case Kind::mismatch:
      return "root CA key and certificate do not match";
  }
  return "root CA error";
}

RootCA RootCA::generate() {
  EVPKeyPtr key = x509::generateRSAKey();
  X509NamePtr name(X509_NAME_new());
  if (!name) CryptoError::raise("name");
  x509::addUTF8Entry(name.get(), NID_commonName, commonName);
  x509::addUTF8Entry(name.get(), NID_organizationName, organizationName);

  std::int64_t now = x509::nowRounded();
  // Issuer and subject are the same name, so the certificate is self-signed; it starts one day
  // before now and ends 3650 days after.
  X509Ptr certificate =
      x509::newCertificate(name.get(), name.get(), now - oneDay, now + rootLifetime, key.get());
  X509* cert = certificate.get();

  BASIC_CONSTRAINTS constraints{};
  // Any nonzero value encodes cA as TRUE; pathlen stays unset, so no path length limit is written.
  constraints.ca = 0xFF;
  x509::addExtension(cert, NID_basic_constraints, &constraints, true);

  x509::addKeyUsage(cert, {5, 6}, true);  // keyCertSign, cRLSign

  // RFC 5280 method (1): SHA-1 over the subjectPublicKey BIT STRING's value.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_pubkey_digest(cert, EVP_sha1(), digest, &digestLength) != 1) {
    CryptoError::raise("key identifier");
  }
  ASN1OctetStringPtr keyID(ASN1_OCTET_STRING_new());
  if (!keyID || ASN1_OCTET_STRING_set(keyID.get(), digest, static_cast<int>(digestLength)) != 1) {
    CryptoError::raise("key identifier");
  }
  x509::addExtension(cert, NID_subject_key_identifier, keyID.get(), false);

  // Signing comes after every extension is added, since anything added later would not be covered
  // by the signature.
  x509::sign(cert, key.get());
  return RootCA(shareCertificate(std::move(certificate)), shareKey(std::move(key)));
}

RootCA RootCA::load() {
  auto keyResult = PrivateKeyStore::loadResult(keyAccount);
  if (keyResult.kind == PrivateKeyStore::LoadResult::Kind::unreadable) {
    throw CAError(CAError::Kind::unreadable, keyResult.error);
  }
  if (keyResult.kind == PrivateKeyStore::LoadResult::Kind::notFound) {
    throw CAError(CAError::Kind::notFound);
  }
  auto certificatePath = CertStore::url();
  std::optional<std::string> certificateText;
  if (certificatePath) certificateText = fileio::read(*certificatePath);
  // A missing or non-UTF-8 certificate file counts as notFound, so a stored key without a usable
  // certificate leads to a new pair.
  if (!certificateText || !text::isValidUTF8(*certificateText)) {
    throw CAError(CAError::Kind::notFound);
  }
  // A parse failure here throws CryptoError or PemError, not CAError, so loadOrCreateLocked does
  // not catch it and nothing is regenerated.
  EVPKeyPtr key = parsePrivateKey(keyResult.bytes);
  X509Ptr certificate = parseCertificate(*certificateText);
  // Compares the DER SubjectPublicKeyInfo of both; any difference means the two files belong to
  // different roots.
  if (x509::publicKeyInfoDER(certificate.get()) != x509::publicKeyInfoDER(key.get())) {
    throw CAError(CAError::Kind::mismatch);
  }
  return RootCA(shareCertificate(std::move(certificate)), shareKey(std::move(key)));
}

RootCA RootCA::loadOrCreate() {
  // The process lock orders the threads of this process; the folder lock orders the processes
  // (the engine and the window) that share the folder.
  static std::mutex processLock;
  std::lock_guard guard(processLock);
  FolderLock folderLock;
  return loadOrCreateLocked();
}

RootCA RootCA::loadOrCreateLocked() {
  try {
    return load();
  } catch (const CAError& error) {
    // Rethrown so that a key that exists but cannot be read is never replaced by a new one.
    if (error.kind() == CAError::Kind::unreadable) throw;
    if (error.kind() == CAError::Kind::mismatch) {
      rootLog().error("CA key and certificate do not match; generating a new pair");
    }
  }
  // Reached only after notFound or mismatch.
  RootCA root = generate();
  root.persist();
  rootLog().info("generated a new root CA");
  return root;
}

void RootCA::persist() const {
  auto keyPath = PrivateKeyStore::fileURL(keyAccount);
  auto certificatePath = CertStore::url();
  if (!keyPath || !certificatePath) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "no private folder for the root certificate");
  }
  // Created owner-only from the start (never written wider and narrowed later).
  fileio::writeAtomically(*keyPath, pem::rsaPrivateKey(x509::rsaPrivateKeyDER(key_.get())), 0600);
  // The key is written first; if the certificate write then fails, the next load finds no
  // certificate, reports notFound and generates a fresh pair.
  fileio::writeAtomically(*certificatePath, certificateFile(), 0600);
}

void RootCA::reset() {
  PrivateKeyStore::remove(keyAccount);
  CertStore::clear();
}

bool RootCA::exists() {
  try {
    load();
    return true;
  } catch (...) {
    return false;
  }
}

RootCA::Bytes RootCA::certificateDER() const { return x509::der(certificate_.get()); }

std::string RootCA::certificatePEM() const { return pem::certificate(certificateDER()); }

std::string RootCA::certificateFile() const { return certificatePEM() + "\n"; }

}  // namespace wirelark
