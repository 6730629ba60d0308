/*
 * Edits map-local rules. The screen adds a rule from a typed pattern and lists each rule as a card
 * that edits its status code, content type, body and extra headers. Each control writes one change
 * through edit(), which applies it to the rule with the card's id in the rules model held by
 * RulesDocument. show() then displays the rule as the model holds it, leaving alone a field being
 * typed in or one marked refused. The status code and header fields are checked before anything is
 * written, so a bad entry stays visible and marked while the rule keeps its last acceptable value.
 */
#include "app/editors/map_local_rules_view.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QTimer>
#include <algorithm>

#include "app/editors/rules_document.h"
#include "app/kit/theme.h"
#include "shared/http/http_syntax.h"

namespace wirelark {

namespace {

// Small label placed before a field of the card.
QLabel* caption(const QString& text) {
  return makeText(text, Fonts::label(), Palette::textSub(), false);
}

// A header name is sent trimmed of blanks; an empty one is a row still being filled in.
bool acceptableHeaderName(const QString& name) {
  auto trimmed = PatternInput::trimBlanks(name).toStdString();
  // An empty name is accepted so a freshly added blank row is not marked refused.
  return trimmed.empty() || HTTPSyntax::isToken(trimmed);
}

bool acceptableHeaderValue(const QString& value) {
  // The value is checked as typed, without trimming.
  return HTTPSyntax::isSafeFieldValue(value.toStdString());
}

}  // namespace

MapLocalRuleCard::MapLocalRuleCard(QString id, RulesDocument& document,
                                   std::function<void()> onDelete, QWidget* parent)
    : RuleListCard(std::move(id), document, &CaptureRules::mapLocalRules, std::move(onDelete),
                   "Disabled — matched requests pass through normally.", 10, parent),
      status_(new RuleField("200", Fonts::mono(), PlatformKeyboard::numberPad)),
      contentType_(new RuleField("application/json", Fonts::mono(), PlatformKeyboard::url)),
      body_(new QPlainTextEdit),
      addHeader_(makeIconButton("plus.circle.fill", "Add header", Palette::blue(), 22)),
      headerRows_(new QVBoxLayout),
      headersNote_(
          makeText("Content-Type is set above. Add extra headers here (Set-Cookie, CORS, …).",
                   Fonts::rowSub(), Palette::textDim())) {
  setObjectName("ruleCard");
  header()->deleteButton()->setIconSize(QSize(22, 22));
  contentLayout()->addWidget(new HDivider);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(12);
  statusRow->addWidget(caption("Status"));
  status_->setFixedWidth(72);
  status_->setAccessibleName("Status");
  statusRow->addWidget(status_);
  statusRow->addSpacing(8);
  statusRow->addStretch(0);
  statusRow->addWidget(caption("Content-Type"));
  contentType_->setAccessibleName("Content-Type");
  statusRow->addWidget(contentType_, 1);
  contentLayout()->addLayout(statusRow);

  contentLayout()->addWidget(caption("Body"));
  body_->setFont(Fonts::monoSmall());
  body_->setMinimumHeight(90);
  body_->setAccessibleName("Body");
  body_->setStyleSheet(
      QString("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: 8px; }")
          .arg(Palette::surfaceHi().name(), Palette::text().name()));
  contentLayout()->addWidget(body_);

  auto* headersRow = new QHBoxLayout;
  headersRow->addWidget(caption("Headers"));
  headersRow->addStretch(1);
  headersRow->addWidget(addHeader_);
  contentLayout()->addLayout(headersRow);
  headerRows_->setSpacing(6);
  contentLayout()->addLayout(headerRows_);
  contentLayout()->addWidget(headersNote_);
  addDisabledNote();

  // The status is committed only when editing finishes, so a half-typed code such as "4" is not
  // refused on every keystroke.
  connect(status_, &QLineEdit::editingFinished, this, &MapLocalRuleCard::commitStatus);
  // textEdited fires only for user edits, so redisplaying the model here does not write back.
  connect(contentType_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](MapLocalRule& r) { r.contentType = text.toStdString(); });
  });
  // textChanged also fires for the setPlainText call in show(); showing_ stops that echo from
  // being written into the model.
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    auto text = body_->toPlainText().toStdString();
    edit([&](MapLocalRule& r) { r.bodyText = text; });
  });
  // A new header starts blank; its row appears when show() sees the larger header count.
  connect(addHeader_, &QToolButton::clicked, this,
          [this] { edit([](MapLocalRule& r) { r.headers.emplace_back(); }); });
}

