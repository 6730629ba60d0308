#pragma once

#include <functional>
#include <string>

#include "persistence/transaction.h"

namespace wirelark {

// The inspector's requests to the main window, which carries them out and reports the outcome
// itself (as a toast). Called on the main thread from the inspector's buttons and menu items.
struct InspectorActions {
  std::function<void(const std::string& host)> decrypt;
  std::function<void(const Transaction& transaction)> decryptApp;
  std::function<void(const std::string& host)> retryPinned;
  std::function<void(const std::string& host)> stopDecrypting;
  // Takes the host's own certificate without verification from now on.
  std::function<void(const std::string& host)> allowUnverifiedOrigin;
  std::function<void()> trustCertificate;
  std::function<void(const std::string& id)> repeatRequest;
  std::function<void(const std::string& id)> copyCurl;
};

}  // namespace wirelark
