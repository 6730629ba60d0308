/*
 * Builds the Map Local screen: a form that adds rules by pattern, and one card per map-local rule
 * that edits that rule in the shared RulesDocument. Each card control turns an edit into a change
 * applied through the document's update to the rule found by id; the card keeps no copy of the
 * rule. The view listens for rulesChanged and resyncs its cards, and each card's show() writes the
 * model back into its fields. Refused fields and the showing_ flag keep that write-back from
 * overwriting what the user typed or echoing it back as an edit.
 */
#include "app/map_local_rules_view.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QTimer>
#include <algorithm>

#include "app/rules_document.h"
#include "app/theme.h"
#include "shared/http/http_syntax.h"

namespace wirelark {

namespace {

QLabel* caption(const QString& text) {
  return makeText(text, Fonts::label(), Palette::textSub(), false);
}

QWidget* syntaxRow(const QString& pattern, const QString& meaning) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* left = makeText(pattern, Fonts::mono(), Palette::text(), false);
  // A fixed width for the pattern column lines up the meanings of every syntax row.
  left->setFixedWidth(168);
  layout->addWidget(left, 0, Qt::AlignTop);
  layout->addWidget(makeText(meaning, Fonts::rowSub(), Palette::textSub()), 1, Qt::AlignTop);
  return row;
}

// A header name is sent trimmed of blanks; an empty one is a row still being filled in.
bool acceptableHeaderName(const QString& name) {
  // An all-blank name is accepted, so a freshly added header row is not marked as refused. For
  // example, " X-Id " is checked as "X-Id".
  auto trimmed = PatternInput::trimBlanks(name).toStdString();
  return trimmed.empty() || HTTPSyntax::isToken(trimmed);
}

bool acceptableHeaderValue(const QString& value) {
  // The value is checked untrimmed, exactly as typed.
  return HTTPSyntax::isSafeFieldValue(value.toStdString());
}

}  // namespace

MapLocalRuleCard::MapLocalRuleCard(QString id, RulesDocument& document,
                                   std::function<void()> onDelete, QWidget* parent)
    : RuleCard(10, 16, parent),
      id_(std::move(id)),
      document_(document),
      method_(new MethodMenu),
      status_(new RuleField("200", Fonts::mono(), PlatformKeyboard::numberPad)),
      contentType_(new RuleField("application/json", Fonts::mono(), PlatformKeyboard::url)),
      body_(new QPlainTextEdit),
      addHeader_(makeIconButton("plus.circle.fill", "Add header", Palette::blue(), 22)),
      headerRows_(new QVBoxLayout),
      headersNote_(
          makeText("Content-Type is set above. Add extra headers here (Set-Cookie, CORS, …).",
                   Fonts::rowSub(), Palette::textDim())),
      disabledNote_(makeText("Disabled — matched requests pass through normally.", Fonts::rowSub(),
                             Palette::textDim())) {
  setObjectName("ruleCard");
  header_ = new RuleCardHeader(method_);
  header_->deleteButton()->setIconSize(QSize(22, 22));
  column()->addWidget(header_);
  column()->addWidget(makeDivider());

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
  column()->addLayout(statusRow);

  column()->addWidget(caption("Body"));
  body_->setFont(Fonts::monoSmall());
  body_->setMinimumHeight(90);
  body_->setAccessibleName("Body");
  body_->setStyleSheet(
      QString("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: 8px; }")
          .arg(Palette::surfaceHi().name(), Palette::text().name()));
  column()->addWidget(body_);

  auto* headersRow = new QHBoxLayout;
  headersRow->addWidget(caption("Headers"));
  headersRow->addStretch(1);
  headersRow->addWidget(addHeader_);
  column()->addLayout(headersRow);
  headerRows_->setSpacing(6);
  column()->addLayout(headerRows_);
  column()->addWidget(headersNote_);
  column()->addWidget(disabledNote_);

  connect(method_, &MethodMenu::chosen, this, [this](const QString& method) {
    edit([&](MapLocalRule& r) { r.method = method.toStdString(); });
  });
  connect(header_, &RuleCardHeader::enabledEdited, this,
          [this](bool on) { edit([on](MapLocalRule& r) { r.enabled = on; }); });
  connect(header_, &RuleCardHeader::deleteRequested, this, [onDelete] { onDelete(); });
  // The status is committed only when editing finishes, not on each keystroke, because a partly
  // typed code such as "2" is not yet valid.
  connect(status_, &QLineEdit::editingFinished, this, &MapLocalRuleCard::commitStatus);
  // The content type is written on every keystroke and is not checked.
  connect(contentType_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](MapLocalRule& r) { r.contentType = text.toStdString(); });
  });
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    // show() calls setPlainText, which fires textChanged; showing_ stops that model-to-field copy
    // from being written back as an edit.
    if (showing_) return;
    auto text = body_->toPlainText().toStdString();
    edit([&](MapLocalRule& r) { r.bodyText = text; });
  });
  connect(addHeader_, &QToolButton::clicked, this,
          [this] { edit([](MapLocalRule& r) { r.headers.emplace_back(); }); });
}