void MapLocalRuleCard::commitStatus() {
  bool ok = false;
  // The code is parsed with the current locale, the same locale show() formats it with.
  qlonglong code = QLocale().toLongLong(status_->text().trimmed(), &ok);
  // A status line carries a three-digit code from 100 to 599: anything else is refused here and
  // the rule keeps its last valid code.
  if (!ok || !MapLocalRule::isValidStatusCode(code)) {
    status_->setRefused(true);
    return;
  }
  status_->setRefused(false);
  edit([code](MapLocalRule& r) { r.statusCode = code; });
  // After a valid commit, the field is redrawn from the model, so "  404" becomes "404".
  if (const auto* rule = current())
    status_->showText(QLocale().toString(qlonglong(rule->statusCode)));
}

void MapLocalRuleCard::show(const MapLocalRule& rule) {
  // Held for the whole method, so that none of the programmatic changes below is written back.
  showing_ = true;
  showRule(rule, QString::fromStdString(rule.pattern), {});
  // The status is left alone while the user is typing in it or while it shows refused text.
  if (!status_->hasFocus() && !status_->isRefused()) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    status_->showText(locale.toString(qlonglong(rule.statusCode)));
  }
  contentType_->showText(QString::fromStdString(rule.contentType));
  auto body = QString::fromStdString(rule.bodyText);
  // setPlainText resets the cursor, so it runs only when the text really differs.
  if (body_->toPlainText() != body) body_->setPlainText(body);
  // Rows are rebuilt only when the count changes, so the fields being typed in survive ordinary
  // edits.
  if (rows_.size() != rule.headers.size()) rebuildHeaderRows(rule.headers.size());
  for (size_t i = 0; i < rule.headers.size(); ++i) {
    // A refused field shows what was typed, marked, until the user corrects it.
    if (!rows_[i].name->isRefused())
      rows_[i].name->showText(QString::fromStdString(rule.headers[i].name));
    if (!rows_[i].value->isRefused())
      rows_[i].value->showText(QString::fromStdString(rule.headers[i].value));
  }
  headersNote_->setVisible(rule.headers.empty());
  showing_ = false;
}

void MapLocalRuleCard::rebuildHeaderRows(size_t count) {
  for (auto& row : rows_) {
    headerRows_->removeWidget(row.row);
    // Each old row is hidden at once because the widget itself is deleted only on a later turn.
    row.row->hide();
    row.row->deleteLater();
  }
  rows_.clear();
  for (size_t i = 0; i < count; ++i) {
    // Each row's handlers keep this index, so they check it against the current rule before
    // writing.
    int index = static_cast<int>(i);
    HeaderRow row;
    row.row = new QWidget;
    auto* layout = new QHBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    row.name = new RuleField("Name", Fonts::monoSmall(), PlatformKeyboard::url);
    row.value = new RuleField("Value", Fonts::monoSmall(), PlatformKeyboard::url);
    row.remove = makeIconButton("xmark.circle.fill", "Remove header", Palette::textDim(), 18);
    layout->addWidget(row.name, 1);
    layout->addWidget(row.value, 1);
    layout->addWidget(row.remove);
    connect(row.name, &QLineEdit::textEdited, this,
            [this, index](const QString& text) { headerNameEdited(index, text); });
    connect(row.value, &QLineEdit::textEdited, this,
            [this, index](const QString& text) { headerValueEdited(index, text); });
    connect(row.remove, &QToolButton::clicked, this, [this, index] { removeHeader(index); });
    headerRows_->addWidget(row.row);
    rows_.push_back(row);
  }
}

void MapLocalRuleCard::headerNameEdited(int index, const QString& text) {
  // A name that is not a token, or a value with CR, LF or NUL, would split the local response:
  // refused in the field, the rule keeps the last acceptable text.
  bool acceptable = acceptableHeaderName(text);
  // at() checks the index against the rows shown now.
  rows_.at(index).name->setRefused(!acceptable);
  if (!acceptable) return;
  edit([&](MapLocalRule& r) {
    // The rule may have fewer headers than there are rows by now; an index that is out of range
    // writes nothing.
    if (index < static_cast<int>(r.headers.size())) r.headers[index].name = text.toStdString();
  });
}

