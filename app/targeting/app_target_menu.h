#pragma once

#include <QMenu>
#include <QToolButton>
#include <functional>
#include <optional>
#include <vector>

#include "app/targeting/app_candidates.h"
#include "app/targeting/app_picker_view.h"

namespace wirelark {

// The toolbar's application menu: "All Apps", then the applications sending requests, then those
// only running; choosing one targets it.
class AppTargetMenu : public QToolButton {
  Q_OBJECT

 public:
  explicit AppTargetMenu(QWidget* parent = nullptr);

  void setContent(std::optional<AppCandidate> current, std::vector<AppCandidate> candidates);
  void setIconProvider(AppIconProvider provider) { icons_ = std::move(provider); }
  // None stands for all applications.
  std::function<void(const std::optional<AppCandidate>&)> onSelect;

  // Rebuilds the menu from the candidates (also done before it opens).
  void rebuildMenu();
  // Asked for the candidates each time the menu opens, so it lists what runs now.
  std::function<std::vector<AppCandidate>()> candidatesSource;

 private:
  QIcon iconFor(const std::string& id) const;

  QMenu menu_;
  AppIconProvider icons_;
  std::optional<AppCandidate> current_;
  std::vector<AppCandidate> candidates_;
};

}  // namespace wirelark