// Searches the model's list linearly by id and returns null once the rule has been removed; read
// the result before making the next change to the document.
const MapLocalRule* MapLocalRuleCard::current() const {
  const auto& rules = document_.rules().mapLocalRules;
  auto it = std::find_if(rules.begin(), rules.end(),
                         [&](const MapLocalRule& r) { return r.id == id_.toStdString(); });
  return it == rules.end() ? nullptr : &*it;
}

// Applies the change only to the first rule with this card's id.
void MapLocalRuleCard::edit(const std::function<void(MapLocalRule&)>& change) {
  auto id = id_.toStdString();
  document_.update([&](CaptureRules& rules) {
    for (auto& rule : rules.mapLocalRules) {
      if (rule.id == id) {
        change(rule);
        return;
      }
    }
    // The rule is gone (deleted elsewhere): the write is dropped.
  });
}

void MapLocalRuleCard::commitStatus() {
  bool ok = false;
  // The text is trimmed and parsed in the current locale; ok stays false for empty or non-numeric
  // text.
  qlonglong code = QLocale().toLongLong(status_->text().trimmed(), &ok);
  // A status line carries a three-digit code from 100 to 599: anything else is refused here and
  // the rule keeps its last valid code.
  if (!ok || !MapLocalRule::isValidStatusCode(code)) {
    status_->setRefused(true);
    return;
  }
  status_->setRefused(false);
  edit([code](MapLocalRule& r) { r.statusCode = code; });
  // Rewrites the field from the stored code, so an entry of " 404" is shown as "404".
  if (const auto* rule = current())
    status_->showText(QLocale().toString(qlonglong(rule->statusCode)));
}

void MapLocalRuleCard::show(const MapLocalRule& rule) {
  showing_ = true;
  method_->showMethod(QString::fromStdString(rule.method));
  header_->show(QString::fromStdString(rule.pattern), {}, rule.enabled);
  // The field is left alone while it has focus or is refused, so typing is not interrupted and a
  // refused entry stays visible and marked.
  if (!status_->hasFocus() && !status_->isRefused()) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    status_->showText(locale.toString(qlonglong(rule.statusCode)));
  }
  contentType_->showText(QString::fromStdString(rule.contentType));
  auto body = QString::fromStdString(rule.bodyText);
  // setPlainText is called only when the text really differs. Each keystroke's own edit comes back
  // here with identical text, and resetting it would lose the cursor position and the undo
  // history.
  if (body_->toPlainText() != body) body_->setPlainText(body);
  // Rows are rebuilt only when the count changes; otherwise the existing fields are updated in
  // place, so focus stays in the field being typed in.
  if (rows_.size() != rule.headers.size()) rebuildHeaderRows(rule.headers.size());
  for (size_t i = 0; i < rule.headers.size(); ++i) {
    // A refused field shows what was typed, marked, until the user corrects it.
    if (!rows_[i].name->isRefused())
      rows_[i].name->showText(QString::fromStdString(rule.headers[i].name));
    if (!rows_[i].value->isRefused())
      rows_[i].value->showText(QString::fromStdString(rule.headers[i].value));
  }
  // The hint about extra headers shows only while the rule has none.
  headersNote_->setVisible(rule.headers.empty());
  disabledNote_->setVisible(!rule.enabled);
  setOpacity(this, rule.enabled ? 1.0 : 0.6);
  showing_ = false;
}

