#include "system/ca_trust_manager.h"

#include <openssl/x509.h>

#include <optional>

#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "system/system_log.h"

namespace wirelark {

namespace {

void log(const std::string& message) {
  static const SystemLog trustLog(SystemLog::desktopSubsystem, "CATrust");
  trustLog.notice(message);
}

// The parsed certificate, or nothing when the bytes are not exactly one DER certificate.
X509Ptr parse(const CATrustManager::Bytes& der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

// Absent when the subject holds no common name at all, which is not the same as an empty one.
std::optional<std::string> commonNameOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int length =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return std::nullopt;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

CATrustManager::Failure failure(CATrustManager::Failure::Kind kind, const CommandResult& result) {
  return CATrustManager::Failure(kind, result.status, firstLine(result.standardError));
}

std::optional<NSSDatabase> database(CommandRunner& runner) {
  auto directory = NSSDatabase::defaultDirectory();
  if (!directory) return std::nullopt;
  return NSSDatabase(runner, *directory);
}

// The nicknames of the certificates named `commonName` that are not `keeping`, in listing order.
std::vector<std::string> staleNicknames(NSSDatabase& nss, const CATrustManager::Bytes& keeping,
                                        std::string_view commonName) {
  std::vector<std::string> stale;
  for (const auto& entry : nss.entries()) {
    auto der = nss.certificate(entry.nickname);
    if (!der || *der == keeping) continue;
    auto certificate = parse(*der);
    // A certificate without a common name carries no root's name, so it is never stale.
    if (certificate && commonNameOf(certificate.get()) == std::optional<std::string>(commonName)) {
      stale.push_back(entry.nickname);
    }
  }
  return stale;
}

}  // namespace

CATrustManager::Failure::Failure(Kind kind, std::int32_t status, std::string systemMessage)
    : kind_(kind), status_(status) {
  std::string message = systemMessage.empty() ? "unknown" : systemMessage;
  switch (kind) {
    case Kind::keychain:
      description_ = "Keychain error " + std::to_string(status) + ": " + message;
      break;
    case Kind::trustSettings:
      description_ = "Trust settings error " + std::to_string(status) + ": " + message;
      break;
    case Kind::notACertificate:
      description_ = "The certificate could not be read.";
      break;
    case Kind::cancelledByUser:
      description_ = "Authorization was cancelled.";
      break;
  }
}

CommandRunner& CATrustManager::defaultRunner() {
  // Stateless: one shared instance serves every thread.
  static ProcessRunner runner;
  return runner;
}

void CATrustManager::install(const Bytes& certificateDER, CommandRunner& runner) {
  auto certificate = parse(certificateDER);
  if (!certificate) throw Failure(Failure::Kind::notACertificate);
  auto nss = database(runner);
  if (!nss) throw Failure(Failure::Kind::keychain, -1, "HOME is not set");
  if (auto created = nss->create(); !created.succeeded()) {
    throw failure(Failure::Kind::keychain, created);
  }
  std::string commonName = commonNameOf(certificate.get()).value_or("");
  // Adding bytes that are already stored keeps their old nickname and would reset their trust, so
  // a stored copy is trusted where it is.
  auto nickname = nss->nicknameOf(certificateDER);
  if (!nickname) {
    nickname = NSSDatabase::nicknameFor(certificateDER, commonName);
    auto added = nss->add(certificateDER, *nickname, NSSDatabase::serverAuthorityTrust);
    if (!added.succeeded()) throw failure(Failure::Kind::keychain, added);
  }
  auto trusted = nss->setTrust(*nickname, NSSDatabase::serverAuthorityTrust);
  if (!trusted.succeeded()) throw failure(Failure::Kind::trustSettings, trusted);
  log("root certificate installed and trusted for this user");
  removeStaleRoots(certificateDER, commonName, runner);
}

void CATrustManager::uninstall(const Bytes& certificateDER, CommandRunner& runner) {
  if (!parse(certificateDER)) throw Failure(Failure::Kind::notACertificate);
  auto nss = database(runner);
  if (nss && nss->exists()) {
    if (auto nickname = nss->nicknameOf(certificateDER)) {
      auto untrusted = nss->setTrust(*nickname, NSSDatabase::noTrust);
      if (!untrusted.succeeded()) throw failure(Failure::Kind::trustSettings, untrusted);
      auto removed = nss->remove(*nickname);
      if (!removed.succeeded()) throw failure(Failure::Kind::keychain, removed);
    }
  }
  log("root certificate removed");
}

int CATrustManager::staleRootCount(const Bytes& keeping, std::string_view commonName,
                                   CommandRunner& runner) {
  auto nss = database(runner);
  if (!nss) return 0;
  return static_cast<int>(staleNicknames(*nss, keeping, commonName).size());
}

int CATrustManager::removeStaleRoots(const Bytes& keeping, std::string_view commonName,
                                     CommandRunner& runner) {
  auto nss = database(runner);
  if (!nss) return 0;
  int removed = 0;
  for (const auto& nickname : staleNicknames(*nss, keeping, commonName)) {
    if (nss->remove(nickname).succeeded()) ++removed;
  }
  if (removed > 0) {
    log("removed " + std::to_string(removed) + " stale root certificate(s) named " +
        std::string(commonName));
  }
  return removed;
}

bool CATrustManager::hasTrustSettings(const Bytes& certificateDER, CommandRunner& runner) {
  if (!parse(certificateDER)) return false;
  auto nss = database(runner);
  if (!nss) return false;
  for (const auto& entry : nss->entries()) {
    if (nss->certificate(entry.nickname) != certificateDER) continue;
    return entry.trust.find_first_not_of(',') != std::string::npos;
  }
  return false;
}

bool CATrustManager::isInKeychain(const Bytes& certificateDER, CommandRunner& runner) {
  if (!parse(certificateDER)) return false;
  auto nss = database(runner);
  return nss && nss->nicknameOf(certificateDER).has_value();
}

}  // namespace wirelark
