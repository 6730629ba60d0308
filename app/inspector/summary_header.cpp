/*
 * Builds the strip at the top of the inspector from one exchange record. The static helpers turn
 * fields of the record into display text: a banner from the note marker, a status line, a protocol
 * name, and a test for a refused origin certificate. The constructor lays these out in up to four
 * rows: method, address and menu; the outcome facts and client app; an optional refusal row with
 * its button; and an optional rule banner. Menu items and the button hand the request id or host
 * to the InspectorActions callbacks, and do nothing when a callback is unset. Each pointer kept
 * for the accessors stays null when its row is not built.
 */
#include "app/inspector/summary_header.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/kit/display_format.h"
#include "app/kit/elided_label.h"
#include "app/kit/middle_elided_text.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/targeting/app_icon_cache.h"
#include "app/traffic/status_cell.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// A caption-style label in the subdued text colour, used for the duration and size facts.
QLabel* secondaryLabel(const QString& text, const QFont& font) {
  return textLabel(text, font, Palette::textSub());
}

// A fact of the outcome row that a narrow inspector shortens with "…" rather than cuts.
ElidedLabel* elidedLabel(const QString& text, const QFont& font,
                         std::optional<QColor> colour = std::nullopt) {
  auto* label = new ElidedLabel(text);
  label->setFont(font);
  // Without a colour the label keeps the palette it inherits; with one, only the text colour is
  // replaced.
  if (colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *colour);
    label->setPalette(palette);
  }
  return label;
}

// The monospace face at caption size, so code-like facts such as the method and protocol sit level
// with the caption text beside them.
QFont monoCaption() {
  QFont font = Fonts::monoSmall();
  font.setPointSizeF(Fonts::caption().pointSizeF());
  return font;
}

// The table's status cell, for an exchange without a status code.
class StatusCellView : public QWidget {
 public:
  // Paints the same StatusCell the traffic table draws, so an exchange without a code looks the
  // same here as in its row; the fixed policy keeps it at the cell's own size hint.
  explicit StatusCellView(StatusCell cell) : cell_(std::move(cell)) {
    setObjectName("statusCell");
    setToolTip(cell_.toolTip);
    // What the cell draws, for screen readers.
    setAccessibleName(cell_.text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return cell_.sizeHint(); }
  const StatusCell& cell() const { return cell_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    cell_.paint(painter, rect());
  }

 private:
  StatusCell cell_;
};

// A 7×7 filled circle with no outline, tinted by the status code.
class Dot : public QWidget {
 public:
  explicit Dot(QColor colour) : colour_(colour) { setFixedSize(7, 7); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(rect());
  }

 private:
  QColor colour_;
};

}  // namespace

// Compares the marker exactly, except for the two map-remote cases, which match by prefix.
std::optional<QString> SummaryHeader::ruleBanner(const Transaction& transaction) {
  // Rule notes may follow the marker; the banner says what the marker says.
  const std::string_view note = transaction.noteMarker();
  if (note == "map-local") {
    return QString::fromUtf8(
        "Answered locally by a Map Local rule \u2014 the server was never asked.");
  }
  // Tested before the bare prefix below, or every map-remote note would get the generic text. The
  // 11 skipped characters are "map-remote:", so "map-remote:staging" gives "Sent to staging by a
  // Map Remote rule."
  if (note.starts_with("map-remote:")) {
    return "Sent to " +
           QString::fromUtf8(note.data() + 11, static_cast<qsizetype>(note.size() - 11)) +
           " by a Map Remote rule.";
  }
  // Any other map-remote marker, with no target after a colon, gets the generic wording.
  if (note.starts_with("map-remote")) return QStringLiteral("Redirected by a Map Remote rule.");
  if (note == "rewritten") {
    return QStringLiteral("Edited by a Rewrite rule or script before it went on the wire.");
  }
  if (note == "breakpoint-paused") {
    return QString::fromUtf8("Paused on a breakpoint \u2014 resume it in Breakpoints.");
  }
  if (note == "breakpoint-resumed") return QStringLiteral("Paused on a breakpoint, then resumed.");
  // Any marker not matched above gives no banner.
  return std::nullopt;
}

