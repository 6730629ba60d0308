#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <optional>
#include <vector>

#include "app/targeting/app_candidates.h"

namespace wirelark {

using AppIconProvider = std::function<QIcon(const std::string& appID)>;

// One application in the picker's grid: icon, name and what it has sent so far ("Running" when
// nothing); a click targets it.
class AppCard : public QAbstractButton {
  Q_OBJECT

 public:
  AppCard(const AppCandidate& candidate, const QIcon& icon, QWidget* parent = nullptr);

  const AppCandidate& candidate() const { return candidate_; }
  QString countLine() const;
  bool hovering() const { return hovering_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  AppCandidate candidate_;
  QIcon icon_;
  bool hovering_ = false;
};

// "What are you debugging?": a header, the trust button while the root is not trusted, a grid of
// application cards, an optional secondary action and the caller's extra content. The start
// picker and the nothing-readable notice both fill it.
class AppPickerView : public QScrollArea {
  Q_OBJECT

 public:
  struct Content {
    QString title;
    QString subtitle;
    std::vector<AppCandidate> candidates;
    bool rootTrusted = true;
    std::function<void(const AppCandidate&)> onDebug;
    std::function<void()> onTrust;
    std::optional<QString> secondaryTitle;
    std::function<void()> onSecondary;
    // The proxy's address ("127.0.0.1:9191"): with no candidate to offer, the picker says how to
    // send an app's traffic there instead of showing an empty grid. None shows nothing instead.
    std::optional<QString> proxyAddress;
    // The line on loopback servers, which browsers never send through a proxy.
    bool localhostHint = false;
  };

  explicit AppPickerView(QWidget* parent = nullptr);

  // Rebuilds the view; `extra` (owned by the view from then on, may be null) goes last.
  void setContent(Content content, QWidget* extra = nullptr);
  void setIconProvider(AppIconProvider provider) { icons_ = std::move(provider); }

  const AppIconProvider& iconProvider() const { return icons_; }

  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QPushButton* trustButton() const { return trust_; }          // hidden while trusted
  QPushButton* secondaryButton() const { return secondary_; }  // hidden without a title
  std::vector<AppCard*> cards() const { return cards_; }
  // How to send traffic to the proxy; shown while there is no candidate and an address is known.
  QWidget* howTo() const { return howTo_; }
  QLabel* browserHint() const { return browserHint_; }
  // Why a server on this machine's loopback never shows up, and what to use instead; shown only
  // when the content asks for it.
  QLabel* localhostHint() const { return localhostHint_; }
  static QString localhostText();
  QLabel* terminalCommands() const { return terminalCommands_; }
  QWidget* extra() const { return extra_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutGrid();

  Content content_;
  AppIconProvider icons_;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* trust_;
  QWidget* grid_;
  QWidget* howTo_;
  QLabel* browserHint_;
  QLabel* localhostHint_;
  QLabel* terminalCommands_;
  QPushButton* secondary_;
  QWidget* extraHolder_;
  QWidget* extra_ = nullptr;
  std::vector<AppCard*> cards_;
};

}  // namespace wirelark
