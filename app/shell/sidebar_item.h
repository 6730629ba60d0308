#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace wirelark {

// One sidebar destination, and the main window's selection.
struct SidebarItem {
  enum class Case {
    app,
    domain,
    allTraffic,
    sessions,
    rules,
    mapLocal,
    mapRemote,
    rewrite,
    scripts,
    networkCondition,
    breakpoints,
    certificate
  };
  Case kind = Case::allTraffic;
  std::string id;    // app: identifier; domain: host
  std::string name;  // app: name

  static SidebarItem of(Case kind) { return {kind, {}, {}}; }
  static SidebarItem app(std::string id, std::string name) {
    return {Case::app, std::move(id), std::move(name)};
  }
  static SidebarItem domain(std::string host) { return {Case::domain, std::move(host), {}}; }

  // app, domain and allTraffic show the traffic screen.
  bool isTrafficItem() const {
    return kind == Case::app || kind == Case::domain || kind == Case::allTraffic;
  }
  QString title() const;
  std::string_view symbol() const;

  bool operator==(const SidebarItem&) const = default;
};

}  // namespace wirelark