// A non-empty recorded phrase is used exactly as it came. Otherwise the standard phrase is
// capitalised at its start and after each space or hyphen, so "non-authoritative information"
// becomes "Non-Authoritative Information". Other letters are never lowered.
QString SummaryHeader::statusText(int64_t code, const std::optional<std::string>& reasonPhrase) {
  QString reason;
  if (reasonPhrase && !reasonPhrase->empty()) {
    reason = QString::fromStdString(*reasonPhrase);
  } else {
    reason = QString::fromStdString(DisplayFormat::reasonPhrase(code));
    bool wordStart = true;
    for (auto& c : reason) {
      if (wordStart && c.isLetter()) c = c.toUpper();
      wordStart = c.isSpace() || c == '-';
    }
  }
  // The code in decimal, a space, then the phrase: 404 with no recorded phrase gives "404 Not
  // Found".
  return QString::fromStdString(DisplayFormat::decimal(code)) + " " + reason;
}

std::optional<QString> SummaryHeader::protocolText(const Transaction& transaction) {
  auto label = TransactionPresentation::protocolLabel(transaction);
  // No presentation label gives no protocol fact at all.
  if (!label) return std::nullopt;
  if (*label == "h2") return QStringLiteral("HTTP/2");
  if (*label == "ws") return QStringLiteral("WebSocket");
  // Any other label falls back to the recorded version, so "1.1" shows as "HTTP/1.1".
  return "HTTP/" + QString::fromStdString(transaction.httpVersion);
}

bool SummaryHeader::isUnverifiedOrigin(const Transaction& transaction) {
  // Only a failed exchange whose detail begins with this exact text counts; any other failure gets
  // no refusal row.
  return transaction.state == Transaction::State::failed && transaction.stateDetail &&
         transaction.stateDetail->starts_with("origin tls: certificate verify failed");
}

