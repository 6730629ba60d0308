/*
 * Installs, removes and checks a root certificate in the trust stores that BrowserTrustStores
 * lists for the current user, driving certutil through NSSDatabase and a CommandRunner. install,
 * uninstall and extendToNewStores first parse the DER and then hand a per-store step to
 * forEachStore. That loop carries on past a store that fails and throws one combined Failure
 * naming the failed and the changed stores. The install and removal steps reread the database
 * after acting, so a reported success that did not hold becomes a failure. hasTrustSettings,
 * isInKeychain and storesHolding go through survey and change nothing.
 */
#include "system/ca_trust_manager.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "ca/browser_trust_stores.h"
#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "shared/base/log.h"

namespace wirelark {

namespace {

// The Log is made on the first call and shared by every later message.
void log(const std::string& message) {
  static const Log trustLog(Log::desktopSubsystem, "CATrust");
  trustLog.notice(message);
}

// The parsed certificate, or nothing when the bytes are not exactly one DER certificate.
X509Ptr parse(const CATrustManager::Bytes& der) {
  const unsigned char* cursor = der.data();
  // d2i_X509 advances cursor over the bytes it consumed. Any bytes left over, such as a second
  // certificate appended, empty the result, so callers never act on part of the input.
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

// Absent when the subject holds no common name at all, which is not the same as an empty one.
std::optional<std::string> commonNameOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting from -1 finds the first common-name entry; any later ones are ignored.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int length =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  // The buffer goes to `owned` before the length check, so both returns below leave through that
  // one holder.
  OpenSSLBytes owned(utf8);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
}

std::string firstLine(const std::string& text) {
  // "\n  bad database\nmore" gives "bad database". All-blank text gives "", which the Failure
  // constructor shows as "unknown".
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

CATrustManager::Failure failure(CATrustManager::Failure::Kind kind, const CommandResult& result) {
  return CATrustManager::Failure(kind, result.status, firstLine(result.standardError));
}

// The stores to work on; HOME unset leaves none, which no change may pass over in silence.
std::vector<TrustStore> storesToChange() {
  auto stores = BrowserTrustStores::forCurrentUser();
  // Status -1 here because no tool ran.
  if (stores.empty())
    throw CATrustManager::Failure(CATrustManager::Failure::Kind::keychain, -1, "HOME is not set");
  return stores;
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
  // The count includes the certificate itself, hence "more than one".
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
  // When base "Root" is taken this tries "Root 2", then "Root 3", until no stored certificate uses
  // the name.
  for (int n = 2; taken(nickname); ++n) nickname = base + " " + std::to_string(n);
  return nickname;
}

bool trustedForServers(const std::string& trust) {
  // The trust text is comma-separated, with the TLS server flags first. "CT,C,C" gives "CT", which
  // passes; ",C," gives an empty first field, which fails. Without a comma the whole text is read.
  std::string_view sslFlags = std::string_view(trust).substr(0, trust.find(','));
  return sslFlags.find('C') != std::string_view::npos;
}

// The stored certificates named `commonName` whose bytes are not `keeping`, in listing order.
std::vector<CATrustManager::Bytes> staleRoots(const Stored& stored,
                                              const CATrustManager::Bytes& keeping,
                                              std::string_view commonName) {
  std::vector<CATrustManager::Bytes> stale;
  for (const auto& certificate : stored) {
    // The root being kept is never stale, and a certificate listed under several nicknames is
    // collected only once.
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

CATrustManager::Failure CATrustManager::Failure::inStores(
    const std::vector<std::pair<std::string, Failure>>& failures,
    std::vector<std::string> changedStores) {
  // The first failure's kind and status stand for the whole; with no failures, keychain and -1 are
  // used. Descriptions are rebuilt as "store: description" joined by "; ", for example "a:
  // Keychain error 255: x; b: Keychain error 1: y".
  Failure combined = failures.empty() ? Failure(Kind::keychain, -1) : failures.front().second;
  combined.description_.clear();
  combined.failedStores_.clear();
  for (const auto& [store, failure] : failures) {
    if (!combined.description_.empty()) combined.description_ += "; ";
    combined.description_ += store + ": " + failure.errorDescription();
    combined.failedStores_.push_back(store);
  }
  combined.changedStores_ = std::move(changedStores);
  return combined;
}

CommandRunner& CATrustManager::defaultRunner() {
  // Stateless: one shared instance serves every thread.
  static ProcessRunner runner;
  return runner;
}

namespace {

using Kind = CATrustManager::Failure::Kind;
using Bytes = CATrustManager::Bytes;

// Whether the store holds the certificate trusted for TLS servers.
bool trustsIn(NSSDatabase& nss, const Bytes& der) {
  // A store without a database holds nothing, and nothing is created just to ask.
  if (!nss.exists()) return false;
  auto stored = nss.certificates();
  if (!stored) return false;
  auto mine = NSSDatabase::find(*stored, der);
  return mine && trustedForServers(mine->trust);
}

int removeStaleIn(NSSDatabase& nss, const Bytes& keeping, std::string_view commonName) {
  auto stored = nss.certificates();
  // Read failures count as nothing removed. The count below comes from the reread, not from the
  // removal's result.
  if (!stored) return 0;
  auto stale = staleRoots(*stored, keeping, commonName);
  if (stale.empty()) return 0;
  nss.removeCertificates(stale);
  // Counted from what the database holds afterwards, not from what certutil said.
  auto after = nss.certificates();
  if (!after) return 0;
  int removed = 0;
  for (const auto& der : stale) {
    if (!NSSDatabase::find(*after, der)) ++removed;
  }
  if (removed > 0) {
    log("removed " + std::to_string(removed) + " stale root certificate(s) named " +
        std::string(commonName) + " from " + nss.directory().string());
  }
  return removed;
}

void installInto(NSSDatabase& nss, const Bytes& certificateDER, const std::string& commonName) {
  // Creating first gives a store without a database one to add to. A failed create stops this
  // store with the tool's status and first error line.
  if (auto created = nss.create(); !created.succeeded()) throw failure(Kind::keychain, created);

  Stored stored = readAll(nss);
  auto mine = NSSDatabase::find(stored, certificateDER);
  // After the removal `mine` is empty, so the branch below adds the bytes again under a nickname
  // of their own.
  if (mine && sharesNickname(stored, *mine)) {
    // Its trust could not be set alone: it moves to a nickname of its own.
    auto removed = nss.removeCertificates({certificateDER});
    if (!removed.succeeded()) throw failure(Kind::keychain, removed);
    stored = readAll(nss);
    mine = NSSDatabase::find(stored, certificateDER);
    // The bytes are still found after removal: stop rather than add a second copy.
    if (mine) throw outcomeFailure(Kind::keychain, "the certificate could not be moved");
  }
  if (mine) {
    // Adding bytes that are already stored would keep their old nickname: trust them where they
    // are.
    auto trusted = nss.setTrust(mine->nickname, NSSDatabase::serverAuthorityTrust);
    if (!trusted.succeeded()) throw failure(Kind::trustSettings, trusted);
  } else {
    auto added = nss.add(certificateDER, freeNickname(stored, certificateDER, commonName),
                         NSSDatabase::serverAuthorityTrust);
    if (!added.succeeded()) throw failure(Kind::keychain, added);
  }

  // Reread after acting, so a certutil success that did not take effect still fails this store.
  auto installed = NSSDatabase::find(readAll(nss), certificateDER);
  if (!installed) {
    throw outcomeFailure(Kind::keychain, "the certificate is not in the database after adding it");
  }
  if (!trustedForServers(installed->trust)) {
    throw outcomeFailure(Kind::trustSettings, "the certificate is not trusted after trusting it");
  }
  // Stale roots are removed only after the new root is verified as trusted, so a failed install
  // leaves the older roots in place. The count returned is not used here.
  removeStaleIn(nss, certificateDER, commonName);
}

// Whether the store held the certificate (and so was changed).
bool uninstallFrom(NSSDatabase& nss, const Bytes& certificateDER) {
  // With no database or no copy of the certificate, the store counts as unchanged and no command
  // runs.
  if (!nss.exists()) return false;
  Stored stored = readAll(nss);
  auto mine = NSSDatabase::find(stored, certificateDER);
  if (!mine) return false;
  // A certificate that shares its nickname cannot be untrusted or deleted by nickname alone, so
  // its bytes are removed directly. Otherwise trust is cleared before the nickname is deleted.
  if (sharesNickname(stored, *mine)) {
    auto removed = nss.removeCertificates({certificateDER});
    if (!removed.succeeded()) throw failure(Kind::keychain, removed);
  } else {
    auto untrusted = nss.setTrust(mine->nickname, NSSDatabase::noTrust);
    if (!untrusted.succeeded()) throw failure(Kind::trustSettings, untrusted);
    auto removed = nss.remove(mine->nickname);
    if (!removed.succeeded()) throw failure(Kind::keychain, removed);
  }
  if (NSSDatabase::find(readAll(nss), certificateDER)) {
    throw outcomeFailure(Kind::keychain,
                         "the certificate is still in the database after removing it");
  }
  return true;
}

// Runs `change` on each store (true: the store was changed); a store that fails is named and the
// others still go on. Throws the collected failures at the end.
template <typename Change>
CATrustManager::Outcome forEachStore(const std::vector<TrustStore>& stores, CommandRunner& runner,
                                     Change change) {
  CATrustManager::Outcome outcome;
  std::vector<std::pair<std::string, CATrustManager::Failure>> failures;
  for (const auto& store : stores) {
    // A refused store is recorded as a failure without running anything, so callers see which
    // stores were skipped.
    if (store.refusal) {
      failures.emplace_back(store.name, outcomeFailure(Kind::keychain, store.refusal->c_str()));
      continue;
    }
    NSSDatabase nss(runner, store.directory);
    try {
      (change(store, nss) ? outcome.changed : outcome.unchanged).push_back(store.name);
    } catch (const CATrustManager::Failure& failed) {
      failures.emplace_back(store.name, failed);
    }
  }
  // Thrown only after every store was tried, carrying the names of the stores already changed so
  // that a partial install or removal is visible.
  if (!failures.empty()) throw CATrustManager::Failure::inStores(failures, outcome.changed);
  return outcome;
}

std::string commonNameOrEmpty(const Bytes& der) {
  auto certificate = parse(der);
  // Bytes that are not one certificate throw before any store is listed or touched. A root without
  // a common name yields "".
  if (!certificate) throw CATrustManager::Failure(Kind::notACertificate);
  return commonNameOf(certificate.get()).value_or("");
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // {"a", "b"} gives "a, b".
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

CATrustManager::Outcome CATrustManager::install(const Bytes& certificateDER,
                                                CommandRunner& runner) {
  std::string commonName = commonNameOrEmpty(certificateDER);
  // Every store that completes counts as changed, even one that already trusted the certificate.
  auto outcome = forEachStore(storesToChange(), runner, [&](const TrustStore&, NSSDatabase& nss) {
    installInto(nss, certificateDER, commonName);
    return true;
  });
  // Reached only when every store succeeded, since forEachStore throws otherwise.
  log("root certificate installed and trusted for this user in " + joined(outcome.changed));
  return outcome;
}

CATrustManager::Outcome CATrustManager::uninstall(const Bytes& certificateDER,
                                                  CommandRunner& runner) {
  // Called only to reject bytes that are not a certificate; removal matches stored bytes, not
  // names.
  commonNameOrEmpty(certificateDER);
  auto outcome = forEachStore(storesToChange(), runner, [&](const TrustStore&, NSSDatabase& nss) {
    return uninstallFrom(nss, certificateDER);
  });
  log("root certificate removed" +
      (outcome.changed.empty() ? std::string() : " from " + joined(outcome.changed)));
  return outcome;
}

CATrustManager::Outcome CATrustManager::extendToNewStores(const Bytes& certificateDER,
                                                          CommandRunner& runner) {
  std::string commonName = commonNameOrEmpty(certificateDER);
  auto stores = BrowserTrustStores::forCurrentUser();
  std::vector<TrustStore> lacking;
  bool trustedSomewhere = false;
  for (const auto& store : stores) {
    NSSDatabase nss(runner, store.directory);
    // A refused store goes into `lacking`, so forEachStore reports its refusal when the extension
    // runs.
    if (!store.refusal && trustsIn(nss, certificateDER)) {
      trustedSomewhere = true;
    } else {
      lacking.push_back(store);
    }
  }
  // Only a root that some store already trusts is spread to the others. When no store trusts it,
  // or every store does, nothing runs and an empty outcome returns without a log line.
  if (!trustedSomewhere || lacking.empty()) return {};
  auto outcome = forEachStore(lacking, runner, [&](const TrustStore&, NSSDatabase& nss) {
    installInto(nss, certificateDER, commonName);
    return true;
  });
  log("root certificate trusted in stores made since: " + joined(outcome.changed));
  return outcome;
}

int CATrustManager::staleRootCount(const Bytes& keeping, std::string_view commonName,
                                   CommandRunner& runner) {
  int count = 0;
  for (const auto& store : BrowserTrustStores::forCurrentUser()) {
    // Refused and unreadable stores add nothing, so this count never throws.
    if (store.refusal) continue;
    NSSDatabase nss(runner, store.directory);
    auto stored = nss.certificates();
    if (stored) count += static_cast<int>(staleRoots(*stored, keeping, commonName).size());
  }
  return count;
}

int CATrustManager::removeStaleRoots(const Bytes& keeping, std::string_view commonName,
                                     CommandRunner& runner) {
  int removed = 0;
  for (const auto& store : BrowserTrustStores::forCurrentUser()) {
    if (store.refusal) continue;
    NSSDatabase nss(runner, store.directory);
    // Read failures inside a store count as nothing removed.
    removed += removeStaleIn(nss, keeping, commonName);
  }
  return removed;
}

namespace {

// The certificate as each store holds it (absent where it is not held or cannot be read); empty
// when the bytes are not a certificate or HOME is not set.
std::vector<std::pair<std::string, std::optional<NSSDatabase::Certificate>>> survey(
    const Bytes& der, CommandRunner& runner) {
  std::vector<std::pair<std::string, std::optional<NSSDatabase::Certificate>>> held;
  // Bytes that are not a certificate give an empty survey, so both predicates below return false
  // and storesHolding returns an empty list.
  if (!parse(der)) return held;
  for (const auto& store : BrowserTrustStores::forCurrentUser()) {
    std::optional<NSSDatabase::Certificate> mine;
    if (!store.refusal) {
      NSSDatabase nss(runner, store.directory);
      if (auto stored = nss.certificates()) mine = NSSDatabase::find(*stored, der);
    }
    held.emplace_back(store.name, std::move(mine));
  }
  return held;
}

}  // namespace

bool CATrustManager::hasTrustSettings(const Bytes& certificateDER, CommandRunner& runner) {
  auto held = survey(certificateDER, runner);
  return !held.empty() && std::all_of(held.begin(), held.end(), [](const auto& store) {
    // Every store must hold the certificate with some trust flag set: "C,," passes. ",," fails,
    // and so does a store that is refused or lacks the certificate, which fails the whole check.
    return store.second && store.second->trust.find_first_not_of(',') != std::string::npos;
  });
}

bool CATrustManager::isInKeychain(const Bytes& certificateDER, CommandRunner& runner) {
  auto held = survey(certificateDER, runner);
  // A refused or unreadable store also makes this false.
  return !held.empty() && std::all_of(held.begin(), held.end(),
                                      [](const auto& store) { return store.second.has_value(); });
}

std::vector<std::string> CATrustManager::storesHolding(const Bytes& certificateDER,
                                                       CommandRunner& runner) {
  std::vector<std::string> names;
  for (const auto& [name, mine] : survey(certificateDER, runner)) {
    // Names come back in survey order.
    if (mine) names.push_back(name);
  }
  return names;
}

}  // namespace wirelark
