/*
 * Builds a new screen for a sidebar destination. Rule editors are given the shared rules document,
 * the breakpoints screen also gets the proxy controller, and the certificate screen gets neither.
 * The caller receives the widget, or null for destinations that other screens own.
 */
#include "app/editors/editor_screens.h"

#include "app/editors/map_local_rules_view.h"
#include "app/editors/map_remote_rules_view.h"
#include "app/editors/network_condition_view.h"
#include "app/editors/rewrite_rules_view.h"
#include "app/editors/rules_view.h"
#include "app/screens/breakpoints_view.h"
#include "app/screens/certificate_view.h"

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
      return new BreakpointsView(rules, controller);
    case SidebarItem::Case::certificate:
      // The certificate screen needs neither the rules nor the controller.
      return new CertificateView;
    default:
      return nullptr;
  }
}

}  // namespace wirelark
