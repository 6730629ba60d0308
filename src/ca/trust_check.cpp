/*
 * Decides whether the user's browser stores trust the root by issuing a probe leaf and verifying
 * it with OpenSSL. check loads or creates the root and lists the stores, then reads each store's
 * certificates through NSSDatabase. It verifies the leaf against the system default paths plus
 * that store's TLS-server authorities, with the root given only as an untrusted intermediate.
 * Every exception becomes part of the Report: no root gives noCA, and a failure part-way marks
 * every store untrusted.
 */
#include "ca/trust_check.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <array>

#include "ca/browser_trust_stores.h"
#include "ca/leaf_issuer.h"
#include "ca/nss_database.h"
#include "ca/openssl_handles.h"
#include "ca/root_ca.h"
#include "shared/base/raw_value.h"

namespace wirelark {

namespace {

X509Ptr parse(const NSSDatabase::Bytes& der) {
  const unsigned char* cursor = der.data();
  // Returns null for bytes that do not parse; the caller skips those.
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

bool verifies(X509* leaf, X509* root, const std::vector<NSSDatabase::Bytes>& authorities) {
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) return false;
  for (const auto& der : authorities) {
    // Unparseable entries are skipped, and a failure to add one is ignored.
    if (auto authority = parse(der)) X509_STORE_add_cert(store.get(), authority.get());
  }
  X509StackPtr chain(sk_X509_new_null());
  // The root goes into the untrusted chain: it helps build the path, but verification succeeds
  // only if the store or the system bundle holds an anchor for it. The stack does not own the
  // root.
  if (!chain || sk_X509_push(chain.get(), root) <= 0) return false;
  X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, chain.get()) != 1) {
    return false;
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // The leaf must also match probeHost, as a TLS client checks the name it connected to.
  X509_VERIFY_PARAM_set1_host(parameters, TrustCheck::probeHost.data(),
                              TrustCheck::probeHost.size());
  bool trusted = X509_verify_cert(context.get()) == 1;
  // Clears the error queue so this verification's failure reasons do not show up in later OpenSSL
  // error reports.
  ERR_clear_error();
  return trusted;
}

}  // namespace

std::string_view TrustCheck::rawValue(State state) {
  switch (state) {
    case State::noCA:
      return "noCA";
    case State::untrusted:
      return "untrusted";
    case State::trusted:
      return "trusted";
  }
  // Reached only for a value outside the enumeration.
  return "untrusted";
}

std::optional<TrustCheck::State> TrustCheck::fromRaw(std::string_view text) {
  static constexpr std::array allStates{State::noCA, State::untrusted, State::trusted};
  return fromRawValue(allStates, text, rawValue);
}

TrustCheck::State TrustCheck::evaluate() {
  ProcessRunner runner;
  return evaluate(runner);
}

TrustCheck::State TrustCheck::evaluate(CommandRunner& runner) { return check(runner).state; }

TrustCheck::Report TrustCheck::check() {
  ProcessRunner runner;
  return check(runner);
}

TrustCheck::Report TrustCheck::check(CommandRunner& runner) {
  std::optional<RootCA> root;
  try {
    root = RootCA::loadOrCreate();
  } catch (...) {
    // Any failure to load or create the root is reported as noCA, with no stores listed.
    return {State::noCA, {}, false};
  }
  Report report{State::untrusted, {}, false};
  auto stores = BrowserTrustStores::forCurrentUser();
  try {
    LeafIssuer issuer(*root);
    auto leaf = issuer.issue(probeHost, 397);
    auto rootDER = root->certificateDER();
    for (const auto& store : stores) {
      bool trusted = false;
      // A store with a refusal is counted untrusted without being read.
      if (!store.refusal) {
        NSSDatabase database(runner, store.directory);
        // A database that cannot be read counts as empty: the root is not found, and only the
        // system bundle's anchors apply.
        auto stored = database.certificates().value_or(std::vector<NSSDatabase::Certificate>{});
        if (NSSDatabase::find(stored, rootDER)) report.installed = true;
        trusted = verifies(leaf.certificate(), root->certificate(),
                           NSSDatabase::trustedServerAuthorities(std::move(stored)));
      }
      if (trusted) {
        report.installed = true;
      } else {
        report.untrustedStores.push_back(store.name);
      }
    }
  } catch (...) {
    // Any throw while issuing or verifying adds every store's name to the untrusted list and
    // returns with state untrusted.
    for (const auto& store : stores) report.untrustedStores.push_back(store.name);
    return report;
  }
  // With no stores at all the state stays untrusted; trusted needs at least one store and no store
  // refusing.
  if (report.untrustedStores.empty() && !stores.empty()) report.state = State::trusted;
  return report;
}

}  // namespace wirelark
