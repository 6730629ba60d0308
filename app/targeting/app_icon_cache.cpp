/*
 * Resolves application icons by identifier and keeps each one for the rest of the process. On a
 * miss, icon() asks lookUp, which decides by the identifier's shape. A leading slash means a file
 * path, shown with the platform's file icon. Anything else is tried as a desktop entry, whose Icon
 * value is used as an absolute file, then a theme name, then a pixmaps-folder file. Every failure
 * ends in unknown(), which is itself built once. menuIcon renders a 16 x 16 copy from icon() into
 * a second map, and all three cached values sit behind caches() and its thread assertion.
 */
#include "app/targeting/app_icon_cache.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QThread>
#include <cassert>
#include <unordered_map>

#include "app/kit/symbol_icons.h"
#include "core/attribution/desktop_entries.h"

namespace wirelark {

namespace {

// Process-wide and main-thread-only, as the icons they hold.
struct Caches {
  std::unordered_map<std::string, QIcon> icons;
  std::unordered_map<std::string, QIcon> menuIcons;
  std::optional<QIcon> unknown;
};

Caches& caches() {
  // The check runs on every access, not only the first, so any call from another thread trips it
  // in builds that keep asserts.
  assert(QThread::currentThread() == QCoreApplication::instance()->thread());
  static Caches instance;
  return instance;
}

QIcon lookUp(const std::string& appID) {
  if (appID.starts_with('/')) {
    QFileInfo file(QString::fromStdString(appID));
    // Both a missing file and a null provider icon fall back to the placeholder, which is why
    // icon() never hands out a null icon.
    if (!file.exists()) return AppIconCache::unknown();
    QIcon icon = QFileIconProvider().icon(file);
    return icon.isNull() ? AppIconCache::unknown() : icon;
  }
  auto entry = DesktopFile::find(appID);
  if (!entry || entry->icon.empty()) return AppIconCache::unknown();
  QString name = QString::fromStdString(entry->icon);
  // An absolute Icon value is used only if that file exists; the theme and pixmaps folder are not
  // tried for it.
  if (name.startsWith('/')) return QFileInfo::exists(name) ? QIcon(name) : AppIconCache::unknown();
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  // Older packages put their icon only in the pixmaps folder.
  for (const char* suffix : {".png", ".svg", ".xpm"}) {
    QString file = "/usr/share/pixmaps/" + name + suffix;
    // A name containing a slash is never looked up here. For Icon=foo the files foo.png, foo.svg
    // and foo.xpm are tried in that order, and the first that exists wins.
    if (!name.contains('/') && QFileInfo::exists(file)) return QIcon(file);
  }
  return AppIconCache::unknown();
}

}  // namespace

QIcon AppIconCache::unknown() {
  auto& cache = caches();
  // Created on first use and reused from then on.
  if (!cache.unknown) cache.unknown = symbolIcon("app.dashed");
  return *cache.unknown;
}

QIcon AppIconCache::icon(const std::optional<std::string>& appID) {
  // Absent or empty identifiers never reach the map, so they add nothing to cachedCount.
  if (!appID || appID->empty()) return unknown();
  auto& cache = caches();
  if (auto found = cache.icons.find(*appID); found != cache.icons.end()) return found->second;
  // The placeholder is kept too: an application installed later keeps it until the next start.
  QIcon icon = lookUp(*appID);
  cache.icons.emplace(*appID, icon);
  return icon;
}

QIcon AppIconCache::menuIcon(const std::string& appID) {
  auto& cache = caches();
  if (auto found = cache.menuIcons.find(appID); found != cache.menuIcons.end()) {
    return found->second;
  }
  // Goes through icon(), so the full-size entry is cached too; the fixed 16 x 16 pixmap pins the
  // menu size whatever sizes the source icon offers.
  QIcon menu(icon(appID).pixmap(16, 16));
  cache.menuIcons.emplace(appID, menu);
  return menu;
}

int AppIconCache::cachedCount() { return int(caches().icons.size()); }

}  // namespace wirelark
