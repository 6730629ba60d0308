/*
 * Fills the picker shown when every captured row is hidden. setContent groups the hidden rows into
 * one candidate per host, builds the title and subtitle, and hands AppPickerView an extra host
 * list that buildHostList and buildRow make from those candidates. Two pieces of state survive
 * each rebuild, so a new setContent keeps a host marked as decrypting and the list open or closed:
 * showHosts_ (whether the list is open) and decrypted_ (the host names already decrypted).
 * hideEvent clears both. Each row is named "host:" plus the candidate's host, and the Decrypt
 * click, decryptButton and showsDecrypting all find rows by that name.
 */
#include "app/targeting/nothing_readable_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "app/kit/h_divider.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/kit/tinted_icon.h"
#include "app/traffic/transaction_presentation.h"

namespace wirelark {

namespace {

// The host list's rounded backdrop.
class HostListPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Fills a rounded rectangle over the whole widget with the theme's text colour at low opacity;
  // 0.05 × 0.35 × 4 gives an alpha of 0.07.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    QColor fill = Palette::text();
    fill.setAlphaF(0.05 * 0.35 * 4);
    painter.fillPath(shape, fill);
  }
};

// Recolours only the label's WindowText role; its font and other roles stay as they were.
void secondary(QLabel* label) {
  auto colours = label->palette();
  colours.setColor(QPalette::WindowText, Palette::textSub());
  label->setPalette(colours);
}

}  // namespace

NothingReadableView::NothingReadableView(QWidget* parent) : AppPickerView(parent) {
  setObjectName("nothingReadable");
}

// Groups hidden rows by their host string. Each host keeps its first row's app ID and name, counts
// its rows and tracks the smallest seq, and the result is ordered by that earliest seq. Example:
// rows (a, seq 5), (b, seq 2), (a, seq 1) give a with count 2 and earliest 1, then b with count 1
// and earliest 2, so a comes first.
std::vector<NothingReadableView::Candidate> NothingReadableView::candidates(
    const std::vector<const Transaction*>& hiddenRows) {
  std::vector<Candidate> result;
  std::map<std::string, size_t> index;
  for (const auto* row : hiddenRows) {
    // index maps each host to its position in result; try_emplace inserts only for a new host, so
    // `added` tells a first sighting from a repeat.
    auto [where, added] = index.try_emplace(row->host, result.size());
    if (added) {
      result.push_back({row->host, row->clientAppID, row->clientApp, 1, row->seq});
      continue;
    }
    auto& candidate = result[where->second];
    ++candidate.count;
    candidate.earliestSeq = std::min(candidate.earliestSeq, row->seq);
  }
  // stable_sort keeps first-seen order among hosts whose earliest seq is equal.
  std::stable_sort(result.begin(), result.end(), [](const Candidate& a, const Candidate& b) {
    return a.earliestSeq < b.earliestSeq;
  });
  return result;
}

// Picks the sentence by whether the root is trusted, then adds a count of system-service rows when
// there is at least one. For example, 1 gives "1 request ... is hidden too." and 3 gives "3
// requests ... are hidden too."; zero adds nothing.
QString NothingReadableView::subtitle(bool rootTrusted, int hiddenSystem) {
  QString text = rootTrusted
                     ? QStringLiteral(
                           "Traffic is flowing, but it's encrypted. Pick the app you're debugging: "
                           "Wirelark decrypts everything it sends and shows only that.")
                     : QStringLiteral(
                           "Apps will refuse to be read until this computer trusts the Wirelark "
                           "root certificate. Trusting it takes one click.");
  if (hiddenSystem >= 1) {
    text += " " + QString::number(hiddenSystem) + (hiddenSystem == 1 ? " request" : " requests") +
            " from system services " + (hiddenSystem == 1 ? "is" : "are") + " hidden too.";
  }
  return text;
}

