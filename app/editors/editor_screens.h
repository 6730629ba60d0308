// Room editors/: the rule editors. The rules document and the screens that edit map local, map
// remote, rewrite, network condition and pattern rules.
#pragma once

#include <QWidget>

#include "app/shell/sidebar_item.h"

namespace wirelark {

class ProxyController;
class RulesDocument;

// The screen the main window shows for a rule, breakpoint or certificate destination; none for
// the destinations other screens own. Every rule screen edits the application's one rules model.
QWidget* makeEditorScreen(SidebarItem::Case kind, RulesDocument& rules,
                          ProxyController& controller);

}  // namespace wirelark
