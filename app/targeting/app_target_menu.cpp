/*
 * Keeps the toolbar button's text and icon on the current target and builds its drop-down from the
 * stored candidates. Each time the menu is about to open, candidatesSource, when set, replaces the
 * candidates before the rebuild. Every entry calls onSelect with its candidate, or with none for
 * All Apps.
 */
#include "app/targeting/app_target_menu.h"

#include "app/kit/symbol_icons.h"

namespace wirelark {

AppTargetMenu::AppTargetMenu(QWidget* parent) : QToolButton(parent) {
  setObjectName("appTargetMenu");
  // A click anywhere on the button opens the menu; there is no separate default action.
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setToolTip("Choose the app you're debugging");
  setMenu(&menu_);
  connect(&menu_, &QMenu::aboutToShow, this, [this] {
    if (candidatesSource) candidates_ = candidatesSource();
    rebuildMenu();
  });
  setContent(std::nullopt, {});
}

QIcon AppTargetMenu::iconFor(const std::string& id) const {
  return icons_ ? icons_(id) : symbolIcon("app");
}

void AppTargetMenu::setContent(std::optional<AppCandidate> current,
                               std::vector<AppCandidate> candidates) {
  current_ = std::move(current);
  candidates_ = std::move(candidates);
  if (current_) {
    setText(QString::fromStdString(current_->name));
    setIcon(iconFor(current_->id));
  } else {
    setText("All Apps");
    setIcon(symbolIcon("square.grid.2x2"));
  }
  rebuildMenu();
}

void AppTargetMenu::rebuildMenu() {
  // Clearing deletes the actions the menu created, and with them their connections, so rebuilding
  // does not pile up handlers.
  menu_.clear();
  auto* all = menu_.addAction(symbolIcon("square.grid.2x2"), "All Apps");
  connect(all, &QAction::triggered, this, [this] {
    if (onSelect) onSelect(std::nullopt);
  });
  auto section = [this](const QString& title, bool sending) {
    bool any = false;
    for (const auto& candidate : candidates_) {
      // Entries seen earlier appear in neither section. A section title is added only before its
      // first entry, so an empty group shows no heading.
      if ((candidate.requests >= 1) != sending || candidate.seenEarlier) continue;
      if (!any) menu_.addSection(title);
      any = true;
      auto* item = menu_.addAction(iconFor(candidate.id), QString::fromStdString(candidate.name));
      connect(item, &QAction::triggered, this, [this, candidate] {
        if (onSelect) onSelect(candidate);
      });
    }
  };
  section("Sending Requests", true);
  section("Running", false);
}

}  // namespace wirelark
