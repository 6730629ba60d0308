#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/targeting/app_picker_view.h"
#include "persistence/transaction.h"

namespace wirelark {

// The bar above the traffic list while one application is selected: its icon, name and a summary
// of its traffic, and the one action that fits: start capturing, decrypt everything it sends, or
// (when it is decrypted through its own entry) stop decrypting it.
class AppScopeBar : public QWidget {
  Q_OBJECT

 public:
  struct Content {
    std::string appID;
    std::string name;
    std::vector<const Transaction*> rows;
    bool isDecrypted = false;
    bool isListed = false;
    bool isCapturing = false;
    std::function<void()> onDecrypt;
    std::function<void()> onStopDecrypting;
    std::function<void()> onStart;
  };

  explicit AppScopeBar(QWidget* parent = nullptr);

  void setContent(Content content);
  void setIconProvider(AppIconProvider provider) { icons_ = std::move(provider); }

  QLabel* nameLabel() const { return name_; }
  QLabel* summaryLabel() const { return summary_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* decryptButton() const { return decrypt_; }
  QWidget* decryptingLabel() const { return decrypting_; }
  QPushButton* stopButton() const { return stop_; }

 private:
  Content content_;
  AppIconProvider icons_;
  QLabel* icon_;
  QLabel* name_;
  QLabel* summary_;
  QPushButton* start_;
  QPushButton* decrypt_;
  QWidget* decrypting_;
  QPushButton* stop_;
};

}  // namespace wirelark
