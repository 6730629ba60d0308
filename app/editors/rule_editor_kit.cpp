/*
 * Provides the building blocks shared by the rule editor screens: pattern-input normalising,
 * themed text fields, labels and buttons, header and empty-state cards, and the HTTP method
 * picker. Display setters such as RuleField::showText, ExplainedToggle::showOn,
 * RuleCardHeader::show and MethodMenu::showMethod only change a widget when its value differs.
 * User actions reach callers through `clicked` or `triggered` signals, which programmatic updates
 * do not fire, so echoing the model back never registers as a new edit. Widgets made here are
 * returned without a parent and are owned by whatever layout or widget they are added to.
 */
#include "app/editors/rule_editor_kit.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QResizeEvent>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "shared/base/uuid.h"

namespace wirelark {

namespace {

// Line breaks are not horizontal blanks: '\n' and '\r' are control characters, not
// Separator_Space, so trimBlanks keeps them.
bool isHorizontalBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString stripSchemes(QString text) {
  if (text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) text.remove(0, 8);
  if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) text.remove(0, 7);
  return text;
}

QString rgb(const QColor& color) { return color.name(QColor::HexRgb); }

}  // namespace

// QString::trimmed removes all white space, line breaks included, before the scheme is stripped.
QString PatternInput::normalise(const QString& typed) { return stripSchemes(typed.trimmed()); }

QString PatternInput::normaliseKeepingLineBreaks(const QString& typed) {
  return stripSchemes(trimBlanks(typed));
}

// Walks inward from both ends; for " \tfoo\n " the trailing space goes, the '\n' stops the scan,
// and the result is "foo\n". All-blank or empty input yields an empty string.
QString PatternInput::trimBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isHorizontalBlank(text[begin])) ++begin;
  while (end > begin && isHorizontalBlank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

RuleField::RuleField(const QString& placeholder, const QFont& font, PlatformKeyboard keyboard,
                     std::function<void()> submit, QWidget* parent)
    : QLineEdit(parent) {
  setPlaceholderText(placeholder);
  setFont(font);
  setMinimumHeight(40);
  // No spelling correction or prediction in rule values; the hint says what kind of text it is.
  Qt::InputMethodHints hints = Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  // The two keyboard kinds are checked separately; any other value adds only the no-prediction and
  // no-auto-uppercase hints.
  if (keyboard == PlatformKeyboard::url) hints |= Qt::ImhUrlCharactersOnly;
  if (keyboard == PlatformKeyboard::numberPad) hints |= Qt::ImhDigitsOnly;
  setInputMethodHints(hints);
  // The lambda holds its own copy of `submit`; an empty function connects nothing, so Return then
  // has no effect here.
  if (submit) connect(this, &QLineEdit::returnPressed, this, [submit] { submit(); });
  restyle();
}

void RuleField::showText(const QString& text) {
  if (this->text() != text) setText(text);
}

// The early return skips rebuilding the style sheet when the state is unchanged.
void RuleField::setRefused(bool refused) {
  if (refused_ == refused) return;
  refused_ = refused;
  restyle();
}

// When not refused, the border is drawn in the background colour so it does not show; a refused
// value switches only the border to the error colour.
void RuleField::restyle() {
  setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                        " border-radius: 8px; padding: 0 10px; }")
                    .arg(rgb(Palette::surfaceHi()), rgb(Palette::text()),
                         rgb(refused_ ? Palette::error() : Palette::surfaceHi())));
}

FieldLabel::FieldLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setFont(Fonts::label());
  setStyleSheet(QString("color: %1;").arg(rgb(Palette::textSub())));
}

// The label is returned without a parent; the layout it is added to reparents it.
QLabel* makeText(const QString& text, const QFont& font, const QColor& color, bool wraps) {
  auto* label = new QLabel(text);
  label->setFont(font);
  label->setWordWrap(wraps);
  if (wraps) {
    // A wrapping text takes the width its row offers, also in a left-aligned column: at its own
    // preferred width it would break early and be given the height of fewer lines than it needs.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
  }
  label->setStyleSheet(QString("color: %1;").arg(rgb(color)));
  return label;
}

void RuleScreen::addGroup(const QString& caption, QWidget* card) {
  // The caption sits close over its card, as one group.
  auto* group = new QWidget;
  // The group widget is reparented by the content layout, and the caption and card become its
  // children.
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new GroupCaption(caption));
  column->addWidget(card);
  content()->addWidget(group);
}

void RuleScreen::showEvent(QShowEvent* event) {
  // The rules are reloaded before the base show runs, so a change saved while the screen was
  // hidden is adopted (and rulesChanged emitted) before the screen first paints again.
  document_.refreshFromDisk();
  Screen::showEvent(event);
}

