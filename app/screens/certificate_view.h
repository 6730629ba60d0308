#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <optional>
#include <string>
#include <vector>

#include "ca/trust_check.h"

namespace wirelark {

// The root certificate screen: whether the root exists and is trusted in the user's browser
// certificate stores (the shared NSS database and each Firefox profile's), which of them do not
// trust it, installing and trusting it or removing it, older roots of the same name
// left behind, and which clients keep stores of their own. Every certutil run happens on a
// worker while the section is disabled.
class CertificateView : public QWidget {
  Q_OBJECT

 public:
  explicit CertificateView(QWidget* parent = nullptr);

  static QString staleRootsText(int count);
  // `installed`: some store holds the root (TrustCheck::Report::installed). An untrusted root that
  // no store was ever given reads as not installed yet, not as refused.
  static QString statusText(TrustCheck::State trust, bool installed);
  // Where a client that uses Wirelark as its proxy downloads the root's PEM file.
  static QString portalURL();
  // "Not trusted in: <store>, <store>." for the stores that do not trust the root.
  static QString untrustedStoresText(const std::vector<std::string>& stores);

  TrustCheck::State trust() const { return trust_; }
  bool isInstalled() const { return installed_; }
  const std::vector<std::string>& untrustedStores() const { return untrustedStores_; }
  bool isBusy() const { return busy_; }
  int staleRoots() const { return staleRoots_; }
  const std::optional<QString>& message() const { return message_; }
  // Counts of the checks and changes finished so far, for waiting on them.
  int refreshes() const { return refreshes_; }

  QGroupBox* certificateSection() const { return section_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* untrustedStoresLabel() const { return untrustedStoresLabel_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* removeButton() const { return remove_; }
  QLabel* staleNote() const { return stale_; }
  QLabel* messageLabel() const { return messageLabel_; }
  QLineEdit* pemPathField() const { return pemPath_; }
  QPushButton* savePEMButton() const { return savePem_; }
  QPushButton* copyPortalButton() const { return copyPortal_; }

  // Re-reads the trust state and the stale-root count on a worker.
  void refresh();
  // Installs and trusts the root, or removes it, on a worker.
  void change(bool install);

 signals:
  void refreshed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Reading {
    TrustCheck::State trust = TrustCheck::State::noCA;
    bool installed = false;
    std::vector<std::string> untrustedStores;
    std::optional<int> staleRoots;
  };
  static Reading read();
  void show(const Reading& reading);
  void redraw();
  void askWhereToSave();

  TrustCheck::State trust_ = TrustCheck::State::noCA;
  bool installed_ = false;
  std::vector<std::string> untrustedStores_;
  bool busy_ = false;
  int staleRoots_ = 0;
  std::optional<QString> message_;
  int refreshes_ = 0;
  QGroupBox* section_;
  QLabel* status_;
  QLabel* untrustedStoresLabel_;
  QPushButton* install_;
  QPushButton* remove_;
  QGroupBox* staleSection_;
  QLabel* stale_;
  QGroupBox* messageSection_;
  QLabel* messageLabel_;
  QLineEdit* pemPath_;
  QPushButton* savePem_;
  QPushButton* copyPortal_;
};

}  // namespace wirelark
