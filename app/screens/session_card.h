#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/kit/card.h"
#include "persistence/capture_session.h"

class QLabel;
class QMenu;
class QToolButton;
class QPushButton;

namespace wirelark {

// One capture session in the sessions screen: status dot, name or start time, the LIVE badge while
// it records, a summary line, the scope checkmark, and the actions menu (also the context menu).
// It decides nothing: whether it is current or chosen, and what each action does, are the screen's.
class SessionCard : public Card {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> onSelect;
    std::function<void()> onRename;
    std::function<void()> onShare;
    std::function<void()> onDelete;
  };

  SessionCard(SessionSummary summary, bool isCurrent, bool selected, Actions actions,
              QWidget* parent = nullptr);

  const SessionSummary& summary() const { return summary_; }
  bool isCurrent() const { return isCurrent_; }
  bool selected() const { return selected_; }

  QString titleText() const { return title(summary_); }
  QString subtitleText() const { return subtitle(summary_, isCurrent_); }
  QString accessibilityText() const;

  QPushButton* selectButton() const { return select_; }
  QToolButton* actionsButton() const { return actionsButton_; }
  QMenu* actionsMenu() const { return actionsMenu_; }
  QLabel* liveBadge() const { return badge_; }
  QLabel* checkmark() const { return checkmark_; }
  // The context menu's items, built afresh like the platform's.
  QMenu* makeContextMenu(QWidget* parent) const;

  // The name when present and not empty, else the start time in the user's locale.
  static QString title(const SessionSummary& summary);
  // "capturing" / "not closed" / the duration, the request count, and the body bytes when any.
  static QString subtitle(const SessionSummary& summary, bool isCurrent);
  // Whole seconds up to 59 (" s"), whole minutes from 60 on (" min"); never hours.
  static QString durationText(TimePoint startedAt, TimePoint endedAt);
  // 1024-based: "512 bytes", "12 KB", "1.5 MB", "2.25 GB".
  static QString byteCountText(int64_t bytes);
  static QString startTimeText(TimePoint startedAt);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void fillMenu(QMenu& menu) const;

  SessionSummary summary_;
  bool isCurrent_;
  bool selected_;
  Actions actions_;
  QPushButton* select_;
  QToolButton* actionsButton_;
  QMenu* actionsMenu_;
  QLabel* badge_ = nullptr;
  QLabel* checkmark_ = nullptr;
};

}  // namespace wirelark