QWidget* makeSyntaxRow(const QString& pattern, const QString& meaning) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* left = makeText(pattern, Fonts::mono(), Palette::text(), false);
  // One width for every row, that of the longest example any screen shows, so the meanings line
  // up and no pattern is cut.
  int column =
      QFontMetrics(left->font()).horizontalAdvance(QStringLiteral("example.com/api/users/42"));
  // The width is the largest of 168 px, the reference text's advance plus 2 px, and the label's
  // own size hint. If the reference text measures 190 px, a short pattern gets 192 px, and a
  // pattern wider than that keeps its own width.
  left->setFixedWidth(std::max({168, column + 2, left->sizeHint().width()}));
  layout->addWidget(left, 0, Qt::AlignTop);
  layout->addWidget(makeText(meaning, Fonts::rowSub(), Palette::textSub()), 1, Qt::AlignTop);
  return row;
}

QPushButton* makeWideAddButton(const QString& text) {
  auto* button = new QPushButton(symbolIcon("plus.circle.fill"), text);
  button->setFlat(true);
  button->setFont(Fonts::label());
  button->setMinimumHeight(44);
  return button;
}

// Both the enabled state and the colour are set together; the text is blue when enabled and dim
// when disabled.
void tintWideAddButton(QPushButton* button, bool enabled) {
  button->setEnabled(enabled);
  button->setStyleSheet(QString("QPushButton { color: %1; border: none; }")
                            .arg((enabled ? Palette::blue() : Palette::textDim()).name()));
}

QToolButton* makeIconButton(std::string_view symbol, const QString& label, const QColor& tint,
                            int size) {
  auto* button = new QToolButton;
  button->setAutoRaise(true);
  // The hit area stays 44 by 44 whatever `size` the icon is drawn at.
  button->setFixedSize(44, 44);
  button->setIconSize(QSize(size, size));
  button->setAccessibleName(label);
  button->setToolTip(label);
  tintIconButton(button, symbol, tint);
  return button;
}

void tintIconButton(QToolButton* button, std::string_view symbol, const QColor& tint) {
  button->setIcon(symbolIcon(symbol));
  // The tint is also stored on the button as the dynamic property "tint", alongside the icon and
  // the style-sheet colour.
  button->setProperty("tint", tint);
  button->setStyleSheet(QString("QToolButton { color: %1; border: none; }").arg(rgb(tint)));
}

void setOpacity(QWidget* widget, double opacity) {
  // Setting a null effect makes Qt delete the installed effect, so a fully opaque widget carries
  // no effect at all.
  if (opacity >= 1.0) {
    widget->setGraphicsEffect(nullptr);
    return;
  }
  // An existing opacity effect is reused. Any other effect type fails the cast and is replaced by
  // a new opacity effect, which Qt deletes the old one for.
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

double opacityOf(const QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  // A widget without an opacity effect reads as fully opaque.
  return effect ? effect->opacity() : 1.0;
}

PatternSyntaxCard::PatternSyntaxCard(QWidget* parent) : RuleCard(8, 16, parent) {
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  const std::pair<const char*, const char*> rows[] = {
      {"example.com", "every request to that host and its subdomains"},
      {"example.com/api/*", "a folder and everything under it"},
      {"example.com/api/config", "one exact request"},
      {"/health", "that path, on any host"},
  };
  int row = 0;
  for (const auto& [pattern, meaning] : rows) {
    grid->addWidget(makeText(pattern, Fonts::monoSmall(), Palette::text(), false), row, 0,
                    Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(makeText(meaning, Fonts::rowSub(), Palette::textSub()), row, 1, Qt::AlignTop);
    ++row;
  }
  // Column 0 takes the width of its widest pattern, and column 1 absorbs the remaining width so
  // the meanings can wrap.
  grid->setColumnStretch(1, 1);
  contentLayout()->addLayout(grid);
}

ExplainedToggle::ExplainedToggle(const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent), toggle_(new QCheckBox) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  labels->addWidget(makeText(title, Fonts::rowTitle(), Palette::text()));
  labels->addWidget(makeText(detail, Fonts::rowSub(), Palette::textSub()));
  row->addLayout(labels, 1);
  toggle_->setAccessibleName(title);
  row->addWidget(toggle_, 0, Qt::AlignVCenter);
  // The `clicked` signal fires only on user interaction, so showOn's setChecked never emits
  // `edited`.
  connect(toggle_, &QCheckBox::clicked, this, &ExplainedToggle::edited);
}

void ExplainedToggle::showOn(bool on) {
  if (toggle_->isChecked() != on) toggle_->setChecked(on);
}

RuleCardHeader::RuleCardHeader(QWidget* methodMenu, QWidget* parent)
    : QWidget(parent),
      title_(makeText({}, Fonts::mono(), Palette::text(), false)),
      subtitle_(makeText({}, Fonts::rowSub(), Palette::textSub(), false)),
      enabled_(new QCheckBox),
      delete_(makeIconButton("trash", "Delete rule", Palette::error(), 17)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  if (methodMenu) row->addWidget(methodMenu, 0, Qt::AlignVCenter);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  title_->setMinimumWidth(40);
  // An Ignored horizontal policy keeps a long title from widening the row; the row gives the title
  // its width, and elideTitle fits the text to it.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  labels->addWidget(title_);
  labels->addWidget(subtitle_);
  row->addLayout(labels, 1);
  row->addSpacing(8);
  row->addWidget(enabled_, 0, Qt::AlignVCenter);
  row->addWidget(delete_, 0, Qt::AlignVCenter);
  // The accessible name follows each user toggle here; show() updates it when the model sets the
  // value.
  connect(enabled_, &QCheckBox::clicked, this, [this](bool on) {
    enabled_->setAccessibleName(on ? "Enabled" : "Disabled");
    emit enabledEdited(on);
  });
  connect(delete_, &QToolButton::clicked, this, &RuleCardHeader::deleteRequested);
}

void RuleCardHeader::show(const QString& title, const QString& subtitle, bool enabled) {
  // The title is only re-elided when it changes; resizeEvent handles width changes.
  if (fullTitle_ != title) {
    fullTitle_ = title;
    elideTitle();
  }
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
  if (enabled_->isChecked() != enabled) enabled_->setChecked(enabled);
  enabled_->setAccessibleName(enabled ? "Enabled" : "Disabled");
}

void RuleCardHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elideTitle();
}