// Everything is rebuilt from the new content, and candidates_ has to be recomputed before
// buildHostList reads it.
void NothingReadableView::setContent(Content content) {
  content_ = std::move(content);
  candidates_ = candidates(content_.hiddenRows);
  AppPickerView::Content picker;
  picker.title = "What are you debugging?";
  picker.subtitle = subtitle(content_.rootTrusted, content_.hiddenSystem);
  picker.candidates = content_.apps;
  picker.rootTrusted = content_.rootTrusted;
  picker.onDebug = content_.onDebugApp;
  picker.onTrust = content_.onTrust;
  picker.secondaryTitle = QStringLiteral("Show Everything Anyway");
  picker.onSecondary = content_.onShowAll;
  // Clearing these first means that, with no hidden tunnels, hostsToggle and hostList return null
  // rather than widgets from an earlier content.
  toggle_ = nullptr;
  hostList_ = nullptr;
  // The host list is passed only when there is at least one candidate; otherwise AppPickerView
  // receives null.
  AppPickerView::setContent(std::move(picker), candidates_.empty() ? nullptr : buildHostList());
}

// Builds a toggle labelled with the candidate count and, under it, the panel of rows. Both start
// in the state showHosts_ holds, so a rebuild keeps the list open or closed as the user left it.
QWidget* NothingReadableView::buildHostList() {
  auto* group = new QWidget;
  group->setObjectName("hiddenHosts");
  group->setMaximumWidth(520);
  group->setMinimumWidth(360);
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  toggle_ = new QToolButton;
  toggle_->setObjectName("hiddenHostsToggle");
  toggle_->setCheckable(true);
  toggle_->setChecked(showHosts_);
  toggle_->setAutoRaise(true);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setArrowType(showHosts_ ? Qt::DownArrow : Qt::RightArrow);
  toggle_->setFont(Fonts::callout());
  toggle_->setText("Or decrypt individual hosts (" + QString::number(candidates_.size()) + ")");
  column->addWidget(toggle_);

  hostList_ = new HostListPanel;
  hostList_->setObjectName("hiddenHostList");
  auto* rows = new QVBoxLayout(hostList_);
  rows->setContentsMargins(12, 0, 12, 0);
  rows->setSpacing(0);
  // A divider goes only between rows, none after the last: three candidates give three rows and
  // two dividers.
  for (size_t i = 0; i < candidates_.size(); ++i) {
    rows->addWidget(buildRow(candidates_[i]));
    if (i + 1 < candidates_.size()) rows->addWidget(new HDivider);
  }
  hostList_->setVisible(showHosts_);
  column->addWidget(hostList_);
  // The lambda captures these exact widgets, so it always works on this toggle and list, not on
  // whatever toggle_ and hostList_ point to after a later rebuild.
  auto* list = hostList_;
  auto* toggle = toggle_;
  connect(toggle_, &QToolButton::toggled, this, [this, list, toggle](bool open) {
    showHosts_ = open;
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    list->setVisible(open);
  });
  return group;
}

