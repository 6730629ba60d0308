#include "system/ca_trust_manager.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

void log(const std::string& message) {
  static const Log trustLog(Log::desktopSubsystem, "CATrust");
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
  OpenSSLBytes owned(utf8);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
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

using Stored = std::vector<NSSDatabase::Certificate>;

// Outcomes that certutil reported as success but that did not hold are failures of their own: no
// tool status stands for them.
CATrustManager::Failure outcomeFailure(CATrustManager::Failure::Kind kind, const char* what) {
  return CATrustManager::Failure(kind, -1, what);
}

Stored readAll(NSSDatabase& nss) {
  auto stored = nss.certificates();
  if (!stored) {
    throw outcomeFailure(CATrustManager::Failure::Kind::keychain,
                         "the certificate database could not be read");
  }
  return std::move(*stored);
}

// certutil's -M and -D act on one certificate of a nickname only when no other shares it.
bool sharesNickname(const Stored& stored, const NSSDatabase::Certificate& certificate) {
  return std::count_if(stored.begin(), stored.end(), [&](const auto& other) {
           return other.nickname == certificate.nickname;
         }) > 1;
}

// The root's own nickname, unless another certificate already holds it.
std::string freeNickname(const Stored& stored, const CATrustManager::Bytes& der,
                         const std::string& commonName) {
  std::string base = NSSDatabase::nicknameFor(der, commonName);
  std::string nickname = base;
  auto taken = [&](const std::string& name) {
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& certificate) { return certificate.nickname == name; });
  };
  for (int n = 2; taken(nickname); ++n) nickname = base + " " + std::to_string(n);
  return nickname;
}

bool trustedForServers(const std::string& trust) {
  std::string_view sslFlags = std::string_view(trust).substr(0, trust.find(','));
  return sslFlags.find('C') != std::string_view::npos;
}

// The stored certificates named `commonName` whose bytes are not `keeping`, in listing order.
std::vector<CATrustManager::Bytes> staleRoots(const Stored& stored,
                                              const CATrustManager::Bytes& keeping,
                                              std::string_view commonName) {
  std::vector<CATrustManager::Bytes> stale;
  for (const auto& certificate : stored) {
    if (certificate.der == keeping) continue;
    if (std::find(stale.begin(), stale.end(), certificate.der) != stale.end()) continue;
    auto parsed = parse(certificate.der);
    // A certificate without a common name carries no root's name, so it is never stale.
    if (parsed && commonNameOf(parsed.get()) == std::optional<std::string>(commonName)) {
      stale.push_back(certificate.der);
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
  using Kind = Failure::Kind;
  auto certificate = parse(certificateDER);
  if (!certificate) throw Failure(Kind::notACertificate);
  auto nss = database(runner);
  if (!nss) throw Failure(Kind::keychain, -1, "HOME is not set");
  if (auto created = nss->create(); !created.succeeded()) throw failure(Kind::keychain, created);
  std::string commonName = commonNameOf(certificate.get()).value_or("");

  Stored stored = readAll(*nss);
  auto mine = NSSDatabase::find(stored, certificateDER);
  if (mine && sharesNickname(stored, *mine)) {
    // Its trust could not be set alone: it moves to a nickname of its own.
    auto removed = nss->removeCertificates({certificateDER});
    if (!removed.succeeded()) throw failure(Kind::keychain, removed);
    stored = readAll(*nss);
    mine = NSSDatabase::find(stored, certificateDER);
    if (mine) throw outcomeFailure(Kind::keychain, "the certificate could not be moved");
  }
  if (mine) {
    // Adding bytes that are already stored would keep their old nickname: trust them where they
    // are.
    auto trusted = nss->setTrust(mine->nickname, NSSDatabase::serverAuthorityTrust);
    if (!trusted.succeeded()) throw failure(Kind::trustSettings, trusted);
  } else {
    auto added = nss->add(certificateDER, freeNickname(stored, certificateDER, commonName),
                          NSSDatabase::serverAuthorityTrust);
    if (!added.succeeded()) throw failure(Kind::keychain, added);
  }

  auto installed = NSSDatabase::find(readAll(*nss), certificateDER);
  if (!installed) {
    throw outcomeFailure(Kind::keychain, "the certificate is not in the database after adding it");
  }
  if (!trustedForServers(installed->trust)) {
    throw outcomeFailure(Kind::trustSettings, "the certificate is not trusted after trusting it");
  }
  log("root certificate installed and trusted for this user");
  removeStaleRoots(certificateDER, commonName, runner);
}

void CATrustManager::uninstall(const Bytes& certificateDER, CommandRunner& runner) {
  using Kind = Failure::Kind;
  if (!parse(certificateDER)) throw Failure(Kind::notACertificate);
  auto nss = database(runner);
  if (nss && nss->exists()) {
    Stored stored = readAll(*nss);
    if (auto mine = NSSDatabase::find(stored, certificateDER)) {
      if (sharesNickname(stored, *mine)) {
        auto removed = nss->removeCertificates({certificateDER});
        if (!removed.succeeded()) throw failure(Kind::keychain, removed);
      } else {
        auto untrusted = nss->setTrust(mine->nickname, NSSDatabase::noTrust);
        if (!untrusted.succeeded()) throw failure(Kind::trustSettings, untrusted);
        auto removed = nss->remove(mine->nickname);
        if (!removed.succeeded()) throw failure(Kind::keychain, removed);
      }
      if (NSSDatabase::find(readAll(*nss), certificateDER)) {
        throw outcomeFailure(Kind::keychain,
                             "the certificate is still in the database after removing it");
      }
    }
  }
  log("root certificate removed");
}

int CATrustManager::staleRootCount(const Bytes& keeping, std::string_view commonName,
                                   CommandRunner& runner) {
  auto nss = database(runner);
  if (!nss) return 0;
  auto stored = nss->certificates();
  if (!stored) return 0;
  return static_cast<int>(staleRoots(*stored, keeping, commonName).size());
}

int CATrustManager::removeStaleRoots(const Bytes& keeping, std::string_view commonName,
                                     CommandRunner& runner) {
  auto nss = database(runner);
  if (!nss) return 0;
  auto stored = nss->certificates();
  if (!stored) return 0;
  auto stale = staleRoots(*stored, keeping, commonName);
  if (stale.empty()) return 0;
  nss->removeCertificates(stale);
  // Counted from what the database holds afterwards, not from what certutil said.
  auto after = nss->certificates();
  if (!after) return 0;
  int removed = 0;
  for (const auto& der : stale) {
    if (!NSSDatabase::find(*after, der)) ++removed;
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
  auto stored = nss->certificates();
  if (!stored) return false;
  auto mine = NSSDatabase::find(*stored, certificateDER);
  return mine && mine->trust.find_first_not_of(',') != std::string::npos;
}

bool CATrustManager::isInKeychain(const Bytes& certificateDER, CommandRunner& runner) {
  if (!parse(certificateDER)) return false;
  auto nss = database(runner);
  if (!nss) return false;
  auto stored = nss->certificates();
  return stored && NSSDatabase::find(*stored, certificateDER).has_value();
}

}  // namespace wirelark
