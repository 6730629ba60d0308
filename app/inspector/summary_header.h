#pragma once

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <optional>

#include "app/inspector/inspector_actions.h"
#include "app/kit/middle_elided_text.h"
#include "persistence/transaction.h"

namespace wirelark {

// The strip at the top of the inspector: the method and full address with a menu to copy or
// repeat the request; the outcome (status, protocol, duration, size) and the client application;
// and, when a rule answered, redirected, edited or paused the exchange, a banner that says so.
// It reads only the exchange record.
class SummaryHeader : public QWidget {
  Q_OBJECT

 public:
  SummaryHeader(const Transaction& transaction, bool rootTrusted, InspectorActions actions,
                QWidget* parent = nullptr);

  // The banner from the exchange's note; none for notes no rule leaves.
  static std::optional<QString> ruleBanner(const Transaction& transaction);
  // "404 Not Found": the recorded reason, or the standard phrase capitalised word by word.
  static QString statusText(int64_t code, const std::optional<std::string>& reasonPhrase);
  // "HTTP/2", "WebSocket", "HTTP/1.1"; none for a tunnelled exchange.
  static std::optional<QString> protocolText(const Transaction& transaction);

  QMenu* actionsMenu() const { return menu_; }
  MiddleElidedText* address() const { return address_; }
  QLabel* banner() const { return banner_; }
  // On an exchange whose origin's certificate did not verify: why, and the button that accepts
  // the host's certificate unverified from now on.
  QPushButton* allowUnverifiedButton() const { return allowUnverified_; }

  // The origin's certificate did not verify (the engine answered the client with a 502).
  static bool isUnverifiedOrigin(const Transaction& transaction);

 private:
  QMenu* menu_ = nullptr;
  QPushButton* allowUnverified_ = nullptr;
  QLabel* banner_ = nullptr;
  MiddleElidedText* address_ = nullptr;
};

}  // namespace wirelark
