/*
 * Shows whether the root certificate exists and is trusted, and installs or removes it from the
 * certificate stores. Each show and each install or remove run read() on a worker, which combines
 * TrustCheck's state with a count of stale roots. show() copies that Reading into the view's
 * fields, and redraw() derives the labels and buttons from them. change() handles Install and
 * Remove; busy_ limits it to one run at a time, and its errors end up in message_. A second
 * section gives the PEM path, a save dialog and the portal address for clients with stores of
 * their own.
 */
#include "app/screens/certificate_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/telemetry.h"
#include "app/screens/own_trust_store_client.h"
#include "app/shell/background.h"
#include "app/shell/platform.h"
#include "ca/cert_portal.h"
#include "ca/cert_store.h"
#include "ca/root_ca.h"
#include "shared/base/app_constants.h"
#include "system/ca_trust_manager.h"

namespace wirelark {

namespace {

QLabel* footerText(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setFont(Fonts::caption());
  label->setStyleSheet(QString("color: %1;").arg(Palette::textSub().name()));
  return label;
}

QLabel* calloutText(const QString& text, const QColor& color) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setFont(Fonts::callout());
  label->setStyleSheet(QString("color: %1;").arg(color.name()));
  return label;
}

}  // namespace

// Builds the page in order: trust section, stale-roots warning, other-stores help with the PEM
// path and buttons, then a message area. The first redraw shows the fields' initial values until
// the background read started by showEvent arrives.
CertificateView::CertificateView(QWidget* parent)
    : QWidget(parent),
      section_(new QGroupBox("Root Certificate")),
      status_(new QLabel),
      untrustedStoresLabel_(footerText({})),
      // "&&": a single "&" would make the space after it a keyboard mnemonic and vanish.
      install_(new QPushButton("Install && Trust")),
      remove_(new QPushButton("Remove Certificate")),
      staleSection_(new QGroupBox),
      stale_(calloutText({}, SystemColors::orange())),
      messageSection_(new QGroupBox),
      messageLabel_(calloutText({}, Palette::textSub())),
      pemPath_(new QLineEdit),
      savePem_(new QPushButton(QString::fromUtf8("Save PEM File…"))),
      copyPortal_(new QPushButton("Copy Portal Address")) {
  setWindowTitle("Certificate");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(28, 24, 28, 28);
  page->setSpacing(14);
  auto* title = new QLabel("Certificate");
  title->setFont(Fonts::screenTitle());
  page->addWidget(title);

  auto* form = new QFormLayout(section_);
  form->addRow("Status", status_);
  form->addRow(untrustedStoresLabel_);
  install_->setDefault(true);
  form->addRow(install_);
  remove_->setStyleSheet(QString("QPushButton { color: %1; }").arg(SystemColors::red().name()));
  form->addRow(remove_);
  form->addRow(footerText(
      "Wirelark signs a certificate for each site it reads. Your browsers' certificate stores "
      "(the NSS database in your home folder and each Firefox profile's) have to trust the root "
      "that signs them. Firefox profiles made later are covered when capture starts."));
  page->addWidget(section_);

  auto* staleRow = new QHBoxLayout(staleSection_);
  auto* warning = new QLabel;
  warning->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(16, 16));
  staleRow->addWidget(warning, 0, Qt::AlignTop);
  staleRow->addWidget(stale_, 1);
  page->addWidget(staleSection_);

  auto* others = new QGroupBox("Other Certificate Stores");
  auto* othersColumn = new QVBoxLayout(others);
  othersColumn->addWidget(calloutText(
      "Chromium, Firefox and other clients that read NSS certificate stores see this root and "
      "need nothing further. curl, Python, Node and Java use the system bundle or a store of "
      "their own: they will not see this root until its PEM file below is added there too, for "
      "example curl --cacert with this path. A device or browser that uses Wirelark as its proxy "
      "downloads the file from the portal address.",
      Palette::textSub()));
  // The path in a read-only field: selectable, on one line, never broken at its hyphens.
  pemPath_->setReadOnly(true);
  pemPath_->setObjectName("pemPath");
  pemPath_->setText(QString::fromStdString(CertificateExport::pemPath()));
  // Keeps the start of a long path in view instead of its end.
  pemPath_->setCursorPosition(0);
  othersColumn->addWidget(pemPath_);
  auto* fileButtons = new QHBoxLayout;
  savePem_->setObjectName("savePem");
  copyPortal_->setObjectName("copyPortalURL");
  // The tooltip shows the same address that the button copies.
  copyPortal_->setToolTip(portalURL());
  fileButtons->addWidget(savePem_);
  fileButtons->addWidget(copyPortal_);
  fileButtons->addStretch(1);
  othersColumn->addLayout(fileButtons);
  page->addWidget(others);
  connect(savePem_, &QPushButton::clicked, this, &CertificateView::askWhereToSave);
  connect(copyPortal_, &QPushButton::clicked, this,
          [] { QApplication::clipboard()->setText(portalURL()); });
  auto* messageColumn = new QVBoxLayout(messageSection_);
  messageColumn->addWidget(messageLabel_);
  page->addWidget(messageSection_);
  page->addStretch(1);

  connect(install_, &QPushButton::clicked, this, [this] { change(true); });
  connect(remove_, &QPushButton::clicked, this, [this] { change(false); });
  redraw();
}