void MapLocalRuleCard::headerValueEdited(int index, const QString& text) {
  bool acceptable = acceptableHeaderValue(text);
  rows_.at(index).value->setRefused(!acceptable);
  if (!acceptable) return;
  edit([&](MapLocalRule& r) {
    if (index < static_cast<int>(r.headers.size())) r.headers[index].value = text.toStdString();
  });
}

void MapLocalRuleCard::removeHeader(int index) {
  const auto* rule = current();
  // Nothing is scheduled without a current rule or for an index outside its headers.
  if (!rule || index < 0 || index >= static_cast<int>(rule->headers.size())) return;
  // The header is copied by value so the deferred removal can find it again.
  BPHeader target = rule->headers[index];
  // Example: with headers [A, B, C], removing index 1 targets B; if the list is [B, C] by then,
  // index 1 holds C, so the search finds B at 0 and removes it.
  QTimer::singleShot(0, this, [this, index, target] {
    // The list may have changed since the click: remove the header that was asked for, found by
    // its name and value (preferring the same place), never whatever now sits at the old index.
    edit([&](MapLocalRule& r) {
      auto& headers = r.headers;
      if (index < static_cast<int>(headers.size()) && headers[index] == target) {
        headers.erase(headers.begin() + index);
        return;
      }
      // If equal headers sit elsewhere, only the first one is removed.
      auto it = std::find(headers.begin(), headers.end(), target);
      if (it != headers.end()) headers.erase(it);
    });
  });
}

// The screen holds the pattern syntax help, the add card and a list of cards, each of which
// deletes its own rule by id.
MapLocalRulesView::MapLocalRulesView(RulesDocument& document, QWidget* parent)
    : RuleListScreen("Map Local", "Answer matched requests locally — origin is never contacted.",
                     document, &CaptureRules::mapLocalRules, parent),
      draft_(new RuleField("example.com/api/config", Fonts::mono(), PlatformKeyboard::url,
                           [this] { addRule(); })),
      add_(makeIconButton("plus.circle.fill", "Add rule", Palette::textDim(), 22)),
      emptyNote_(makeText("No Map Local rules yet.", Fonts::rowSub(), Palette::textDim())) {
  auto* syntax = new RuleCard(6, 16);
  syntax->contentLayout()->addWidget(makeSyntaxRow("example.com/api/config", "one exact request"));
  syntax->contentLayout()->addWidget(
      makeSyntaxRow("example.com/api/*", "a folder and everything under it"));
  syntax->contentLayout()->addWidget(makeSyntaxRow("/health", "that path, on any host"));
  addGroup("Pattern syntax", syntax);

  auto* addCard = new RuleCard(8, 16);
  auto* addRow = new QHBoxLayout;
  addRow->setSpacing(8);
  addRow->addWidget(draft_, 1);
  addRow->addWidget(add_);
  addCard->contentLayout()->addLayout(addRow);
  addGroup("Add rule", addCard);

  auto* emptyCard = new RuleCard(8, 16);
  emptyCard->contentLayout()->addWidget(emptyNote_);
  addRuleList(
      emptyCard,
      [this](const QString& id) {
        return new MapLocalRuleCard(id, document_, [this, id] { deleteRule(id); });
      },
      false);

  connect(add_, &QToolButton::clicked, this, &MapLocalRulesView::addRule);
  connect(draft_, &QLineEdit::textChanged, this, &MapLocalRulesView::draftChanged);
  // Sets the add button's state for the empty draft.
  draftChanged();
}

void MapLocalRulesView::draftChanged() {
  // A draft of blanks only disables and dims the add button.
  bool empty = PatternInput::trimBlanks(draft_->text()).isEmpty();
  add_->setEnabled(!empty);
  tintIconButton(add_, "plus.circle.fill", empty ? Palette::textDim() : Palette::blue());
}

void MapLocalRulesView::addRule() {
  auto pattern = PatternInput::normaliseKeepingLineBreaks(draft_->text()).toStdString();
  // A draft that is empty after normalising adds nothing.
  if (pattern.empty()) return;
  // A new rule gets a fresh id, any method, status 200, a JSON content type, "{}" as its body and
  // no headers.
  MapLocalRule rule(newRuleID().toStdString(), pattern, std::string(MapLocalRule::anyMethod), 200,
                    "application/json", "{}", true, {});
  // The rule is appended to the end of the list through the document.
  document_.update([&](CaptureRules& rules) { rules.mapLocalRules.push_back(rule); });
  // The draft is cleared only after the rule has been added.
  draft_->clear();
}

}  // namespace wirelark
