#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persistence/transaction.h"

namespace wirelark {

// How the window names an exchange's protocol and explains an exchange it could not read. Pure.
class TransactionPresentation {
 public:
  TransactionPresentation() = delete;

  // "h2", "ws", "h" + the version as stored; none for a connection on which no request was read.
  static std::optional<std::string> protocolLabel(const Transaction& transaction);
  // No HTTP request was read on the connection: it was tunnelled, or it ended before a request
  // came (a failed TLS handshake, a refused or blocked connection), which the engine records with
  // the method "-". Such a row has no method, path or protocol of its own.
  static bool readNoRequest(const Transaction& transaction);
  // What the inspector's header names: the host for a tunnelled connection, the scheme, host and
  // "/" for another connection without a request, else the URL.
  static std::string address(const Transaction& transaction);
  // A host without its port ("localhost:8443" gives "localhost"; an IPv6 literal keeps its
  // brackets), its case kept: the SSL Proxying list, the block list, the unverified origins and
  // the pinned connections name hosts this way, and each entry covers every port.
  static std::string hostName(std::string_view host);
  static std::string hostName(const Transaction& transaction) { return hostName(transaction.host); }
  // The recorded refusal of our certificate ("pinned...") came from a client with a certificate
  // store of its own (curl, python, node...), which lacks the root this computer trusts: not
  // pinning, and the engine keeps decrypting the host for it. The list's pill, its tooltip and the
  // inspector's notice all say so.
  static bool refusedForItsOwnStore(const Transaction& transaction, bool rootTrusted);
  // The sentence that says why a connection failed, was blocked or passed through unread, from
  // the engine's recorded reason; none without a reason.
  static std::optional<std::string> explanation(const Transaction& transaction, bool rootTrusted);
};

}  // namespace wirelark
