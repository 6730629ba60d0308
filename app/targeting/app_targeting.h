// Room targeting/: choosing applications. Which running applications can be captured, the
// picker, the scope bar and the target menu.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/sidebar_item.h"
#include "app/targeting/app_candidates.h"
#include "persistence/transaction.h"

namespace wirelark {

class ProxyController;
class RulesDocument;

// Naming the application being debugged instead of its hosts: one action selects it, decrypts
// everything it sends on any host and starts capture; and the single-host operations beside it.
// Every rules change goes through the window's rules document (saved and reloaded at once) and
// reports in the window's toast. Main thread.
class AppTargeting {
 public:
  struct Window {
    RulesDocument& rules;
    ProxyController& controller;
    std::function<void(const QString&)> toast;
    std::function<void(std::optional<SidebarItem>)> setSidebar;
  };

  explicit AppTargeting(Window window);

  void debug(const AppCandidate& candidate);
  bool isAppDecrypted(const std::string& id) const;
  bool isAppListed(const std::string& id) const;
  // Always true: the host is decrypted afterwards.
  bool decrypt(const std::string& host);
  void stopDecrypting(const std::string& host);
  void stopDecryptingApp(const std::string& id, const std::string& name);
  void retryPinned(const std::string& host);
  // Adds the host to the hosts whose own certificate is taken unverified (the rules document,
  // which the engine reloads).
  void allowUnverifiedOrigin(const std::string& host);
  // Starts capture on the usual port with the system proxy; the controller ignores it unless
  // capture is stopped or failed.
  void startCapture();

  // The scope bar's line under the application's name.
  static QString scopeSummary(const std::vector<const Transaction*>& rows, bool isDecrypted,
                              bool isCapturing);
  // The start picker stands in for the empty traffic list of all traffic.
  static bool showsStartPicker(bool hasTransactions, const std::optional<SidebarItem>& sidebar);

 private:
  Window window_;
};

}  // namespace wirelark
