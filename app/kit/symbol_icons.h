#pragma once

#include <QIcon>
#include <QString>
#include <span>
#include <string_view>

namespace wirelark {

// The window names its icons by the symbol names its design uses ("play.fill", "trash", …). Each
// has an image bundled with the program (":/icons/<symbol>.svg"), which is what the window draws,
// and the nearest freedesktop icon-theme name, used only where no bundled image exists.
class SymbolIcons {
 public:
  struct Entry {
    std::string_view symbol;
    std::string_view themeName;
  };

  static std::span<const Entry> table();
  static const Entry* find(std::string_view symbol);
  static QString resourcePath(std::string_view symbol);
  // The bundled image, else the theme's icon of that name; an empty icon for a symbol the table
  // does not know.
  static QIcon icon(std::string_view symbol);
  // Icon themes to look in when the desktop names none (offscreen, a bare X server).
  static void useFallbackThemeWhenUnset();
};

// How the window's code asks for an icon; the icon table's test finds every use by this name.
inline QIcon symbolIcon(std::string_view symbol) { return SymbolIcons::icon(symbol); }

}  // namespace wirelark
