/*
 * Turns an exchange's recorded state, method, host and engine reason into the text the window
 * shows: a protocol label, an address, a host without its port and a sentence explaining a
 * failure. Every function is static and reads only its arguments, except refusedForItsOwnStore,
 * which also asks OwnTrustStore about the client app. explanation checks the known reasons in a
 * fixed order and falls back to the raw reason.
 */
#include "app/traffic/transaction_presentation.h"

#include <algorithm>

#include "core/attribution/own_trust_store.h"

namespace wirelark {

bool TransactionPresentation::readNoRequest(const Transaction& transaction) {
  return transaction.state == Transaction::State::tunnelled || transaction.method == "-";
}

std::string TransactionPresentation::address(const Transaction& transaction) {
  if (transaction.state == Transaction::State::tunnelled) return transaction.host;
  if (readNoRequest(transaction)) return transaction.scheme + "://" + transaction.authority + "/";
  return transaction.url();
}

std::string TransactionPresentation::hostName(std::string_view host) {
  // A bracketed IPv6 literal keeps everything up to and including ']', so "[::1]:8443" gives
  // "[::1]".
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  auto colon = host.rfind(':');
  // No colon, a trailing colon, or more than one colon (a bare IPv6 address) leaves the host as it
  // is.
  if (colon == std::string_view::npos || colon + 1 == host.size() || host.find(':') != colon) {
    return std::string(host);
  }
  std::string_view port = host.substr(colon + 1);
  // Only an all-digit suffix counts as a port: "h:8443" gives "h", while "h:abc" stays whole.
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  return std::string(digits ? host.substr(0, colon) : host);
}

std::optional<std::string> TransactionPresentation::protocolLabel(const Transaction& transaction) {
  if (readNoRequest(transaction)) return std::nullopt;
  if (transaction.isWebSocket()) return "ws";
  if (transaction.httpVersion == "2") return "h2";
  // Any other stored version is prefixed as is, so "1.1" gives "h1.1".
  return "h" + transaction.httpVersion;
}

bool TransactionPresentation::refusedForItsOwnStore(const Transaction& transaction,
                                                    bool rootTrusted) {
  // All three must hold: the root is trusted, the reason starts with "pinned", and the client app
  // is known to keep its own store.
  return rootTrusted && transaction.stateDetail && transaction.stateDetail->starts_with("pinned") &&
         OwnTrustStore::clientOf(transaction.clientAppID, transaction.clientApp).has_value();
}

std::optional<std::string> TransactionPresentation::explanation(const Transaction& transaction,
                                                                bool rootTrusted) {
  if (!transaction.stateDetail) return std::nullopt;
  const std::string& detail = *transaction.stateDetail;
  const std::string& host = transaction.host;
  // Cuts off only the prefix's length; each call follows a starts_with test on that same prefix.
  auto rest = [&](std::string_view prefix) { return detail.substr(prefix.size()); };
  if (detail == "ssl-not-proxied") {
    // The list names hosts, whatever their port.
    return "Encrypted: " + hostName(host) +
           " isn't on the SSL Proxying list, so it was passed through unread.";
  }
  if (detail.starts_with("pinned")) {
    // The own-store case is tested first; otherwise a trusted root means the app pins, and an
    // untrusted root is the cause.
    if (refusedForItsOwnStore(transaction, rootTrusted)) {
      return transaction.clientApp.value_or("The app") +
             " refused Wirelark's certificate \u2014 it has its own certificate store, without the "
             "Wirelark root.";
    }
    if (rootTrusted) {
      return transaction.clientApp.value_or("The app") +
             " refused Wirelark's certificate \u2014 it pins its own.";
    }
    return "Refused because this computer doesn't trust the Wirelark root certificate yet.";
  }
  if (detail.starts_with("not TLS") || detail == "non-http" || detail.starts_with("h1/h2")) {
    return "Not HTTP \u2014 passed through as-is.";
  }
  // The form naming a rule is tested before the bare "blocked" below.
  if (detail.starts_with("blocked: ")) {
    return "Blocked by the Block List rule " + rest("blocked: ") + ".";
  }
  if (detail == "blocked") return "Blocked by the Block List.";
  if (detail.starts_with("origin tls: ")) {
    return "Couldn't open a secure connection to " + host + ": " + rest("origin tls: ");
  }
  if (detail.starts_with("origin unreachable: ")) {
    return "Couldn't reach " + host + ": " + rest("origin unreachable: ");
  }
  if (detail == "no response from origin") return "The server never answered.";
  if (detail == "closed before request completed") {
    return "The connection closed before the request finished.";
  }
  if (detail.starts_with("response unparsed") || detail.ends_with("no HTTP status parsed")) {
    return "The server's reply couldn't be read as HTTP.";
  }
  if (detail == "tls handshake with app failed") return "The TLS handshake with the app failed.";
  if (detail.starts_with("tls handshake with app failed: ")) {
    return "The TLS handshake with the app failed: " + rest("tls handshake with app failed: ");
  }
  // An unrecognised reason is shown verbatim rather than dropped.
  return detail;
}

}  // namespace wirelark
