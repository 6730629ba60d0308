/*
 * Builds a new editor screen for a sidebar destination. Every rule screen works on the shared
 * rules document, and the breakpoints screen also gets the proxy controller. Any other destination
 * gives null.
 */
#include "app/editor_screens.h"

#include "app/breakpoints_view.h"
#include "app/map_local_rules_view.h"
#include "app/map_remote_rules_view.h"
#include "app/network_condition_view.h"
#include "app/rewrite_rules_view.h"
#include "app/rules_view.h"

namespace wirelark {

QWidget* makeEditorScreen(SidebarItem::Case kind, RulesDocument& rules,
                          ProxyController& controller) {
  switch (kind) {
    case SidebarItem::Case::rules:
      return new RulesView(rules);
    case SidebarItem::Case::mapLocal:
      return new MapLocalRulesView(rules);
    case SidebarItem::Case::mapRemote:
      return new MapRemoteRulesView(rules);
    case SidebarItem::Case::rewrite:
      return new RewriteRulesView(rules);
    case SidebarItem::Case::networkCondition:
      return new NetworkConditionView(rules);
    case SidebarItem::Case::breakpoints:
      // This is the only screen here that needs the controller.
      return new BreakpointsView(rules, controller);
    default:
      return nullptr;
  }
}

}  // namespace wirelark