// Joins the http scheme, the portal host and the portal's PEM path into one address.
QString CertificateView::portalURL() {
  return "http://" +
         QString::fromUtf8(AppConstants::certPortalHost.data(),
                           qsizetype(AppConstants::certPortalHost.size())) +
         QString::fromUtf8(CertPortal::pemPath.data(), qsizetype(CertPortal::pemPath.size()));
}

// The file's bytes come from a callback that returns none if loading or creating the root throws.
// Each outcome clears the previous message, and only a failed write sets a new one, so any other
// result ends with no message.
void CertificateView::askWhereToSave() {
  Platform::saveData(
      this, QString::fromUtf8(CertStore::fileName.data(), qsizetype(CertStore::fileName.size())),
      []() -> std::optional<QByteArray> {
        try {
          return QByteArray::fromStdString(RootCA::loadOrCreate().certificateFile());
        } catch (const std::exception&) {
          return std::nullopt;
        }
      },
      [this](const SaveOutcome& outcome) {
        message_.reset();
        if (outcome.result == SaveOutcome::Result::writeFailed) {
          message_ = "The certificate could not be saved: " + outcome.error;
        }
        redraw();
      });
}

// The empty return after the switch covers a value outside the three listed states.
QString CertificateView::statusText(TrustCheck::State trust, bool installed) {
  switch (trust) {
    case TrustCheck::State::noCA:
      return "Not created yet";
    case TrustCheck::State::untrusted:
      return installed
                 ? QString::fromUtf8("Installed but not trusted — HTTPS will pass through unread")
                 : QString::fromUtf8("Not installed yet — HTTPS will pass through unread");
    case TrustCheck::State::trusted:
      return "Trusted";
  }
  return {};
}

// For example, the stores a and b give "Not trusted in: a, b.".
QString CertificateView::untrustedStoresText(const std::vector<std::string>& stores) {
  QStringList names;
  for (const auto& store : stores) names << QString::fromStdString(store);
  return "Not trusted in: " + names.join(", ") + ".";
}

// Each argument switches between singular and plural. A count of 1 gives "root is", "It looks",
// "its" and "removes it"; a count of 3 gives "roots are", "They look", "their" and "removes them".
QString CertificateView::staleRootsText(int count) {
  return QString(
             "%1 older Wirelark root%2 still in your NSS certificate store (listed by "
             "certutil -L). %3 trusted there, but %4 key is gone, so it cannot decrypt "
             "anything. Installing removes %5.")
      .arg(count)
      .arg(count == 1 ? " is" : "s are")
      .arg(count == 1 ? "It looks" : "They look")
      .arg(count == 1 ? "its" : "their")
      .arg(count == 1 ? "it" : "them");
}

