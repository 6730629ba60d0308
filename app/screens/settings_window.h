#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "app/editors/pattern_list_editor.h"

namespace wirelark {

class ProxyController;
class RulesDocument;
class TelemetryConsent;
class UpdateChecker;

// The General tab: start-at-launch and the version section.
class GeneralSettings : public QWidget {
  Q_OBJECT

 public:
  explicit GeneralSettings(UpdateChecker& updates, QWidget* parent = nullptr);
  QCheckBox* startAtLaunch() const { return startAtLaunch_; }
  QLabel* installed() const { return installed_; }
  QLabel* available() const { return available_; }
  QLabel* note() const { return note_; }
  QPushButton* downloadButton() const { return download_; }
  QPushButton* notesButton() const { return notes_; }
  // Opens a page of the offered update; only https pages are handed to the desktop.
  static bool openPage(const QUrl& url);

 private:
  void refresh();
  UpdateChecker& updates_;
  QCheckBox* startAtLaunch_;
  QLabel* installed_;
  QWidget* availableRow_;
  QLabel* available_;
  QPushButton* download_;
  QPushButton* notes_;
  QLabel* note_;
};

// The Proxy tab: the HTTP/2 switch (through the one rules model), the stored port, where the
// engine listens, and the system proxy.
class ProxySettings : public QWidget {
  Q_OBJECT

 public:
  ProxySettings(ProxyController& controller, RulesDocument& rules, QWidget* parent = nullptr);
  QCheckBox* http2() const { return http2_; }
  QLineEdit* portField() const { return port_; }
  QLabel* listeningOn() const { return listening_; }
  QLabel* systemProxy() const { return systemProxy_; }
  QLabel* notConfigured() const { return notConfigured_; }
  QPushButton* resetButton() const { return reset_; }
  // The hosts whose own certificates are taken without verification.
  PatternListEditor* unverifiedHosts() const { return unverifiedHosts_; }

  // The port as typed, read with the locale's integer format: 0…65535, or none.
  static std::optional<int> portFromText(const QString& text);
  static QString portText(int port);

 private:
  void refresh();
  void commitPort();

  ProxyController& controller_;
  RulesDocument& rules_;
  QCheckBox* http2_;
  QLineEdit* port_;
  QLabel* listening_;
  QLabel* systemProxy_;
  QWidget* notConfiguredRow_;
  QLabel* notConfigured_;
  QPushButton* reset_;
  PatternListEditor* unverifiedHosts_;
};

// The Privacy tab: the diagnostics consent.
class PrivacySettings : public QWidget {
  Q_OBJECT

 public:
  explicit PrivacySettings(TelemetryConsent& consent, QWidget* parent = nullptr);
  QCheckBox* diagnostics() const { return diagnostics_; }

 private:
  TelemetryConsent& consent_;
  QCheckBox* diagnostics_;
};

// The Settings window: General, Proxy and Privacy at a fixed 540 × 460.
class SettingsWindow : public QDialog {
  Q_OBJECT

 public:
  SettingsWindow(UpdateChecker& updates, ProxyController& controller, RulesDocument& rules,
                 TelemetryConsent& consent, QWidget* parent = nullptr);
  QTabWidget* tabs() const { return tabs_; }
  GeneralSettings* general() const { return general_; }
  ProxySettings* proxy() const { return proxy_; }
  PrivacySettings* privacy() const { return privacy_; }

 private:
  QTabWidget* tabs_;
  GeneralSettings* general_;
  ProxySettings* proxy_;
  PrivacySettings* privacy_;
};

}  // namespace wirelark
