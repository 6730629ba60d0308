#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <optional>

namespace wirelark {

// The scaffold of the window's full screens (rule editors, scripts, breakpoints, sessions): a
// vertical scroll area with a title block (title, optional subtitle, an optional view at the
// right) over the screen's content, on the window background.
class Screen : public QScrollArea {
  Q_OBJECT

 public:
  explicit Screen(const QString& title, const std::optional<QString>& subtitle = std::nullopt,
                  QWidget* trailing = nullptr, QWidget* content = nullptr,
                  QWidget* parent = nullptr);

  // Adds a child under the title block (and under earlier children), 18 points apart.
  void addContent(QWidget* child);
  QVBoxLayout* contentLayout() const { return stack_; }

  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }  // null without a subtitle
  QWidget* trailing() const { return trailing_; }
  QWidget* titleBlock() const { return titleBlock_; }

 private:
  QVBoxLayout* stack_;
  QWidget* titleBlock_;
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
  QWidget* trailing_;
};

}  // namespace wirelark
