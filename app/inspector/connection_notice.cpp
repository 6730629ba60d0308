/*
 * Builds the notice shown for an exchange that was passed through unread: a tinted box with an
 * icon, a title and an explanation chosen by its cause, an optional box for tools with their own
 * certificate store, and a row of buttons that fits the cause. cause() classifies the exchange
 * once. title(), explanation(), tint(), the icon table and the button switch all branch on that
 * same value, so a new Cause has to be handled in each of them. The buttons only forward to the
 * InspectorActions callbacks and skip any that is empty. reveal() is the one action carried out
 * here: it shows the exported certificate file in the desktop's file manager.
 */
#include "app/inspector/connection_notice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/shell/url_opener.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// Falls back to a generic subject when the client app is unknown, so every sentence that begins
// with the app name still reads as one.
QString appName(const Transaction& transaction) {
  return transaction.clientApp ? QString::fromStdString(*transaction.clientApp)
                               : QStringLiteral("The app");
}

// Uses the bare host field; the not-HTTP explanation names the authority instead.
QString host(const Transaction& transaction) { return QString::fromStdString(transaction.host); }

// Formats a colour as a style-sheet rgba() with the given alpha. The constructor uses the same
// tint at 0.08 for the fill and 0.25 for the border, so the box's colour follows the cause.
QString rgba(QColor colour, double alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(alpha);
}

}  // namespace

// A pinning rejection counts as pinning only while the root is trusted. With an untrusted root the
// client would refuse any Wirelark certificate, so the cause becomes rootNotTrusted. Of the
// remaining exchanges, only the "ssl-not-proxied" detail means an HTTPS connection was passed
// through; every other one falls to notHTTP.
ConnectionNotice::Cause ConnectionNotice::cause(const Transaction& transaction, bool rootTrusted) {
  if (transaction.isPinningRejected()) return rootTrusted ? Cause::pinned : Cause::rootNotTrusted;
  if (transaction.stateDetail == "ssl-not-proxied") return Cause::notDecrypted;
  return Cause::notHTTP;
}

std::optional<OwnTrustStoreClient> ConnectionNotice::ownStoreClient(const Transaction& transaction,
                                                                    bool rootTrusted) {
  // Returns none unless the cause would be pinned, that is, a pinning rejection under a trusted
  // root. Only then is the app looked up, by its ID and name, among the tools known to keep their
  // own store.
  if (!transaction.isPinningRejected() || !rootTrusted) return std::nullopt;
  return OwnTrustStoreClients::of(transaction.clientAppID, transaction.clientApp);
}

QString ConnectionNotice::title(const Transaction& transaction, bool rootTrusted) {
  switch (cause(transaction, rootTrusted)) {
    case Cause::notDecrypted:
      return QString::fromUtf8("Encrypted \u2014 not decrypted");
    case Cause::notHTTP:
      return QStringLiteral("Not HTTP");
    case Cause::rootNotTrusted:
      return QStringLiteral("Certificate refused: root not trusted");
    // The wording depends on ownStoreClient: a known own-store tool "refused the certificate",
    // while any other app "pins its certificate for" the host.
    case Cause::pinned:
      if (ownStoreClient(transaction, rootTrusted))
        return appName(transaction) + " refused the certificate";
      return appName(transaction) + " pins its certificate for " + host(transaction);
  }
  // Every case above returns, so this is reached only for a value outside the enum.
  return {};
}

// Follows the same cases as title(). The plain pinned text also says the host is now passed
// through, so the app keeps working.
QString ConnectionNotice::explanation(const Transaction& transaction, bool rootTrusted) {
  QString app = appName(transaction);
  switch (cause(transaction, rootTrusted)) {
    case Cause::notDecrypted:
      return app + " connected to " + host(transaction) +
             QString::fromUtf8(
                 " over HTTPS. Neither the app nor the host is being decrypted, so "
                 "Wirelark passed the connection through without reading it \u2014 "
                 "only the host name is visible.");
    case Cause::notHTTP:
      return "The connection to " + QString::fromStdString(transaction.authority) +
             " didn't carry HTTP, so Wirelark passed it through untouched.";
    case Cause::rootNotTrusted:
      return "This computer doesn't trust the Wirelark root certificate yet, so " + app +
             " refused the certificate Wirelark presented. This is not certificate pinning: once "
             "the root is trusted, this host decrypts like any other.";
    case Cause::pinned:
      if (ownStoreClient(transaction, rootTrusted)) {
        return app +
               " doesn't use the system's certificate store, so it doesn't know the "
               "Wirelark root even though this computer trusts it.";
      }
      return app +
             " only accepts the exact certificate it was built with and refused the one Wirelark "
             "presented. Wirelark now passes " +
             host(transaction) +
             " through untouched, so the app keeps working. No proxy can read pinned traffic, "
             "Wirelark included, without a build of the app with pinning turned off.";
  }
  return {};
}

