#pragma once

#include <QIcon>
#include <optional>
#include <string>

namespace wirelark {

// Client applications' icons by identifier, found once and kept for the life of the process: a
// desktop-file ID gives its entry's Icon (a theme name or a file), an executable path the icon
// the desktop shows for that file, anything else the placeholder. Main thread only.
class AppIconCache {
 public:
  AppIconCache() = delete;

  // Never null: the placeholder for no identifier, an empty one, or one nothing is known about.
  static QIcon icon(const std::optional<std::string>& appID);
  // A 16 x 16 icon for menus, the same object for the same identifier.
  static QIcon menuIcon(const std::string& appID);
  static QIcon unknown();
  // Identifiers looked up so far (tests check that a second request is a map lookup).
  static int cachedCount();
};

}  // namespace wirelark