SummaryHeader::SummaryHeader(const Transaction& transaction, bool rootTrusted,
                             InspectorActions actions, QWidget* parent)
    : QWidget(parent) {
  setObjectName("summaryHeader");
  // A tunnelled exchange gets no duration fact.
  bool tunnelled = transaction.state == Transaction::State::tunnelled;
  // Without a request there is no method to show and nothing to copy or repeat.
  bool noRequest = TransactionPresentation::readNoRequest(transaction);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 10);
  layout->setSpacing(7);

  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  // The method is set as plain text so that an odd method string is never read as markup.
  if (!noRequest) {
    auto* method = new QLabel(QString::fromStdString(transaction.method));
    method->setObjectName("methodBadge");
    method->setTextFormat(Qt::PlainText);
    QFont font = monoCaption();
    font.setBold(true);
    method->setFont(font);
    method->setStyleSheet(
        QStringLiteral("background: rgba(255,255,255,0.08); border-radius: 4px; "
                       "padding: 1px 5px;"));
    first->addWidget(method, 0, Qt::AlignTop);
  }
  QFont addressFont = Fonts::monoSmall();
  addressFont.setPointSizeF(Fonts::callout().pointSizeF());
  address_ = new MiddleElidedText(
      QString::fromStdString(TransactionPresentation::address(transaction)), 3, addressFont);
  address_->setObjectName("address");
  // Stretch 1 gives the address all the width the badge and menu button leave.
  first->addWidget(address_, 1, Qt::AlignTop);
  if (!noRequest) {
    auto* button = new QToolButton;
    button->setObjectName("headerMenu");
    button->setIcon(symbolIcon("ellipsis.circle"));
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    // Hides the drop-down arrow so only the ellipsis icon shows.
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    button->setToolTip("Copy or repeat this request");
    menu_ = new QMenu(button);
    // The URL and id are captured by value in the action lambdas, so the menu keeps no reference
    // to the transaction passed in.
    QString url = QString::fromStdString(transaction.url());
    std::string id = transaction.id;
    menu_->addAction("Copy URL", this, [url] { QApplication::clipboard()->setText(url); });
    menu_->addAction("Copy as cURL", this, [actions, id] {
      if (actions.copyCurl) actions.copyCurl(id);
    });
    menu_->addSeparator();
    menu_->addAction("Repeat Request", this, [actions, id] {
      if (actions.repeatRequest) actions.repeatRequest(id);
    });
    button->setMenu(menu_);
    first->addWidget(button, 0, Qt::AlignTop);
  }
  layout->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(10);
  // With a code: a tinted dot and the status text. Without one: the table's status cell, whose
  // look depends on rootTrusted.
  if (transaction.statusCode) {
    auto* status = new QWidget;
    status->setObjectName("status");
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(4);
    statusRow->addWidget(new Dot(StatusCell::tint(*transaction.statusCode)));
    QFont font = Fonts::caption();
    font.setWeight(QFont::DemiBold);
    // The reason phrase is the origin's own text, shown as plain text.
    auto* text = elidedLabel(statusText(*transaction.statusCode, transaction.reasonPhrase), font);
    text->setObjectName("statusText");
    statusRow->addWidget(text, 1);
    second->addWidget(status);
  } else {
    second->addWidget(new StatusCellView(StatusCell::of(transaction, rootTrusted)));
  }
  if (auto protocol = protocolText(transaction)) {
    auto* label = elidedLabel(*protocol, monoCaption(), Palette::textSub());
    label->setObjectName("protocol");
    second->addWidget(label);
  }
  // Shown only once the exchange has ended; the label takes the count of endedAt minus startedAt.
  if (!tunnelled && transaction.endedAt) {
    auto* duration = new QWidget;
    auto* row = new QHBoxLayout(duration);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon("clock").pixmap(11, 11));
    row->addWidget(icon);
    auto* label = secondaryLabel(QString::fromStdString(DisplayFormat::durationLabel(
                                     (*transaction.endedAt - transaction.startedAt).count())),
                                 monoCaption());
    label->setObjectName("duration");
    row->addWidget(label);
    second->addWidget(duration);
  }
  // A body of zero bytes shows no size fact.
  if (transaction.responseBodySize >= 1) {
    auto* label = secondaryLabel(
        QString::fromStdString(DisplayFormat::byteCount(transaction.responseBodySize)),
        monoCaption());
    label->setObjectName("responseSize");
    second->addWidget(label);
  }
  // Pushes the client application to the right edge of the row.
  second->addStretch(1);
  if (transaction.clientApp) {
    auto* app = new QWidget;
    app->setObjectName("clientApp");
    auto* row = new QHBoxLayout(app);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* icon = new QLabel;
    icon->setPixmap(AppIconCache::icon(transaction.clientAppID).pixmap(14, 14));
    row->addWidget(icon);
    auto* name = elidedLabel(QString::fromStdString(*transaction.clientApp), Fonts::caption(),
                             Palette::textSub());
    name->setObjectName("clientAppName");
    row->addWidget(name, 1);
    // The tooltip shows the app id, or the app's name when no id was recorded.
    app->setToolTip(
        QString::fromStdString(transaction.clientAppID.value_or(*transaction.clientApp)));
    second->addWidget(app);
  }
  layout->addLayout(second);

  if (isUnverifiedOrigin(transaction)) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // An absent explanation leaves the label empty while the button still shows.
    auto* why = new QLabel(QString::fromStdString(
        TransactionPresentation::explanation(transaction, rootTrusted).value_or("")));
    why->setObjectName("originRefusal");
    why->setTextFormat(Qt::PlainText);
    why->setFont(Fonts::caption());
    why->setWordWrap(true);
    row->addWidget(why, 1);
    allowUnverified_ = new QPushButton("Allow Unverified Certificate");
    allowUnverified_->setObjectName("allowUnverifiedOrigin");
    std::string host = TransactionPresentation::hostName(transaction);
    allowUnverified_->setToolTip("Reach " + QString::fromStdString(host) +
                                 " whatever certificate it presents (Settings > Proxy lists it)");
    // The button turns into a disabled "Allowed" after one click, even with no callback set, so a
    // second click cannot fire.
    connect(allowUnverified_, &QPushButton::clicked, this, [this, actions, host] {
      if (actions.allowUnverifiedOrigin) actions.allowUnverifiedOrigin(host);
      allowUnverified_->setText("Allowed");
      allowUnverified_->setEnabled(false);
    });
    row->addWidget(allowUnverified_, 0, Qt::AlignTop);
    layout->addLayout(row);
  }

  // Rows are added in order, so a banner, when present, always sits below the refusal row.
  if (auto text = ruleBanner(transaction)) {
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon("wand.and.stars").pixmap(12, 12));
    row->addWidget(icon);
    banner_ = new QLabel(*text);
    banner_->setObjectName("ruleBanner");
    banner_->setTextFormat(Qt::PlainText);
    banner_->setFont(Fonts::caption());
    banner_->setWordWrap(true);
    QPalette palette = banner_->palette();
    palette.setColor(QPalette::WindowText, SystemColors::orange());
    banner_->setPalette(palette);
    row->addWidget(banner_, 1);
    layout->addLayout(row);
  }
}

}  // namespace wirelark