// Builds one host row with an icon, the host and a caption, a green "Decrypting" mark and a
// Decrypt button. Only one of the last two is shown, depending on whether the host's name is
// already in decrypted_.
QWidget* NothingReadableView::buildRow(const Candidate& candidate) {
  auto* row = new QWidget;
  row->setObjectName(QString::fromStdString("host:" + candidate.host));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 8, 0, 8);
  line->setSpacing(10);
  auto* icon = new QLabel;
  QIcon appIcon = symbolIcon("app");
  // The app's own icon replaces the generic symbol only when the row has an app ID and an icon
  // provider is set.
  if (candidate.appID && iconProvider()) appIcon = iconProvider()(*candidate.appID);
  icon->setPixmap(appIcon.pixmap(QSize(18, 18), devicePixelRatioF()));
  line->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* host = new QLabel;
  host->setObjectName("hiddenHost");
  host->setTextFormat(Qt::PlainText);
  host->setFont(Fonts::callout());
  // A long host is elided in the middle to 300 pixels; the tooltip keeps the full text.
  host->setText(QFontMetrics(host->font())
                    .elidedText(QString::fromStdString(candidate.host), Qt::ElideMiddle, 300));
  host->setToolTip(QString::fromStdString(candidate.host));
  texts->addWidget(host);
  // Reads like "Unknown app · 1 connection" when no name is known; the plural is used from 2
  // connections up.
  auto* caption = new QLabel(QString::fromStdString(candidate.appName.value_or("Unknown app")) +
                             QString::fromUtf8(" \u00b7 ") + QString::number(candidate.count) +
                             (candidate.count == 1 ? " connection" : " connections"));
  caption->setObjectName("hostCaption");
  caption->setTextFormat(Qt::PlainText);
  caption->setFont(Fonts::caption());
  secondary(caption);
  texts->addWidget(caption);
  line->addLayout(texts);
  line->addSpacing(8);
  line->addStretch(1);

  auto* done = new QWidget;
  done->setObjectName("decrypting");
  auto* doneLine = new QHBoxLayout(done);
  doneLine->setContentsMargins(0, 0, 0, 0);
  doneLine->setSpacing(4);
  auto* check = new QLabel;
  check->setPixmap(tintedSymbol("checkmark", 12, SystemColors::green(), devicePixelRatioF()));
  doneLine->addWidget(check);
  auto* doneText = new QLabel("Decrypting");
  doneText->setFont(Fonts::caption());
  auto green = doneText->palette();
  green.setColor(QPalette::WindowText, SystemColors::green());
  doneText->setPalette(green);
  doneLine->addWidget(doneText);
  line->addWidget(done);

  auto* button = new QPushButton("Decrypt");
  button->setObjectName("decrypt");
  line->addWidget(button);
  // The candidate is a host and port; decrypting names the host, on every port.
  std::string hostName = TransactionPresentation::hostName(candidate.host);
  // decrypted_ holds bare host names, so once a host is decrypted from one port's row, its other
  // ports' rows also show Decrypting after the next rebuild.
  bool isDone = decrypted_.count(hostName) > 0;
  done->setVisible(isDone);
  button->setVisible(!isDone);
  // `shown` is the full candidate host that names the row, while hostName is what gets decrypted.
  connect(button, &QPushButton::clicked, this, [this, hostName, shown = candidate.host] {
    // Nothing is marked when there is no onDecrypt callback or when it reports that the host is
    // not decrypted.
    if (!content_.onDecrypt || !content_.onDecrypt(hostName)) return;
    decrypted_.insert(hostName);
    // The rules change may have rebuilt the list meanwhile: mark the row that is shown now.
    if (!hostList_) return;
    auto* row = hostList_->findChild<QWidget*>(QString::fromStdString("host:" + shown));
    if (!row) return;
    if (auto* shown = row->findChild<QPushButton*>("decrypt")) shown->hide();
    if (auto* label = row->findChild<QWidget*>("decrypting")) label->show();
  });
  return row;
}

// Looks the row up by its "host:" object name in the current list, so `host` must be the full
// candidate host, not the bare name.
QPushButton* NothingReadableView::decryptButton(const std::string& host) const {
  if (!hostList_) return nullptr;
  auto* row = hostList_->findChild<QWidget*>(QString::fromStdString("host:" + host));
  if (!row) return nullptr;
  auto* button = row->findChild<QPushButton*>("decrypt");
  return button && !button->isHidden() ? button : nullptr;
}

// Checks the explicit hidden flag rather than on-screen visibility, so the answer is the same
// while the host list is collapsed.
bool NothingReadableView::showsDecrypting(const std::string& host) const {
  if (!hostList_) return false;
  auto* row = hostList_->findChild<QWidget*>(QString::fromStdString("host:" + host));
  auto* done = row ? row->findChild<QWidget*>("decrypting") : nullptr;
  return done && !done->isHidden();
}

void NothingReadableView::hideEvent(QHideEvent* event) {
  AppPickerView::hideEvent(event);
  // The notice goes away once a row is readable; the next one starts afresh.
  decrypted_.clear();
  // The host list starts collapsed again the next time it is built.
  showHosts_ = false;
}

}  // namespace wirelark
