/*
 * Builds the application picker: a scroll area whose page stacks a header, the trust button, a
 * grid of AppCard buttons, a how-to card, the loopback note, a link-style secondary button and a
 * holder for extra content. The constructor creates every widget once. setContent then sets texts,
 * toggles visibility and recreates the cards from the Content it stores. Button lambdas read that
 * stored Content when clicked, so they always call its current callbacks. Cards are positioned by
 * hand in layoutGrid, which runs after each setContent and each resize, and each AppCard paints
 * its own rounded cell, brighter while hovered.
 */
#include "app/targeting/app_picker_view.h"

#include <QEnterEvent>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/kit/centred_column_layout.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"

namespace wirelark {

namespace {

// Grid geometry in pixels: the grid is never wider than 700, each cell stays between 120 and 150
// wide, and cells and rows are 10 apart.
constexpr int gridMaxWidth = 700;
constexpr int cellMinWidth = 120;
constexpr int cellMaxWidth = 150;
constexpr int gridSpacing = 10;

// The widest the header's text and the how-to card run: short lines read better.
constexpr int headerMaxWidth = 480;
constexpr int textMaxWidth = 520;

// A copy of the application font at the given point size and weight, so cards and labels keep the
// user's font family.
QFont sized(double points, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

}  // namespace

AppCard::AppCard(const AppCandidate& candidate, const QIcon& icon, QWidget* parent)
    : QAbstractButton(parent), candidate_(candidate), icon_(icon) {
  setObjectName("appCard");
  QString name = QString::fromStdString(candidate.name);
  setText(name);
  setAccessibleName("Debug " + name);
  setToolTip("Decrypt and show everything " + name + " sends");
  // Hover attribute and mouse tracking make the widget get the enter and leave events that drive
  // hovering_.
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
}

QString AppCard::countLine() const {
  // A count below 1 reads "Seen earlier" or "Running" depending on seenEarlier; 1 gives "1
  // request", and 3 gives "3 requests".
  if (candidate_.requests < 1) return candidate_.seenEarlier ? "Seen earlier" : "Running";
  return QString::number(candidate_.requests) +
         (candidate_.requests == 1 ? " request" : " requests");
}

QSize AppCard::sizeHint() const {
  QFontMetrics name(sized(10.5, QFont::Medium));
  QFontMetrics caption(Fonts::caption());
  // The height adds the same pieces paintEvent stacks: 14 top padding, the 40 icon, a 7 gap, the
  // name line, a 7 gap, the caption line and 14 bottom padding. The width is only the minimum;
  // layoutGrid sets the real one.
  return {cellMinWidth, 14 + 40 + 7 + name.height() + 7 + caption.height() + 14};
}

void AppCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 10, 10);
  QColor fill = Palette::text();
  // The text colour at 4% opacity, or 9% while hovered.
  fill.setAlphaF(hovering_ ? 0.09 : 0.04);
  painter.fillPath(shape, fill);

  int y = 14;
  // Rendered at the device pixel ratio so the 40-point icon stays sharp on scaled screens, and
  // centred horizontally.
  QPixmap icon = icon_.pixmap(QSize(40, 40), devicePixelRatioF());
  painter.drawPixmap(QPoint((width() - 40) / 2, y), icon);
  y += 40 + 7;
  QFont nameFont = sized(10.5, QFont::Medium);
  QFontMetrics nameMetrics(nameFont);
  painter.setFont(nameFont);
  painter.setPen(Palette::text());
  // Inset 8 pixels on each side. A name too long for this line is cut with an ellipsis at the
  // right rather than wrapped, so every card keeps the sizeHint height.
  QRect nameRect(8, y, width() - 16, nameMetrics.height());
  painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignVCenter,
                   nameMetrics.elidedText(text(), Qt::ElideRight, nameRect.width()));
  y += nameMetrics.height() + 7;
  painter.setFont(Fonts::caption());
  painter.setPen(Palette::textSub());
  painter.drawText(QRect(8, y, width() - 16, QFontMetrics(Fonts::caption()).height()),
                   Qt::AlignHCenter | Qt::AlignVCenter, countLine());
}

