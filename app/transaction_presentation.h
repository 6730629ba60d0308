#pragma once

#include <optional>
#include <string>

#include "persistence/transaction.h"

namespace wirelark {

// How the window names an exchange's protocol and explains an exchange it could not read. Pure.
class TransactionPresentation {
 public:
  TransactionPresentation() = delete;

  // "h2", "ws", "h" + the version as stored; none for a tunnelled connection.
  static std::optional<std::string> protocolLabel(const Transaction& transaction);
  // The sentence that says why a connection failed, was blocked or passed through unread, from
  // the engine's recorded reason; none without a reason.
  static std::optional<std::string> explanation(const Transaction& transaction, bool rootTrusted);
};

}  // namespace wirelark