// Discards every row and builds count new ones. Each row's connections capture its index, so rows
// are always rebuilt rather than shifted when the list length changes.
void MapLocalRuleCard::rebuildHeaderRows(size_t count) {
  for (auto& row : rows_) {
    headerRows_->removeWidget(row.row);
    // Hidden at once, so the row disappears before its deferred deletion happens.
    row.row->hide();
    // Deletion waits for the event loop, so a row whose widget is still emitting a signal is not
    // destroyed in the middle of it.
    row.row->deleteLater();
  }
  rows_.clear();
  for (size_t i = 0; i < count; ++i) {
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
  // rows_.at throws if the index is out of range.
  rows_.at(index).name->setRefused(!acceptable);
  if (!acceptable) return;
  edit([&](MapLocalRule& r) {
    // The index is also checked against the model, which may hold fewer headers than there are
    // rows.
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
  if (!rule || index < 0 || index >= static_cast<int>(rule->headers.size())) return;
  // The header is copied now, because the deferred edit must recognise it even if the list has
  // shifted by then.
  BPHeader target = rule->headers[index];
  // The removal is deferred because the remove button's click is still being handled, and the
  // change can rebuild and delete that button's row.
  QTimer::singleShot(0, this, [this, index, target] {
    // The list may have changed since the click: remove the header that was asked for, found by
    // its name and value (preferring the same place), never whatever now sits at the old index.
    edit([&](MapLocalRule& r) {
      auto& headers = r.headers;
      // For example, with headers [A, B, C] and a click on B at index 1: if A was removed in the
      // meantime, leaving [B, C], index 1 now holds C, so the search below finds B at index 0.
      if (index < static_cast<int>(headers.size()) && headers[index] == target) {
        headers.erase(headers.begin() + index);
        return;
      }
      auto it = std::find(headers.begin(), headers.end(), target);
      if (it != headers.end()) headers.erase(it);
    });
  });
}

MapLocalRulesView::MapLocalRulesView(RulesDocument& document, QWidget* parent)
    : RuleScreen("Map Local", "Answer matched requests locally — origin is never contacted.",
                 parent),
      document_(document),
      draft_(new RuleField("example.com/api/config", Fonts::mono(), PlatformKeyboard::url,
                           [this] { addRule(); })),
      add_(makeIconButton("plus.circle.fill", "Add rule", Palette::textDim(), 22)),
      emptyCard_(new RuleCard(8, 16)),
      emptyNote_(makeText("No Map Local rules yet.", Fonts::rowSub(), Palette::textDim())),
      cardsLayout_(new QVBoxLayout),
      cards_(cardsLayout_) {
  auto* syntax = new RuleCard(6, 16);
  syntax->column()->addWidget(syntaxRow("example.com/api/config", "one exact request"));
  syntax->column()->addWidget(syntaxRow("example.com/api/*", "a folder and everything under it"));
  syntax->column()->addWidget(syntaxRow("/health", "that path, on any host"));
  addGroup("Pattern syntax", syntax);

  auto* addCard = new RuleCard(8, 16);
  auto* addRow = new QHBoxLayout;
  addRow->setSpacing(8);
  addRow->addWidget(draft_, 1);
  addRow->addWidget(add_);
  addCard->column()->addLayout(addRow);
  addGroup("Add rule", addCard);

  emptyCard_->column()->addWidget(emptyNote_);
  content()->addWidget(makeGroupCaption("Rules"));
  content()->addWidget(emptyCard_);
  cardsLayout_->setSpacing(10);
  content()->addLayout(cardsLayout_);

  connect(add_, &QToolButton::clicked, this, &MapLocalRulesView::addRule);
  connect(draft_, &QLineEdit::textChanged, this, &MapLocalRulesView::draftChanged);
  connect(&document_, &RulesDocument::rulesChanged, this, &MapLocalRulesView::refresh);
  // Called once by hand so that the add button's state and the card list match the initial data
  // before any signal fires.
  draftChanged();
  refresh();
}

void MapLocalRulesView::showEvent(QShowEvent* event) {
  // Each time the screen is shown, the document's refreshFromDisk runs first, then the base class
  // handles the event.
  document_.refreshFromDisk();
  RuleScreen::showEvent(event);
}

void MapLocalRulesView::draftChanged() {
  // A blank-only draft such as "   " counts as empty, which disables the add button and dims its
  // icon.
  bool empty = PatternInput::trimBlanks(draft_->text()).isEmpty();
  add_->setEnabled(!empty);
  tintIconButton(add_, "plus.circle.fill", empty ? Palette::textDim() : Palette::blue());
}

void MapLocalRulesView::addRule() {
  auto pattern = PatternInput::normaliseKeepingLineBreaks(draft_->text()).toStdString();
  // Enter in the draft field also reaches this method, which is why an empty pattern is checked
  // here and adds nothing.
  if (pattern.empty()) return;
  MapLocalRule rule(newRuleID().toStdString(), pattern, std::string(MapLocalRule::anyMethod), 200,
                    "application/json", "{}", true, {});
  document_.update([&](CaptureRules& rules) { rules.mapLocalRules.push_back(rule); });
  draft_->clear();
}

void MapLocalRulesView::deleteRule(const QString& id) {
  // The erase runs after the click that asked for it has returned, and it removes every rule with
  // that id.
  QTimer::singleShot(0, this, [this, id = id.toStdString()] {
    document_.update([&](CaptureRules& rules) {
      std::erase_if(rules.mapLocalRules, [&](const MapLocalRule& r) { return r.id == id; });
    });
  });
}

// Collects the ids in model order; sync is given a factory for cards it needs to create and a
// callback that shows rules[index] on each card.
void MapLocalRulesView::refresh() {
  const auto& rules = document_.rules().mapLocalRules;
  QStringList ids;
  for (const auto& rule : rules) ids << QString::fromStdString(rule.id);
  cards_.sync(
      ids,
      [this](const QString& id) {
        // The delete callback captures the id, not the card, so the view deletes the rule by id.
        return new MapLocalRuleCard(id, document_, [this, id] { deleteRule(id); });
      },
      [&](MapLocalRuleCard* card, int index) { card->show(rules[index]); });
  // The empty-state card shows only when there are no rules.
  emptyCard_->setVisible(rules.empty());
}

}  // namespace wirelark