void AppCard::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  // Repaints so the fill changes at once; the base class still receives the event.
  update();
  QAbstractButton::enterEvent(event);
}

void AppCard::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

AppPickerView::AppPickerView(QWidget* parent) : QScrollArea(parent) {
  setObjectName("appPicker");
  setFrameShape(QFrame::NoFrame);
  // A resizable page with no horizontal bar always matches the viewport width and only ever
  // scrolls vertically.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  // Every block is centred and takes the height its text needs at the width it is given, at any
  // width of the view; the page grows taller (and scrolls) rather than squeeze one.
  auto* body = new QWidget;
  auto* stack = new CentredColumnLayout(body);
  stack->setContentsMargins(32, 32, 32, 32);
  stack->setSpacing(22);
  // Sets an alignment only when one is given, leaving the layout's own placement otherwise.
  auto addCentred = [stack](QWidget* block, Qt::Alignment alignment = {}) {
    stack->addWidget(block);
    if (alignment) stack->setAlignment(block, alignment);
  };

  auto* header = new QWidget;
  auto* headerStack = new QVBoxLayout(header);
  headerStack->setContentsMargins(0, 0, 0, 0);
  headerStack->setSpacing(6);
  auto* symbol = new QLabel;
  symbol->setPixmap(symbolIcon("scope").pixmap(QSize(40, 40), devicePixelRatioF()));
  symbol->setAlignment(Qt::AlignCenter);
  headerStack->addWidget(symbol);
  title_ = new QLabel;
  title_->setObjectName("pickerTitle");
  title_->setFont(sized(17, QFont::DemiBold));
  title_->setAlignment(Qt::AlignCenter);
  headerStack->addWidget(title_);
  subtitle_ = new QLabel;
  subtitle_->setObjectName("pickerSubtitle");
  subtitle_->setFont(Fonts::callout());
  subtitle_->setWordWrap(true);
  subtitle_->setAlignment(Qt::AlignCenter);
  auto colours = subtitle_->palette();
  colours.setColor(QPalette::WindowText, Palette::textSub());
  subtitle_->setPalette(colours);
  headerStack->addWidget(subtitle_);
  header->setMaximumWidth(headerMaxWidth);
  addCentred(header);

  trust_ = new QPushButton(QString::fromUtf8("Trust the Wirelark Certificate\u2026"));
  trust_->setObjectName("pickerTrust");
  trust_->setDefault(true);
  // The lambda reads content_ at click time, not at connect time, so a later setContent swaps the
  // callback without reconnecting; an empty callback makes the click do nothing.
  connect(trust_, &QPushButton::clicked, this, [this] {
    if (content_.onTrust) content_.onTrust();
  });
  addCentred(trust_, Qt::AlignHCenter);

  grid_ = new QWidget;
  grid_->setObjectName("pickerGrid");
  grid_->setMaximumWidth(gridMaxWidth);
  // A fixed vertical policy: the height comes only from setFixedHeight in layoutGrid, because the
  // hand-placed cards give the grid no size of their own.
  grid_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  addCentred(grid_);

  // With nothing to pick: where to point a browser or a terminal tool.
  howTo_ = new QFrame;
  howTo_->setObjectName("pickerHowTo");
  howTo_->setMaximumWidth(textMaxWidth);
  // Palette colours are read once here and baked into the style sheet.
  howTo_->setStyleSheet(QString("#pickerHowTo { background: %1; border: 1px solid %2;"
                                " border-radius: 10px; }")
                            .arg(Palette::surface().name(), Palette::border().name()));
  auto* howToStack = new QVBoxLayout(howTo_);
  howToStack->setContentsMargins(18, 16, 18, 16);
  howToStack->setSpacing(8);
  auto* noneYet = new QLabel("No app has sent anything through Wirelark yet.");
  noneYet->setObjectName("pickerNoneYet");
  noneYet->setFont(sized(11, QFont::DemiBold));
  noneYet->setWordWrap(true);
  howToStack->addWidget(noneYet);
  auto secondaryText = [](QLabel* label) {
    label->setFont(Fonts::callout());
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto colours = label->palette();
    colours.setColor(QPalette::WindowText, Palette::textSub());
    label->setPalette(colours);
  };
  browserHint_ = new QLabel;
  browserHint_->setObjectName("pickerBrowserHint");
  secondaryText(browserHint_);
  howToStack->addWidget(browserHint_);
  auto* terminalHint = new QLabel(
      "A terminal tool takes the proxy on its command line or from "
      "the environment:");
  secondaryText(terminalHint);
  howToStack->addWidget(terminalHint);
  terminalCommands_ = new QLabel;
  terminalCommands_->setObjectName("pickerTerminalCommands");
  terminalCommands_->setFont(Fonts::monoSmall());
  // Selectable so the commands can be copied.
  terminalCommands_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  terminalCommands_->setStyleSheet(QString("QLabel { background: %1; color: %2;"
                                           " border-radius: 6px; padding: 8px 10px; }")
                                       .arg(Palette::surfaceHi().name(), Palette::text().name()));
  howToStack->addWidget(terminalCommands_);
  addCentred(howTo_);

  // A local server is the first thing many people try, and browsers never proxy loopback: without
  // this line the list simply stays empty, with or without apps to pick.
  localhostHint_ = new QLabel(localhostText());
  localhostHint_->setObjectName("pickerLocalhostHint");
  localhostHint_->setFont(Fonts::callout());
  localhostHint_->setWordWrap(true);
  localhostHint_->setAlignment(Qt::AlignCenter);
  localhostHint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  localhostHint_->setMaximumWidth(textMaxWidth);
  auto dim = localhostHint_->palette();
  dim.setColor(QPalette::WindowText, Palette::textDim());
  localhostHint_->setPalette(dim);
  addCentred(localhostHint_);

  secondary_ = new QPushButton;
  secondary_->setObjectName("pickerSecondary");
  secondary_->setFlat(true);
  secondary_->setCursor(Qt::PointingHandCursor);
  secondary_->setFont(Fonts::callout());
  auto link = secondary_->palette();
  link.setColor(QPalette::ButtonText, Palette::blue());
  secondary_->setPalette(link);
  connect(secondary_, &QPushButton::clicked, this, [this] {
    if (content_.onSecondary) content_.onSecondary();
  });
  addCentred(secondary_, Qt::AlignHCenter);

  extraHolder_ = new QWidget;
  auto* extraLayout = new QVBoxLayout(extraHolder_);
  extraLayout->setContentsMargins(0, 0, 0, 0);
  // The holder keeps its place in the column and only its child changes, so the extra content
  // always comes last.
  addCentred(extraHolder_, Qt::AlignHCenter);
  setWidget(body);
  // An empty Content gives the initial state. The trust button, the secondary button, the how-to
  // card, the loopback note and the extra holder are all hidden, and there are no cards.
  setContent({});
}

