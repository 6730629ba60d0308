#pragma once

#include <QComboBox>
#include <QLabel>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

namespace wirelark {

// The frame of one inspector pane: its caption, a tab switcher whose labels carry how many items
// each tab holds, a divider, and the selected tab's content below. The switcher is a segmented
// bar while it fits the width and a pop-up menu when it does not. The embedding pane owns the
// selection (a user default) and builds the content.
class PaneChrome : public QWidget {
  Q_OBJECT

 public:
  struct Tab {
    QString rawValue;
    std::optional<int64_t> count;
  };

  explicit PaneChrome(const QString& title, QWidget* parent = nullptr);

  // The raw value alone when the count is none or below 1, else "Headers 12".
  static QString label(const QString& rawValue, std::optional<int64_t> count);

  void setTabs(const std::vector<Tab>& tabs, const QString& selected);
  QString selected() const;
  QStringList labels() const;
  // Replaces the content; the frame owns it.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  QTabBar& segments() { return *segments_; }
  QComboBox& popup() { return *popup_; }
  bool showsPopup() const { return !popup_->isHidden(); }

 signals:
  // The user picked a tab.
  void tabChosen(const QString& rawValue);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void chooseSwitcher();

  std::vector<Tab> tabs_;
  bool updating_ = false;
  QLabel* title_;
  QTabBar* segments_;
  QComboBox* popup_;
  QVBoxLayout* body_;
  QWidget* content_ = nullptr;
};

}  // namespace wirelark
