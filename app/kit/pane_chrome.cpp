/*
 * Builds an inspector pane's frame: a header row with the caption, a tab bar and a hidden combo
 * box, then a divider and a body layout that holds one content widget. setTabs fills both
 * switchers with the same items in the same order, so one index names the same tab in each, and
 * keeps updating_ set meanwhile so the rebuild emits no tabChosen. Either switcher reports a
 * user's pick as tabChosen with the tab's raw value, not its label. After each setTabs and resize,
 * chooseSwitcher shows exactly one of the two.
 */
#include "app/kit/pane_chrome.h"

#include <QHBoxLayout>

#include "app/kit/theme.h"

namespace wirelark {

PaneChrome::PaneChrome(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName("paneChrome");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QWidget;
  header->setObjectName("paneHeader");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 7, 12, 7);
  row->setSpacing(8);
  title_ = new QLabel(title);
  title_->setObjectName("paneTitle");
  QFont titleFont = QApplication::font();
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, Palette::textSub());
  title_->setPalette(palette);
  row->addWidget(title_);
  row->addStretch(1);
  segments_ = new QTabBar;
  segments_->setObjectName("paneTabs");
  segments_->setDrawBase(false);
  segments_->setExpanding(false);
  segments_->setDocumentMode(true);
  segments_->setUsesScrollButtons(false);
  segments_->setAccessibleName(title);
  row->addWidget(segments_);
  popup_ = new QComboBox;
  popup_->setObjectName("paneTabMenu");
  popup_->setAccessibleName(title);
  popup_->hide();
  row->addWidget(popup_);
  layout->addWidget(header);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::border().name()));
  layout->addWidget(divider);
  auto* area = new QWidget;
  body_ = new QVBoxLayout(area);
  body_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(area, 1);

  // updating_ silences the signal while setTabs clears and refills the switchers; a negative index
  // comes when the bar is left empty.
  connect(segments_, &QTabBar::currentChanged, this, [this](int index) {
    if (updating_ || index < 0) return;
    emit tabChosen(segments_->tabData(index).toString());
  });
  connect(popup_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (updating_ || index < 0) return;
    emit tabChosen(popup_->itemData(index).toString());
  });
}

// A count below 1 adds no number: "Headers" with 0 stays "Headers", with 12 it becomes "Headers
// 12".
QString PaneChrome::label(const QString& rawValue, std::optional<int64_t> count) {
  if (!count || *count < 1) return rawValue;
  return rawValue + " " + QString::number(*count);
}

void PaneChrome::setTabs(const std::vector<Tab>& tabs, const QString& selected) {
  updating_ = true;
  tabs_ = tabs;
  while (segments_->count() > 0) segments_->removeTab(0);
  popup_->clear();
  for (const auto& tab : tabs) {
    // Each tab's data is its raw value, so tabChosen and selected() report the same string
    // whatever count the label shows.
    int index = segments_->addTab(label(tab.rawValue, tab.count));
    segments_->setTabData(index, tab.rawValue);
    popup_->addItem(label(tab.rawValue, tab.count), tab.rawValue);
    // When several tabs share the selected raw value, the last one added ends up current in both
    // switchers.
    if (tab.rawValue == selected) {
      segments_->setCurrentIndex(index);
      popup_->setCurrentIndex(index);
    }
  }
  updating_ = false;
  chooseSwitcher();
}

QString PaneChrome::selected() const {
  int index = segments_->currentIndex();
  return index < 0 ? QString() : segments_->tabData(index).toString();
}

QStringList PaneChrome::labels() const {
  QStringList out;
  for (int index = 0; index < segments_->count(); ++index) out << segments_->tabText(index);
  return out;
}

// The old content is hidden at once and deleted only once control returns to the event loop;
// passing null just removes it.
void PaneChrome::setContent(QWidget* content) {
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = content;
  if (content_) body_->addWidget(content_);
}

// The base class handles the resize first, then the switcher is chosen again for the new width.
void PaneChrome::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  chooseSwitcher();
}

void PaneChrome::chooseSwitcher() {
  // The segmented bar while it fits beside the caption, else the pop-up menu.
  int room = width() - 24 - 8 - title_->sizeHint().width() - 4;
  bool fits = segments_->sizeHint().width() <= room;
  segments_->setVisible(fits);
  popup_->setVisible(!fits);
}

}  // namespace wirelark