QString AppPickerView::localhostText() {
  return QString::fromUtf8(
      "Browsers never send localhost or 127.0.0.1 through a proxy: for a local server use a "
      "hosts-file name (127.0.0.1 myapp.test in /etc/hosts), or start Chromium with "
      "--proxy-bypass-list=\"<-loopback>\".");
}

void AppPickerView::setContent(Content content, QWidget* extra) {
  // Stored first, because the button and card lambdas read content_ for their callbacks.
  content_ = std::move(content);
  title_->setText(content_.title);
  subtitle_->setText(content_.subtitle);
  trust_->setVisible(!content_.rootTrusted);
  secondary_->setVisible(content_.secondaryTitle.has_value());
  if (content_.secondaryTitle) secondary_->setText(*content_.secondaryTitle);

  // The how-to card needs both an empty candidate list and a known address. With no candidates and
  // no address, neither cards nor the card are shown.
  howTo_->setVisible(content_.candidates.empty() && content_.proxyAddress.has_value());
  localhostHint_->setVisible(content_.localhostHint);
  // Without an address both labels keep their earlier text; the card is hidden in that case
  // anyway.
  if (content_.proxyAddress) {
    const QString& address = *content_.proxyAddress;
    browserHint_->setText(
        QString("Point one at %1 and it shows up here. Capturing sets the desktop's proxy to "
                "%1, so a browser that follows the system settings (Chrome, Firefox) comes "
                "through: open any site in it. Another browser takes %1 as its HTTP and HTTPS "
                "proxy.")
            .arg(address));
    terminalCommands_->setText(QString("curl -x %1 https://example.com\n"
                                       "export https_proxy=http://%1\n"
                                       "export http_proxy=http://%1")
                                   .arg(address));
  }

  // deleteLater defers destruction to the event loop, so a card whose click led here is not
  // destroyed while its handler still runs.
  for (auto* card : cards_) card->deleteLater();
  cards_.clear();
  for (const auto& candidate : content_.candidates) {
    // Without an icon provider every card shows the generic app symbol.
    QIcon icon = icons_ ? icons_(candidate.id) : symbolIcon("app");
    auto* card = new AppCard(candidate, icon, grid_);
    // The candidate is captured by value, so the click still passes this card's candidate after
    // content_ has been replaced.
    connect(card, &QAbstractButton::clicked, this, [this, candidate] {
      if (content_.onDebug) content_.onDebug(candidate);
    });
    // Cards are children of grid_ but sit in no layout, so they are shown explicitly when the grid
    // is already visible.
    card->show();
    cards_.push_back(card);
  }
  // Passing the same widget keeps it. A different one, or the default null, schedules the old
  // extra for deletion, so a caller that wants to keep its extra must pass it on every call.
  if (extra_ != extra) {
    if (extra_) extra_->deleteLater();
    extra_ = extra;
    if (extra_) extraHolder_->layout()->addWidget(extra_);
  }
  extraHolder_->setVisible(extra_ != nullptr);
  layoutGrid();
}

