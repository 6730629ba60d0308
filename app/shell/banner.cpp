/*
 * Builds the warning strip as one horizontal row: a 20 × 20 symbol, a stretching column with the
 * headline over the smaller secondary-coloured detail, and a right-hand container that `addButton`
 * fills. `paintEvent` draws the strip's own background and edges, so the widget does not fill its
 * background itself.
 */
#include "app/shell/banner.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"

namespace wirelark {

Banner::Banner(std::string_view symbol, const QString& headline, const QString& detail,
               QWidget* parent)
    : QWidget(parent), headline_(new QLabel(headline)), detail_(new QLabel(detail)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(10);
  // The symbol's label is owned by the row layout and never kept: the icon cannot be changed after
  // construction.
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon(symbol).pixmap(20, 20));
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QFont headlineFont = Fonts::callout();
  headlineFont.setWeight(QFont::Medium);
  headline_->setFont(headlineFont);
  headline_->setWordWrap(true);
  detail_->setFont(Fonts::caption());
  detail_->setWordWrap(true);
  QPalette secondary = detail_->palette();
  secondary.setColor(QPalette::WindowText, Palette::textSub());
  detail_->setPalette(secondary);
  texts->addWidget(headline_);
  texts->addWidget(detail_);
  // A stretch factor of 1 gives the text column all spare width, keeping the icon and buttons at
  // their natural size on either side.
  row->addLayout(texts, 1);
  buttons_ = new QWidget;
  // The buttons' container gets its own layout here because `addButton` later reaches it only
  // through `buttons_->layout()`.
  auto* buttonRow = new QHBoxLayout(buttons_);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  buttonRow->setSpacing(8);
  row->addWidget(buttons_, 0, Qt::AlignVCenter);
  setAutoFillBackground(false);
}

QPushButton* Banner::addButton(const QString& title, bool prominent) {
  auto* button = new QPushButton(title, buttons_);
  if (prominent) {
    button->setDefault(true);
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, Palette::blue());
    palette.setColor(QPalette::ButtonText, Palette::text());
    button->setPalette(palette);
  }
  buttons_->layout()->addWidget(button);
  return button;
}

void Banner::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  // A material of its own and an orange edge mark it apart from the content under it.
  painter.fillRect(rect(), Palette::surfaceHi());
  // A 3-pixel orange stripe down the left edge and a 1-pixel border line on the bottom row (y =
  // height() - 1).
  painter.fillRect(QRect(0, 0, 3, height()), SystemColors::orange());
  painter.fillRect(QRect(0, height() - 1, width(), 1), Palette::border());
}

}  // namespace wirelark