void RuleCardHeader::elideTitle() {
  // One line, shortened in the middle: the host and the last path step stay readable.
  int width = std::max(title_->width(), 40);
  title_->setText(title_->fontMetrics().elidedText(fullTitle_, Qt::ElideMiddle, width));
  // The tooltip always carries the full, unshortened title.
  title_->setToolTip(fullTitle_);
}

RulesEmptyState::RulesEmptyState(std::string_view symbol, const QString& title,
                                 const QString& detail, QWidget* parent)
    : RuleCard(10, 16, parent) {
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* tile = new QLabel;
  tile->setFixedSize(34, 34);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(symbolIcon(symbol).pixmap(17, 17));
  QColor wash = Palette::blue();
  // The style sheet is built from the colour's channels and its alpha, so the tile is a 14% wash
  // of the theme blue.
  wash.setAlphaF(0.14);
  tile->setStyleSheet(QString("background: rgba(%1, %2, %3, %4); border-radius: 10px;")
                          .arg(wash.red())
                          .arg(wash.green())
                          .arg(wash.blue())
                          .arg(wash.alphaF()));
  row->addWidget(tile, 0, Qt::AlignVCenter);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(3);
  labels->addWidget(makeText(title, Fonts::rowTitle(), Palette::text()));
  labels->addWidget(makeText(detail, Fonts::rowSub(), Palette::textSub()));
  row->addLayout(labels, 1);
  contentLayout()->addLayout(row);
}

RulesApplyWarning::RulesApplyWarning(QWidget* parent) : RuleCard(0, 16, parent) {
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(16, 16));
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(makeText("Saved to disk, but the running tunnel didn't confirm it reloaded. Stop "
                          "and start capture in Settings to be sure it applied.",
                          Fonts::rowSub(), Palette::warn()),
                 1);
  contentLayout()->addLayout(row);
  // The card starts hidden; callers reveal it through setShowing.
  setVisible(false);
}

const QStringList& MethodMenu::ruleMethods() {
  static const QStringList methods{"*", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  return methods;
}

QString MethodMenu::shownText(const QString& method) {
  // Only the exact string "*" becomes "ANY"; every other method is shown as stored.
  return method == QLatin1String("*") ? QStringLiteral("ANY") : method;
}

MethodMenu::MethodMenu(QStringList options, QWidget* parent)
    : QToolButton(parent), options_(std::move(options)) {
  setFont(Fonts::badge());
  setPopupMode(QToolButton::InstantPopup);
  setAccessibleName("Method");
  QColor wash = Palette::blue();
  setStyleSheet(QString("QToolButton { color: %1; background: rgba(%2, %3, %4, 0.14);"
                        " border: none; border-radius: 6px; padding: 4px 8px; }"
                        " QToolButton::menu-indicator { image: none; width: 0; }")
                    .arg(rgb(Palette::blue()))
                    .arg(wash.red())
                    .arg(wash.green())
                    .arg(wash.blue()));
  auto* menu = new QMenu(this);
  for (const auto& option : options_) {
    QAction* action = menu->addAction(shownText(option));
    // The action's data holds the stored value ("*"), while its text holds the shown one ("ANY");
    // showMethod and entry match on the data.
    action->setData(option);
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, option] {
      // The badge is updated before `chosen` is emitted, so a handler that reads method() sees the
      // new value.
      showMethod(option);
      emit chosen(option);
    });
  }
  setMenu(menu);
}

void MethodMenu::showMethod(const QString& method) {
  method_ = method;
  setText(shownText(method));
  // Exact comparison: a hand-edited "get" checks no entry and shows as stored.
  for (QAction* action : menu()->actions()) action->setChecked(action->data().toString() == method);
}

QAction* MethodMenu::entry(const QString& option) const {
  for (QAction* action : menu()->actions()) {
    if (action->data().toString() == option) return action;
  }
  // Returns null when the option is not in this menu.
  return nullptr;
}

QString newRuleID() { return QString::fromStdString(makeUUID()); }

}  // namespace wirelark
