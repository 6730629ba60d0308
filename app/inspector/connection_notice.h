#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/inspector/inspector_actions.h"
#include "app/screens/own_trust_store_client.h"
#include "persistence/transaction.h"

namespace wirelark {

// Why a connection was passed through unread, what that means, and the buttons that fix it:
// decrypt the app or the host, trust the root certificate, retry a refused host, stop decrypting
// it. For tools with their own certificate store it says how to make them trust the root. The
// buttons only call the inspector's actions.
class ConnectionNotice : public QWidget {
  Q_OBJECT

 public:
  enum class Cause { notDecrypted, notHTTP, rootNotTrusted, pinned };

  ConnectionNotice(const Transaction& transaction, bool rootTrusted, bool isListed,
                   InspectorActions actions, QWidget* parent = nullptr);

  static Cause cause(const Transaction& transaction, bool rootTrusted);
  // The client tool with its own store, when the refusal came from one while the root is trusted.
  static std::optional<OwnTrustStoreClient> ownStoreClient(const Transaction& transaction,
                                                           bool rootTrusted);
  static QString title(const Transaction& transaction, bool rootTrusted);
  static QString explanation(const Transaction& transaction, bool rootTrusted);

  Cause cause() const { return cause_; }
  std::vector<QPushButton*> buttons() const { return buttons_; }
  QPushButton* button(const QString& text) const;
  QLabel* footnote() const { return footnote_; }
  QLabel* instructions() const { return instructions_; }
  QColor tint() const;

 private:
  QPushButton* addButton(const QString& text, bool prominent);
  static void reveal(const QString& path);

  Transaction transaction_;
  Cause cause_;
  InspectorActions actions_;
  bool retried_ = false;
  std::vector<QPushButton*> buttons_;
  QWidget* buttonRow_ = nullptr;
  QLabel* footnote_ = nullptr;
  QLabel* instructions_ = nullptr;
};

}  // namespace wirelark
