#pragma once

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/targeting/app_picker_view.h"
#include "persistence/transaction.h"

namespace wirelark {

// The traffic list's empty state when everything captured is hidden as unread tunnels or system
// services: "What are you debugging?" with the applications to decrypt, the hidden hosts to
// decrypt one by one, and a way to show everything.
class NothingReadableView : public AppPickerView {
  Q_OBJECT

 public:
  // One hidden host.
  struct Candidate {
    std::string host;
    std::optional<std::string> appID;    // of its first hidden row
    std::optional<std::string> appName;  // of that same row
    int count = 0;
    int64_t earliestSeq = 0;

    bool operator==(const Candidate&) const = default;
  };

  struct Content {
    std::vector<const Transaction*> hiddenRows;  // the unread tunnels the list hides
    int hiddenSystem = 0;                        // rows hidden as system services
    std::vector<AppCandidate> apps;
    bool rootTrusted = true;
    std::function<void(const AppCandidate&)> onDebugApp;
    // True when the host is decrypted afterwards.
    std::function<bool(const std::string& host)> onDecrypt;
    std::function<void()> onTrust;
    std::function<void()> onShowAll;
  };

  explicit NothingReadableView(QWidget* parent = nullptr);

  void setContent(Content content);

  static std::vector<Candidate> candidates(const std::vector<const Transaction*>& hiddenRows);
  static QString subtitle(bool rootTrusted, int hiddenSystem);

  // The host list (null when nothing is hidden as a tunnel).
  QToolButton* hostsToggle() const { return toggle_; }
  QWidget* hostList() const { return hostList_; }
  // The row's Decrypt button, or null once the host shows "Decrypting".
  QPushButton* decryptButton(const std::string& host) const;
  bool showsDecrypting(const std::string& host) const;
  const std::set<std::string>& decrypted() const { return decrypted_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* buildHostList();
  QWidget* buildRow(const Candidate& candidate);

  Content content_;
  std::vector<Candidate> candidates_;
  std::set<std::string> decrypted_;
  bool showHosts_ = false;
  QToolButton* toggle_ = nullptr;
  QWidget* hostList_ = nullptr;
};

}  // namespace wirelark