// Each show reads the state again on a worker, so changes made outside the app appear when the
// user returns.
void CertificateView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

// Runs off the main thread, called from refresh and from change.
CertificateView::Reading CertificateView::read() {
  Reading reading;
  auto report = TrustCheck::check();
  reading.trust = report.state;
  reading.installed = report.installed;
  reading.untrustedStores = std::move(report.untrustedStores);
  try {
    auto root = RootCA::loadOrCreate();
    reading.staleRoots = CATrustManager::staleRootCount(root.certificateDER(), RootCA::commonName);
  } catch (const std::exception&) {
    // Not shown: the trust check already says noCA, and the count keeps its last value.
  }
  return reading;
}

// refreshes_ counts finished readings. refreshed is emitted after the redraw, so listeners see the
// new state.
void CertificateView::show(const Reading& reading) {
  trust_ = reading.trust;
  installed_ = reading.installed;
  untrustedStores_ = reading.untrustedStores;
  if (reading.staleRoots) staleRoots_ = *reading.staleRoots;
  ++refreshes_;
  redraw();
  emit refreshed();
}

void CertificateView::refresh() {
  runInBackground(
      this, [] { return read(); }, [this](Reading reading) { show(reading); });
}

// The redraw before the worker starts disables the section and clears the old message. The worker
// reads the state again even after a failure, so the view shows what the stores hold afterwards.
// On the main thread the new trust state is recorded before busy_ is cleared.
void CertificateView::change(bool install) {
  if (busy_) return;
  busy_ = true;
  message_.reset();
  redraw();
  struct Outcome {
    std::optional<QString> message;
    Reading reading;
  };
  runInBackground(
      this,
      [install] {
        Outcome outcome;
        try {
          auto root = RootCA::loadOrCreate();
          if (install) {
            CATrustManager::install(root.certificateDER());
          } else {
            CATrustManager::uninstall(root.certificateDER());
          }
        } catch (const CATrustManager::Failure& failure) {
          // There is no authorization prompt here, so "cancelled" cannot happen; kept for the
          // case a future store asks.
          outcome.message =
              failure.kind() == CATrustManager::Failure::Kind::cancelledByUser
                  ? QString::fromUtf8("Authorization was cancelled — nothing changed.")
                  : QString::fromStdString(failure.errorDescription());
        } catch (const std::exception& error) {
          outcome.message = QString::fromUtf8(error.what());
        }
        outcome.reading = read();
        return outcome;
      },
      [this](Outcome outcome) {
        message_ = outcome.message;
        show(outcome.reading);
        Telemetry::record(trust_);
        busy_ = false;
        redraw();
      });
}

// Everything here is derived from stored fields, so redraw can be called at any time. Install and
// Remove are never visible together; only a trusted root offers removal.
void CertificateView::redraw() {
  section_->setEnabled(!busy_);
  bool trusted = trust_ == TrustCheck::State::trusted;
  status_->setText(statusText(trust_, installed_));
  // Which stores refuse the root matters once it was installed; before, it is every one of them.
  bool named = trust_ == TrustCheck::State::untrusted && installed_ && !untrustedStores_.empty();
  untrustedStoresLabel_->setVisible(named);
  untrustedStoresLabel_->setText(named ? untrustedStoresText(untrustedStores_) : QString());
  status_->setStyleSheet(
      QString("color: %1;").arg((trusted ? SystemColors::green() : Palette::textSub()).name()));
  install_->setVisible(!trusted);
  remove_->setVisible(trusted);
  // The stale text is set even while hidden, and the section appears only for a count above zero.
  staleSection_->setVisible(staleRoots_ > 0);
  stale_->setText(staleRootsText(staleRoots_));
  messageSection_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
}

}  // namespace wirelark
