/*
 * Applies targeting actions to the window's capture rules and reports each result with a toast.
 * Hosts are compared and stored lowercased, while applications go by exact identifier. Every
 * change passes through window_.rules.update, and most actions first read window_.rules.rules() to
 * skip adding what is already there. scopeSummary and showsStartPicker are static and only derive
 * text or a decision from their arguments.
 */
#include "app/targeting/app_targeting.h"

#include <set>

#include "app/editors/rules_document.h"
#include "app/shell/proxy_controller.h"

namespace wirelark {

namespace {

std::string lowercased(std::string text) {
  // Each byte goes through unsigned char because tolower is undefined for other negative values;
  // bytes of multibyte characters are handled one at a time.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

QString counted(size_t count, const char* noun) {
  // Plural by a trailing s: 1 request, 0 requests, 2 hosts.
  return QString::number(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

AppTargeting::AppTargeting(Window window) : window_(std::move(window)) {}

void AppTargeting::debug(const AppCandidate& candidate) {
  // The sidebar moves to the app in every case. The app is added to the list only when it is not
  // decrypted already, so decrypt-all leaves the list alone and the same identifier is never added
  // twice here.
  window_.setSidebar(SidebarItem::app(candidate.id, candidate.name));
  if (!isAppDecrypted(candidate.id)) {
    window_.rules.update(
        [&](CaptureRules& rules) { rules.sslProxyingApps.push_back(candidate.id); });
    window_.toast("Decrypting everything from " + QString::fromStdString(candidate.name));
  }
  // Capture is started only when it is not already running.
  if (!window_.controller.state().isRunning()) startCapture();
}

bool AppTargeting::isAppDecrypted(const std::string& id) const {
  const auto& rules = window_.rules.rules();
  // Decrypt-all counts as decrypting every application, listed or not.
  return rules.sslProxyingAll || isAppListed(id);
}

bool AppTargeting::isAppListed(const std::string& id) const {
  const auto& apps = window_.rules.rules().sslProxyingApps;
  return std::find(apps.begin(), apps.end(), id) != apps.end();
}

bool AppTargeting::decrypt(const std::string& host) {
  std::string lower = lowercased(host);
  const auto& rules = window_.rules.rules();
  bool listed = std::any_of(rules.sslProxyingList.begin(), rules.sslProxyingList.end(),
                            [&](const std::string& entry) { return lowercased(entry) == lower; });
  // A list entry in any case, such as Example.COM for example.com, or decrypt-all, counts as
  // already decrypted, and nothing is added.
  if (listed || rules.sslProxyingAll) {
    window_.toast(QString::fromStdString(lower) + " is already decrypted");
    return true;
  }
  window_.rules.update([&](CaptureRules& rules) { rules.sslProxyingList.push_back(lower); });
  window_.toast("Decrypting " + QString::fromStdString(lower));
  return true;
}

void AppTargeting::stopDecrypting(const std::string& host) {
  std::string lower = lowercased(host);
  const auto& list = window_.rules.rules().sslProxyingList;
  bool listed = std::any_of(list.begin(), list.end(),
                            [&](const std::string& entry) { return lowercased(entry) == lower; });
  if (!listed) {
    window_.toast(QString::fromStdString(host) + " isn't on the SSL Proxying list");
    return;
  }
  window_.rules.update([&](CaptureRules& rules) {
    // Removes every entry equal to the host ignoring case, so both Foo.com and foo.com go; the
    // toast shows the host as it was given.
    std::erase_if(rules.sslProxyingList,
                  [&](const std::string& entry) { return lowercased(entry) == lower; });
  });
  window_.toast("Stopped decrypting " + QString::fromStdString(host));
}

void AppTargeting::stopDecryptingApp(const std::string& id, const std::string& name) {
  // Removes every copy of the identifier; with none listed the update and the toast still happen.
  window_.rules.update([&](CaptureRules& rules) { std::erase(rules.sslProxyingApps, id); });
  window_.toast("Stopped decrypting " + QString::fromStdString(name));
}

void AppTargeting::retryPinned(const std::string& host) {
  // The capture rules are not touched; only the engine is told to forget the host.
  window_.controller.engine().forgetPinned(host);
  window_.toast(QString::fromStdString(host) + " will be decrypted again on its next connection");
}

void AppTargeting::allowUnverifiedOrigin(const std::string& host) {
  std::string lower = lowercased(host);
  const auto& hosts = window_.rules.rules().unverifiedOriginHosts;
  if (std::find(hosts.begin(), hosts.end(), lower) == hosts.end()) {
    window_.rules.update(
        [&](CaptureRules& rules) { rules.unverifiedOriginHosts.push_back(lower); });
  }
  window_.toast(QString::fromStdString(lower) + "'s own certificate is now accepted unverified");
}

void AppTargeting::startCapture() { window_.controller.start(ProxyController::capturePort, true); }

QString AppTargeting::scopeSummary(const std::vector<const Transaction*>& rows, bool isDecrypted,
                                   bool isCapturing) {
  // With no rows the text depends only on whether capture is running.
  if (rows.empty()) return isCapturing ? "Waiting for its first request" : "Not capturing";
  std::set<std::string> hosts;
  std::set<std::string> pinnedHosts;
  size_t encrypted = 0;
  for (const auto* row : rows) {
    hosts.insert(row->host);
    // A row whose pinning was rejected counts toward the refusing hosts and never toward the
    // encrypted count.
    if (row->isPinningRejected()) {
      pinnedHosts.insert(row->host);
    } else if (row->state == Transaction::State::tunnelled) {
      ++encrypted;
    }
  }
  QStringList pieces{counted(rows.size(), "request"), counted(hosts.size(), "host")};
  // The encrypted count appears only while the app is not decrypted. Four tunnelled rows on two
  // hosts read "4 requests · 2 hosts · all encrypted", and with one tunnelled row the last part
  // reads "1 encrypted".
  if (!isDecrypted && encrypted >= 1) {
    pieces << (encrypted == rows.size() ? QString("all encrypted")
                                        : QString::number(encrypted) + " encrypted");
  }
  if (!pinnedHosts.empty()) {
    pieces << counted(pinnedHosts.size(), "host") + " refused the certificate";
  }
  return pieces.join(QString::fromUtf8(" \u00b7 "));
}

bool AppTargeting::showsStartPicker(bool hasTransactions,
                                    const std::optional<SidebarItem>& sidebar) {
  // The start picker shows only when there are no transactions and the sidebar is either absent or
  // on all traffic.
  return !hasTransactions && (!sidebar || sidebar->kind == SidebarItem::Case::allTraffic);
}

}  // namespace wirelark
