/*
 * Resolves the design's symbol names to icons. A constant table pairs each symbol with a
 * freedesktop theme name, and `find` scans it in order. `icon` returns the bundled SVG from the Qt
 * resource path when that file exists, else the theme icon named in the table. A symbol missing
 * from the table gets an empty icon. `useFallbackThemeWhenUnset` changes the process-wide theme
 * name, so only theme lookups made after it see the fallback.
 */
#include "app/kit/symbol_icons.h"

#include <QFile>
#include <array>

namespace wirelark {

namespace {

// `std::to_array` takes its size from the list. Several symbols share one theme name, and `find`
// returns the first entry whose symbol matches.
constexpr std::array entries = std::to_array<SymbolIcons::Entry>({
    {"play.fill", "media-playback-start"},
    {"scope", "edit-find"},
    {"stop.fill", "media-playback-stop"},
    {"pause.fill", "media-playback-pause"},
    {"pause.circle", "media-playback-pause"},
    {"record.circle", "media-record"},
    {"largecircle.fill.circle", "media-record"},
    {"trash", "user-trash"},
    {"arrow.down.circle.fill", "software-update-available"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"lock.trianglebadge.exclamationmark", "security-low"},
    {"lock.fill", "changes-prevent"},
    {"lock.open.fill", "changes-allow"},
    {"lock.open", "changes-allow"},
    {"rectangle.split.1x2", "view-dual"},
    {"rectangle.split.2x1", "view-dual"},
    {"xmark.circle.fill", "window-close"},
    {"xmark.octagon.fill", "process-stop"},
    {"plus.circle.fill", "list-add"},
    {"plus.circle", "list-add"},
    {"minus.circle", "list-remove"},
    {"checkmark", "object-select"},
    {"checkmark.circle.fill", "emblem-default"},
    {"checkmark.seal.fill", "emblem-default"},
    {"checkmark.seal", "emblem-default"},
    {"seal", "security-medium"},
    {"hand.raised", "process-stop"},
    {"hand.raised.fill", "process-stop"},
    {"chevron.right", "go-next"},
    {"chevron.down", "go-down"},
    {"chevron.left.forwardslash.chevron.right", "text-x-script"},
    {"square.grid.2x2", "view-app-grid"},
    {"pencil.and.outline", "document-edit"},
    {"list.bullet.rectangle", "view-list"},
    {"doc.text", "text-x-generic"},
    {"doc.plaintext", "text-x-generic"},
    {"doc.on.doc", "edit-copy"},
    {"doc.badge.gearshape", "document-properties"},
    {"arrow.down.to.line", "document-save"},
    {"arrow.clockwise", "view-refresh"},
    {"clock.arrow.circlepath", "document-open-recent"},
    {"wand.and.stars", "tools-check-spelling"},
    {"square.stack.3d.up", "view-paged"},
    {"square.and.arrow.up", "document-send"},
    {"slider.horizontal.3", "preferences-system"},
    {"questionmark.square.dashed", "dialog-question"},
    {"line.3.horizontal.decrease.circle", "view-sort-descending"},
    {"keyboard.chevron.compact.down", "input-keyboard"},
    {"info.circle.fill", "dialog-information"},
    {"ellipsis.circle", "view-more"},
    {"dot.radiowaves.left.and.right", "network-wireless"},
    {"antenna.radiowaves.left.and.right", "network-wireless"},
    {"chart.bar.xaxis", "utilities-system-monitor"},
    {"arrow.uturn.right", "edit-redo"},
    {"arrow.up", "go-up"},
    {"arrow.down", "go-down"},
    {"arrow.turn.down.right", "go-jump"},
    {"arrow.triangle.swap", "view-refresh"},
    {"arrow.triangle.branch", "go-jump"},
    {"arrow.left.arrow.right", "view-restore"},
    {"app.dashed", "application-x-executable"},
    {"app", "application-x-executable"},
    {"speedometer", "utilities-system-monitor"},
    {"globe", "network-workgroup"},
    {"network", "network-transmit-receive"},
    {"tortoise", "network-offline"},
    {"gearshape", "preferences-system"},
    {"certificate", "security-high"},
    {"tray.full", "folder"},
    {"curlybraces", "text-x-script"},
    {"magnifyingglass", "edit-find"},
    {"key", "dialog-password"},
    {"scissors", "edit-cut"},
    {"pencil", "document-edit"},
    {"ellipsis", "view-more-horizontal"},
    {"circle", "media-record"},
    {"questionmark", "help-about"},
    {"link", "insert-link"},
    {"number", "format-text-bold"},
    {"clock", "appointment-soon"},
    {"lightbulb", "dialog-information"},
});

}  // namespace

// A view of the static array, valid for the whole run of the program.
std::span<const SymbolIcons::Entry> SymbolIcons::table() { return entries; }

// Linear scan comparing `string_view` contents; null when no entry matches.
const SymbolIcons::Entry* SymbolIcons::find(std::string_view symbol) {
  for (const auto& entry : entries) {
    if (entry.symbol == symbol) return &entry;
  }
  return nullptr;
}

// Builds the path without checking the table or the file. Example: "trash" gives
// ":/icons/trash.svg".
QString SymbolIcons::resourcePath(std::string_view symbol) {
  return QStringLiteral(":/icons/") + QString::fromUtf8(symbol.data(), qsizetype(symbol.size())) +
         QStringLiteral(".svg");
}

QIcon SymbolIcons::icon(std::string_view symbol) {
  const Entry* entry = find(symbol);
  // The table gates every lookup: a symbol not listed gets an empty icon even if a bundled file
  // exists for it.
  if (!entry) return {};
  // The bundled image first: drawn for the window's dark look, one line style for every symbol.
  // A desktop theme's icon under the same name can mean something else (its "media-record" is a
  // red dot where the design asks for an empty circle, its "user-trash" a full-colour bin).
  QString bundled = resourcePath(symbol);
  // A bundled file wins, whatever the desktop theme offers under the mapped name.
  if (QFile::exists(bundled)) return QIcon(bundled);
  // May still be an empty icon if the current theme has nothing under that name.
  return QIcon::fromTheme(
      QString::fromUtf8(entry->themeName.data(), qsizetype(entry->themeName.size())));
}

// An empty name or the freedesktop base theme "hicolor" is treated as unset. A theme the desktop
// chose is left as it is.
void SymbolIcons::useFallbackThemeWhenUnset() {
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
    QIcon::setThemeName(QStringLiteral("Adwaita"));
  }
}

}  // namespace wirelark
