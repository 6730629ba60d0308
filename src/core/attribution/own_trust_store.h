#pragma once

#include <optional>
#include <string>

namespace wirelark {

// Client tools that don't read the user's NSS database (where Wirelark trusts its root) but a
// certificate store of their own.
enum class OwnTrustStoreClient { firefox, node, python, curl, java, ruby };

class OwnTrustStore {
 public:
  OwnTrustStore() = delete;

  // From a client application's identifier and name (a transaction's `clientAppID` and
  // `clientApp`); none for other clients.
  //
  // Such a tool refusing our certificate only says that its store lacks our root: the engine keeps
  // decrypting the host for it, so that the tool, once given the root's file, is decrypted at its
  // next connection, and the window says "refused", not "pinned".
  static std::optional<OwnTrustStoreClient> clientOf(const std::optional<std::string>& appID,
                                                     const std::optional<std::string>& appName);
};

}  // namespace wirelark