// Red for an untrusted root, orange for pinning, and the secondary text colour for the two passive
// causes. The constructor reads it, so cause_ must already be set.
QColor ConnectionNotice::tint() const {
  switch (cause_) {
    case Cause::rootNotTrusted:
      return SystemColors::red();
    case Cause::pinned:
      return SystemColors::orange();
    default:
      return Palette::textSub();
  }
}

// Finds a button by its exact current text; the first match wins and null means none matched. The
// pinned retry button changes its text after a click, so a lookup by "Try Again" then fails.
QPushButton* ConnectionNotice::button(const QString& text) const {
  for (auto* candidate : buttons_) {
    if (candidate->text() == text) return candidate;
  }
  return nullptr;
}

// Adds to whatever widget buttonRow_ points at, so buttonRow_ must already hold a layout; the
// not-decrypted branch depends on this when it points it at a vertical stack. A prominent button
// becomes the default button and gets a solid blue style.
QPushButton* ConnectionNotice::addButton(const QString& text, bool prominent) {
  auto* made = new QPushButton(text);
  if (prominent) {
    made->setDefault(true);
    made->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: "
                                       "5px; padding: 4px 10px; }")
                            .arg(Palette::blue().name()));
  }
  buttonRow_->layout()->addWidget(made);
  buttons_.push_back(made);
  return made;
}

void ConnectionNotice::reveal(const QString& path) {
  // The desktop's file manager selects the file; without one on the session bus, its folder
  // opens. The call is answered later, so the window never waits for the bus.
  QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    UrlOpener::open(folder);
    return;
  }
  auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                             "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", "ShowItems");
  // ShowItems takes a list of file URIs and a startup id, which is passed empty here. The 5000 ms
  // timeout bounds how long the call can take before the folder fallback runs.
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // The watcher is parented to the application rather than to a notice, and the lambda captures
  // only the folder. The answer is therefore still handled after the notice is gone, and the
  // watcher deletes itself once finished.
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, QCoreApplication::instance(),
                   [folder](QDBusPendingCallWatcher* finished) {
                     if (finished->isError()) UrlOpener::open(folder);
                     finished->deleteLater();
                   });
}

