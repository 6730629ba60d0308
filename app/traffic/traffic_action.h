#pragma once

#include <QMetaType>
#include <set>
#include <string>

namespace wirelark {

// What the traffic table's context menu asks the main window to do. Single-row actions carry the
// row's transaction identifier, never its host or application: the window looks the exchange up
// again, and drops the action when it has left the list.
struct TrafficAction {
  enum class Kind {
    copyURL,
    copyCurl,
    repeatRequest,
    blockHost,
    showApp,
    debugApp,
    showHost,
    sslProxyHost,
    retryPinned,
    stopDecrypting,
    allowUnverifiedOrigin,
    exportHAR
  };

  Kind kind = Kind::copyURL;
  std::string id;             // the single-row cases
  std::set<std::string> ids;  // exportHAR

  static TrafficAction single(Kind kind, std::string id) { return {kind, std::move(id), {}}; }
  static TrafficAction exportHAR(std::set<std::string> ids) {
    return {Kind::exportHAR, {}, std::move(ids)};
  }
};

}  // namespace wirelark

Q_DECLARE_METATYPE(wirelark::TrafficAction)