void AppPickerView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutGrid();
}

void AppPickerView::layoutGrid() {
  // Adaptive columns: as many 120-point cells as fit, widened up to 150 to fill the row.
  int available = std::min(gridMaxWidth, std::max(cellMinWidth, viewport()->width() - 64));
  int columns = std::max(1, (available + gridSpacing) / (cellMinWidth + gridSpacing));
  int cell = std::min(cellMaxWidth, (available - (columns - 1) * gridSpacing) / columns);
  // Every card takes the first card's height, since sizeHint depends only on the fonts.
  int cellHeight = cards_.empty() ? 0 : cards_.front()->sizeHint().height();
  // Rounds up: 5 cards in 4 columns need 2 rows.
  int rows = (static_cast<int>(cards_.size()) + columns - 1) / columns;
  int used = std::min<int>(columns, static_cast<int>(cards_.size()));
  int rowWidth = used * cell + std::max(0, used - 1) * gridSpacing;
  // Centres the occupied part of the first row: 2 cards of 126 use 262 of 536, so left = (536 -
  // 262) / 2 = 137.
  int left = std::max(0, (available - rowWidth) / 2);
  for (size_t i = 0; i < cards_.size(); ++i) {
    int column = static_cast<int>(i) % columns;
    int row = static_cast<int>(i) / columns;
    cards_[i]->setGeometry(left + column * (cell + gridSpacing), row * (cellHeight + gridSpacing),
                           cell, cellHeight);
  }
  // With no cards the grid collapses to zero height and takes no room in the column.
  grid_->setFixedHeight(rows == 0 ? 0 : rows * cellHeight + (rows - 1) * gridSpacing);
  // Holds the grid at the computed width so the centring offset lines up with the grid's actual
  // width.
  grid_->setMinimumWidth(available);
}

}  // namespace wirelark