// cause_ is computed in the initializer list because tint() and the icon table below read it.
// transaction_ keeps its own copy, which the decrypt-app button hands to its action.
ConnectionNotice::ConnectionNotice(const Transaction& transaction, bool rootTrusted, bool isListed,
                                   InspectorActions actions, QWidget* parent)
    : QWidget(parent),
      transaction_(transaction),
      cause_(cause(transaction, rootTrusted)),
      actions_(std::move(actions)) {
  setObjectName("connectionNotice");
  setAttribute(Qt::WA_StyledBackground);
  QColor colour = tint();
  setStyleSheet(QStringLiteral("QWidget#connectionNotice { background: %1; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(rgba(colour, 0.08), rgba(colour, 0.25)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(10);

  // Indexed by the Cause's value, so the order must follow the enum: not decrypted, not HTTP, then
  // the two refusals, which share one icon.
  static constexpr const char* symbols[] = {"lock.fill", "questionmark.square.dashed",
                                            "lock.trianglebadge.exclamationmark",
                                            "lock.trianglebadge.exclamationmark"};
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon(symbols[static_cast<int>(cause_)]).pixmap(16, 16));
  titleRow->addWidget(icon);
  QFont headline = QApplication::font();
  headline.setWeight(QFont::DemiBold);
  auto* titleLabel = wrappingTextLabel(title(transaction, rootTrusted), headline, colour);
  titleLabel->setObjectName("noticeTitle");
  titleRow->addWidget(titleLabel, 1);
  layout->addLayout(titleRow);
  auto* text = wrappingTextLabel(explanation(transaction, rootTrusted), Fonts::callout(),
                                 Palette::textSub());
  text->setObjectName("noticeExplanation");
  layout->addWidget(text);

  // The buttons act on the host's rule entries, which cover every port.
  std::string hostText = TransactionPresentation::hostName(transaction);
  QString hostName = QString::fromStdString(hostText);
  // The box appears only for a known own-store tool under a trusted root. Its instructions include
  // the exported PEM file's path and can be selected for copying.
  if (auto client = ownStoreClient(transaction, rootTrusted)) {
    auto* box = new QWidget;
    box->setObjectName("ownStoreBox");
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(
        QStringLiteral("QWidget#ownStoreBox { background: rgba(255,255,255,0.05); "
                       "border-radius: 8px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->setSpacing(6);
    auto* lead = new QHBoxLayout;
    auto* bulb = new QLabel;
    bulb->setPixmap(symbolIcon("lightbulb").pixmap(14, 14));
    lead->addWidget(bulb);
    QFont callout = Fonts::callout();
    callout.setWeight(QFont::DemiBold);
    lead->addWidget(wrappingTextLabel(QString::fromUtf8("Not pinning \u2014 ") +
                                          appName(transaction) + " has its own certificate store",
                                      callout, Palette::text()),
                    1);
    boxLayout->addLayout(lead);
    instructions_ = wrappingTextLabel(QString::fromStdString(OwnTrustStoreClients::instructions(
                                          *client, CertificateExport::pemPath())),
                                      Fonts::callout(), Palette::textSub());
    instructions_->setObjectName("ownStoreInstructions");
    instructions_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
    boxLayout->addWidget(instructions_);
    auto* save = new QPushButton("Save Certificate File");
    save->setObjectName("saveCertificateFile");
    connect(save, &QPushButton::clicked, this, [] {
      // Writes the certificate file and reveals it; when pemFile gives no path, the click does
      // nothing.
      if (auto path = CertificateExport::pemFile()) reveal(QString::fromStdString(*path));
    });
    boxLayout->addWidget(save, 0, Qt::AlignLeft);
    layout->addWidget(box);
  }

  // Created after the optional box so the buttons sit below it. Every addButton call has to come
  // after this line, because addButton needs buttonRow_'s layout.
  buttonRow_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  QString app = appName(transaction);
  // The lambdas capture the host text by value, so they still work after the constructor returns.
  switch (cause_) {
    case Cause::notDecrypted:
      if (rootTrusted && transaction.clientAppID) {
        // The app-wide choice first, the narrower one under it as a link.
        auto* stack = new QWidget;
        auto* stackLayout = new QVBoxLayout(stack);
        stackLayout->setContentsMargins(0, 0, 0, 0);
        stackLayout->setSpacing(6);
        row->addWidget(stack);
        // addButton always adds to buttonRow_, so buttonRow_ is pointed at the stack for these two
        // buttons and then restored. Without the restore, the stack rather than the row would be
        // added to the notice at the end.
        auto* previous = buttonRow_;
        buttonRow_ = stack;
        auto* decryptApp = addButton("Decrypt " + app, true);
        decryptApp->setToolTip("Read every HTTPS request " + app + " makes, on any host");
        connect(decryptApp, &QPushButton::clicked, this, [this] {
          if (actions_.decryptApp) actions_.decryptApp(transaction_);
        });
        auto* onlyHost = addButton("Only decrypt this host", false);
        onlyHost->setFlat(true);
        onlyHost->setFont(Fonts::caption());
        onlyHost->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; text-align: "
                                               "left; padding: 0; }")
                                    .arg(Palette::blue().name()));
        onlyHost->setCursor(Qt::PointingHandCursor);
        onlyHost->setToolTip("Read only " + hostName + ", from any app");
        connect(onlyHost, &QPushButton::clicked, this, [this, hostText] {
          if (actions_.decrypt) actions_.decrypt(hostText);
        });
        buttonRow_ = previous;
      } else if (rootTrusted) {
        auto* decrypt = addButton("Decrypt " + hostName, true);
        connect(decrypt, &QPushButton::clicked, this, [this, hostText] {
          if (actions_.decrypt) actions_.decrypt(hostText);
        });
      } else {
        auto* trust = addButton(QString::fromUtf8("Trust Certificate\u2026"), true);
        connect(trust, &QPushButton::clicked, this, [this] {
          if (actions_.trustCertificate) actions_.trustCertificate();
        });
        auto* decrypt = addButton("Decrypt " + hostName, false);
        connect(decrypt, &QPushButton::clicked, this, [this, hostText] {
          if (actions_.decrypt) actions_.decrypt(hostText);
        });
      }
      break;
    // No buttons are added here, so the row is hidden further down.
    case Cause::notHTTP:
      break;
    case Cause::rootNotTrusted: {
      auto* trust = addButton(QString::fromUtf8("Trust Certificate\u2026"), true);
      connect(trust, &QPushButton::clicked, this, [this] {
        if (actions_.trustCertificate) actions_.trustCertificate();
      });
      break;
    }
    case Cause::pinned: {
      auto* retry = addButton("Try Again", false);
      // One-shot: retried_ blocks a second call, and the button is then relabelled and disabled.
      // The new text says the retry waits for the next connection.
      connect(retry, &QPushButton::clicked, this, [this, retry, hostText] {
        if (retried_) return;
        if (actions_.retryPinned) actions_.retryPinned(hostText);
        retried_ = true;
        retry->setText("Will Retry on Next Connection");
        retry->setEnabled(false);
      });
      // Stopping is offered only when the caller says the host is listed.
      if (isListed) {
        auto* stop = addButton("Stop Decrypting " + hostName, false);
        connect(stop, &QPushButton::clicked, this, [this, hostText] {
          if (actions_.stopDecrypting) actions_.stopDecrypting(hostText);
        });
      }
      break;
    }
  }
  // The stretch keeps the buttons packed at the left.
  row->addStretch(1);
  layout->addWidget(buttonRow_);
  // A row without buttons, as for not HTTP, is hidden so it takes no space.
  buttonRow_->setVisible(!buttons_.empty());
  // The footnote is shown only when decryption is offered while the root is still untrusted.
  if (cause_ == Cause::notDecrypted && !rootTrusted) {
    footnote_ = wrappingTextLabel(
        "Apps that use the system's certificate store will refuse to be decrypted "
        "until the root certificate is trusted.",
        Fonts::caption(), Palette::textSub());
    footnote_->setObjectName("noticeFootnote");
    layout->addWidget(footnote_);
  }
}

}  // namespace wirelark
