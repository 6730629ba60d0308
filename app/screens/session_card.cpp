/*
 * Builds the row for one capture session and formats the texts it shows. The constructor lays out
 * a select button (status dot, title, optional LIVE badge, subtitle, optional checkmark) beside an
 * ellipsis button. The ellipsis menu and the right-click menu are both filled by fillMenu. Every
 * button and menu item only calls the matching callback in Actions, and only when that callback is
 * set. The static formatters work on a SessionSummary alone, so the accessible name and the
 * visible labels come from the same strings.
 */
#include "app/screens/session_card.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>

#include "app/kit/display_format.h"
#include "app/kit/row_button.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"

namespace wirelark {

namespace {

// The separator that subtitle() places between its parts.
const QString middleDot = QStringLiteral(" \u00B7 ");

// Eight hex digits with alpha first, so the reduced alpha of the dot and the badge fill reaches
// the style sheet.
QString colorName(const QColor& color) { return color.name(QColor::HexArgb); }

// One decimal place or two, without the process locale (Qt sets it from the environment).
QString decimal(double value, int places) {
  char buffer[64];
  // std::to_chars ignores the locale and writes no terminator; end marks where the text stops.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
  // Fails only when the text does not fit the buffer, and QString::number then gives some text
  // rather than none.
  if (error != std::errc()) return QString::number(value);
  std::string text(buffer, end);
  // "1.50" reads "1.5", "2.0" reads "2".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    // Zeros are stripped only when there is a point, so a zero-place result such as "10" keeps its
    // zero. This line drops a point left bare, so "2." becomes "2".
    if (text.back() == '.') text.pop_back();
  }
  return QString::fromStdString(text);
}

}  // namespace

