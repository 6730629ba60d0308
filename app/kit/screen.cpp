#include "app/kit/screen.h"

#include <QHBoxLayout>
#include <QScrollBar>

#include "app/kit/theme.h"

namespace wirelark {

namespace {

constexpr int stackSpacing = 18;
constexpr int sideMargin = 18;
constexpr int titleTopPadding = 8;
constexpr int bottomPadding = 28;
// Kept clear at the bottom so the last content never sits on the window's edge.
constexpr int bottomInset = 16;

void colour(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
  auto palette = widget->palette();
  palette.setColor(role, color);
  widget->setPalette(palette);
}

}  // namespace

Screen::Screen(const QString& title, const std::optional<QString>& subtitle, QWidget* trailing,
               QWidget* content, QWidget* parent)
    : QScrollArea(parent), trailing_(trailing) {
  setObjectName("screen");
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  colour(this, QPalette::Window, Palette::bg());
  setAutoFillBackground(true);
  viewport()->setAutoFillBackground(true);
  colour(viewport(), QPalette::Window, Palette::bg());

  auto* body = new QWidget;
  body->setObjectName("screenBody");
  colour(body, QPalette::Window, Palette::bg());
  body->setAutoFillBackground(true);
  stack_ = new QVBoxLayout(body);
  stack_->setSpacing(stackSpacing);
  stack_->setContentsMargins(sideMargin, 0, sideMargin, bottomPadding + bottomInset);
  stack_->setAlignment(Qt::AlignTop);

  titleBlock_ = new QWidget;
  titleBlock_->setObjectName("screenTitleBlock");
  auto* row = new QHBoxLayout(titleBlock_);
  row->setContentsMargins(0, titleTopPadding, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  texts->setContentsMargins(0, 0, 0, 0);
  title_ = new QLabel(title);
  title_->setObjectName("screenTitle");
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(Fonts::screenTitle());
  colour(title_, QPalette::WindowText, Palette::text());
  texts->addWidget(title_);
  if (subtitle) {
    subtitle_ = new QLabel(*subtitle);
    subtitle_->setObjectName("screenSubtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    // As wide as the header allows: at its own preferred width it breaks after a few words.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    subtitle_->setSizePolicy(policy);
    subtitle_->setFont(Fonts::rowSub());
    colour(subtitle_, QPalette::WindowText, Palette::textSub());
    texts->addWidget(subtitle_);
  }
  // The texts take the row's free width (the trailing control stays at the far end).
  row->addLayout(texts, 1);
  if (trailing_) {
    // Stands on the title's first line, as a baseline alignment would put it.
    QFontMetrics titleMetrics(title_->font());
    int offset = std::max(0, (titleMetrics.height() - trailing_->sizeHint().height()) / 2);
    auto* holder = new QVBoxLayout;
    holder->setContentsMargins(0, offset, 0, 0);
    holder->addWidget(trailing_);
    holder->addStretch(1);
    row->addLayout(holder);
  }
  stack_->addWidget(titleBlock_);
  if (content) addContent(content);
  setWidget(body);
}

void Screen::addContent(QWidget* child) { stack_->addWidget(child); }

}  // namespace wirelark
