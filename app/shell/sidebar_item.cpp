/*
 * Maps each sidebar destination to its row title and icon symbol name. App rows show the
 * application's name and domain rows show the host held in `id`; every other case has a fixed
 * title.
 */
#include "app/shell/sidebar_item.h"

namespace wirelark {

QString SidebarItem::title() const {
  // The final empty return is reached only by a `kind` outside the listed cases.
  switch (kind) {
    case Case::app:
      return QString::fromStdString(name);
    case Case::domain:
      return QString::fromStdString(id);
    case Case::allTraffic:
      return QStringLiteral("All Traffic");
    case Case::sessions:
      return QStringLiteral("Sessions");
    case Case::rules:
      return QStringLiteral("Rules");
    case Case::mapLocal:
      return QStringLiteral("Map Local");
    case Case::mapRemote:
      return QStringLiteral("Map Remote");
    case Case::rewrite:
      return QStringLiteral("Rewrite");
    case Case::scripts:
      return QStringLiteral("Scripts");
    case Case::networkCondition:
      return QStringLiteral("Network Condition");
    case Case::breakpoints:
      return QStringLiteral("Breakpoints");
    case Case::certificate:
      return QStringLiteral("Certificate");
  }
  return {};
}

// Symbol names are handed to `symbolIcon` for fixed rows, so a new case needs an entry here as
// well as in `title`.
std::string_view SidebarItem::symbol() const {
  switch (kind) {
    case Case::app:
      return "app";
    case Case::domain:
      return "globe";
    case Case::allTraffic:
      return "list.bullet.rectangle";
    case Case::sessions:
      return "clock.arrow.circlepath";
    case Case::rules:
      return "slider.horizontal.3";
    case Case::mapLocal:
      return "doc.badge.gearshape";
    case Case::mapRemote:
      return "arrow.triangle.branch";
    case Case::rewrite:
      return "pencil.and.outline";
    case Case::scripts:
      return "curlybraces";
    case Case::networkCondition:
      return "speedometer";
    case Case::breakpoints:
      return "pause.circle";
    case Case::certificate:
      return "checkmark.seal";
  }
  return {};
}

}  // namespace wirelark