SessionCard::SessionCard(SessionSummary summary, bool isCurrent, bool selected, Actions actions,
                         QWidget* parent)
    : Card(0, 0, parent),
      summary_(std::move(summary)),
      isCurrent_(isCurrent),
      selected_(selected),
      actions_(std::move(actions)) {
  setObjectName("sessionCard");
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  contentLayout()->addLayout(row);

  select_ = new RowButton;
  select_->setObjectName("sessionSelect");
  // Depends on summary_ and isCurrent_, already set by the initializer list, because
  // accessibilityText reads both.
  select_->setAccessibleName(accessibilityText());
  auto* label = new QHBoxLayout(select_);
  label->setContentsMargins(16, 12, 0, 12);
  label->setSpacing(12);

  auto* dot = new QLabel;
  dot->setObjectName("statusDot");
  dot->setFixedSize(8, 8);
  // Green for the recording session; any other session gets the dim text color at half opacity.
  QColor dotColor = isCurrent_ ? Palette::green() : Palette::textDim();
  if (!isCurrent_) dotColor.setAlphaF(0.5);
  dot->setStyleSheet(QString("background: %1; border-radius: 4px;").arg(colorName(dotColor)));
  label->addWidget(dot, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* title = textLabel(titleText(), Fonts::rowTitle(), Palette::text());
  title->setObjectName("sessionTitle");
  titleRow->addWidget(title);
  // badge_ exists only for the current session and checkmark_ only for the selected one. Otherwise
  // both stay null, and liveBadge() and checkmark() then return null.
  if (isCurrent_) {
    badge_ = new QLabel("LIVE");
    badge_->setObjectName("liveBadge");
    badge_->setFont(Fonts::badge());
    QColor fill = Palette::green();
    fill.setAlphaF(0.14);
    badge_->setStyleSheet(
        QString("color: %1; background: %2; border-radius: 5px; padding: 2px 6px;")
            .arg(colorName(Palette::green()), colorName(fill)));
    titleRow->addWidget(badge_);
  }
  titleRow->addStretch(1);
  texts->addLayout(titleRow);
  auto* subtitle = textLabel(subtitleText(), Fonts::rowSub(), Palette::textSub());
  subtitle->setObjectName("sessionSubtitle");
  texts->addWidget(subtitle);
  label->addLayout(texts, 1);
  label->addSpacing(8);
  if (selected_) {
    checkmark_ = new QLabel;
    checkmark_->setObjectName("sessionCheckmark");
    checkmark_->setPixmap(symbolIcon("checkmark").pixmap(13, 13));
    label->addWidget(checkmark_, 0, Qt::AlignVCenter);
  }
  // When onSelect is empty, a click does nothing.
  connect(select_, &QPushButton::clicked, this, [this] {
    if (actions_.onSelect) actions_.onSelect();
  });
  row->addWidget(select_, 1);

  // The ellipsis menu lives as long as the card and is parented to it. The context menu is a
  // separate menu built on each request.
  actionsMenu_ = new QMenu(this);
  fillMenu(*actionsMenu_);
  actionsButton_ = new QToolButton;
  actionsButton_->setObjectName("sessionActions");
  actionsButton_->setAccessibleName("Session actions");
  actionsButton_->setIcon(symbolIcon("ellipsis"));
  actionsButton_->setIconSize(QSize(15, 15));
  actionsButton_->setFixedSize(44, 44);
  actionsButton_->setAutoRaise(true);
  // InstantPopup opens the menu on press, so the button has no action of its own; the style sheet
  // hides the drop-down arrow.
  actionsButton_->setPopupMode(QToolButton::InstantPopup);
  actionsButton_->setStyleSheet("QToolButton::menu-indicator { image: none; }");
  actionsButton_->setMenu(actionsMenu_);
  row->addWidget(actionsButton_, 0, Qt::AlignVCenter);
}

QString SessionCard::accessibilityText() const {
  QString text = titleText() + ", " + subtitleText();
  if (isCurrent_) text += ", live";
  return text;
}

void SessionCard::fillMenu(QMenu& menu) const {
  auto* rename = menu.addAction(symbolIcon("pencil"), "Rename");
  rename->setObjectName("renameAction");
  // The connections use the card as context. Items of a menu parented elsewhere still reach this
  // card's actions, and they stop when the card is destroyed.
  connect(rename, &QAction::triggered, this, [this] {
    if (actions_.onRename) actions_.onRename();
  });
  auto* share = menu.addAction(symbolIcon("square.and.arrow.up"), "Share HAR");
  share->setObjectName("shareAction");
  connect(share, &QAction::triggered, this, [this] {
    if (actions_.onShare) actions_.onShare();
  });
  auto* remove = menu.addAction(symbolIcon("trash"), "Delete");
  remove->setObjectName("deleteAction");
  connect(remove, &QAction::triggered, this, [this] {
    if (actions_.onDelete) actions_.onDelete();
  });
}

// The menu belongs to parent in the Qt object tree, and each call adds three fresh actions.
QMenu* SessionCard::makeContextMenu(QWidget* parent) const {
  auto* menu = new QMenu(parent);
  fillMenu(*menu);
  return menu;
}

void SessionCard::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  // The menu is deleted once it closes, so repeated right-clicks do not pile up menus under the
  // card.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

QString SessionCard::title(const SessionSummary& summary) {
  const auto& name = summary.session.name;
  // An empty name counts as absent and falls back to the start time.
  if (name && !name->empty()) return QString::fromStdString(*name);
  return startTimeText(summary.session.startedAt);
}

QString SessionCard::startTimeText(TimePoint startedAt) {
  // The count is multiplied by 1000 and rounded to whole milliseconds, which treats the clock's
  // unit as seconds; 1.5 becomes 1500 ms.
  auto millis = static_cast<qint64>(std::llround(startedAt.time_since_epoch().count() * 1000.0));
  QDateTime local = QDateTime::fromMSecsSinceEpoch(millis).toLocalTime();
  QLocale locale = QLocale::system();
  // The abbreviated date ("Dec 14, 2026") and the short time of the user's locale.
  return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
         locale.toString(local.time(), QLocale::ShortFormat);
}

QString SessionCard::durationText(TimePoint startedAt, TimePoint endedAt) {
  double seconds = (endedAt - startedAt).count();
  // Truncated toward zero; an end before the start counts as no time at all.
  int64_t whole = std::isfinite(seconds) ? static_cast<int64_t>(std::trunc(seconds)) : 0;
  // From 60 s on, whole minutes with the remainder dropped: 125.7 s truncates to 125 and shows "2
  // min", while 59.9 s shows "59 s".
  if (whole > 59) return QString::number(whole / 60) + " min";
  // max turns negative spans into 0; non-finite spans were already set to 0 above.
  return QString::number(std::max<int64_t>(whole, 0)) + " s";
}

QString SessionCard::byteCountText(int64_t bytes) {
  // Below 1024 the exact count is shown, in the singular only for 1.
  if (bytes < 1024) return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  // Example: 1572864 bytes is 1536.0 here and 1.5 after one loop pass with unit 1, so one place
  // gives "1.5 MB". 12288 bytes stays at 12.0 in unit 0 and shows "12 KB".
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // unit stops at 3, so sizes past 1024 TB stay in TB with a larger number.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // Kilobytes whole, megabytes to one place, larger units to two.
  return decimal(value, unit == 0 ? 0 : unit == 1 ? 1 : 2) + " " + units[unit];
}

QString SessionCard::subtitle(const SessionSummary& summary, bool isCurrent) {
  QStringList parts;
  // The status part is checked first: isCurrent shows "capturing" whatever the end time is. A
  // session that is not current and has no end shows "not closed".
  if (isCurrent) {
    parts << "capturing";
  } else if (!summary.session.endedAt) {
    parts << "not closed";
  } else {
    parts << durationText(summary.session.startedAt, *summary.session.endedAt);
  }
  parts << DisplayFormat::counted(summary.transactionCount, "request");
  // Zero or negative body bytes leave out the size part entirely.
  if (summary.bodyBytes > 0) parts << byteCountText(summary.bodyBytes);
  return parts.join(middleDot);
}

}  // namespace wirelark
