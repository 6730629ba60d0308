/*
 * Builds the Rewrite screen: a list of rewrite rules shown as cards, each with one row per edit,
 * and a window-modal sheet that edits a single edit. No widget keeps its own copy of the rules.
 * Widgets read from the RulesDocument and write back through closures passed to its update, and
 * the sheet re-renders on rulesChanged. The sheet keeps only a rule id and an edit id, and looks
 * the edit up again on every read and write. A write to an edit that has gone is dropped. Cards
 * rebuild their rows, and the sheet rebuilds its choice rows, only when the underlying list
 * changes; otherwise they repaint in place. The view keeps at most one sheet open and closes the
 * previous one before opening another.
 */
#include "app/editors/rewrite_rules_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QTimer>
#include <algorithm>

#include "app/editors/rules_document.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"
#include "shared/http/http_syntax.h"

namespace wirelark {

namespace {

// Passes the length explicitly because a string_view need not be NUL-terminated, so the conversion
// must not read past its end.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Returned by action() when the rule or the edit is no longer in the document, so the sheet can
// still render. Only the id is set; every other field keeps RewriteAction's defaults.
RewriteAction substituteAction(const QString& id) {
  RewriteAction action;
  action.id = id.toStdString();
  return action;
}

// A button reads "&" as the mark of its keyboard mnemonic: titles such as "Find & replace" are
// given to it doubled, and read back single.
QString buttonText(QString title) { return title.replace('&', QStringLiteral("&&")); }
// Reverses buttonText, so "Find && replace" reads back as "Find & replace". Row lookups therefore
// compare against the plain title.
QString shownText(const QAbstractButton* button) {
  return button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// One option in the Change or How list. Its checked look, icon and colour are set separately by
// showChoiceSelected after each refresh.
QPushButton* makeChoiceRow(const QString& title) {
  auto* row = new QPushButton(buttonText(title));
  row->setFlat(true);
  row->setCheckable(true);
  row->setMinimumHeight(44);
  row->setFont(Fonts::rowTitle());
  row->setIconSize(QSize(16, 16));
  return row;
}

// Check state, radio-style icon and text colour all follow `selected`. Refresh calls this for
// every row, so only the row matching the stored value looks chosen.
void showChoiceSelected(QPushButton* row, bool selected) {
  row->setChecked(selected);
  row->setIcon(symbolIcon(selected ? "largecircle.fill.circle" : "circle"));
  row->setStyleSheet(QString("QPushButton { border: none; text-align: left; color: %1;"
                             " background: transparent; }")
                         .arg((selected ? Palette::text() : Palette::textSub()).name()));
}

// Text that ends up in a header line: a name must be a token (empty while still being typed) and
// a value must not carry CR, LF or NUL, or it would split the message.
bool acceptableName(RewriteTarget target, const QString& text) {
  // Only header names are checked. An empty name passes, so clearing the field is not flagged as
  // refused. Text for any other target is always accepted.
  if (target != RewriteTarget::header || text.isEmpty()) return true;
  return HTTPSyntax::isToken(text.toStdString());
}

// Only header values go through HTTPSyntax::isSafeFieldValue; any other target accepts every text.
bool acceptableValue(RewriteTarget target, const QString& text) {
  if (target != RewriteTarget::header) return true;
  return HTTPSyntax::isSafeFieldValue(text.toStdString());
}

}  // namespace

PhasePill::PhasePill(RewritePhase phase, QWidget* parent) : QLabel(parent) {
  setFont(Fonts::badge());
  show(phase);
}

// Any phase other than request shows "RES". The background is the same colour at 14% alpha, e.g. a
// colour (r, g, b) gives rgba(r, g, b, 0.14).
void PhasePill::show(RewritePhase phase) {
  bool request = phase == RewritePhase::request;
  QColor color = request ? Palette::warn() : Palette::redirect();
  setText(request ? "REQ" : "RES");
  setStyleSheet(QString("color: %1; background: rgba(%2, %3, %4, 0.14); border-radius: 5px;"
                        " padding: 3px 6px;")
                    .arg(color.name())
                    .arg(color.red())
                    .arg(color.green())
                    .arg(color.blue()));
}

// The pill, sentence and chevron are laid out inside the flat main_ button, so the whole area is
// one click target. The check and remove buttons sit beside it.
ActionRow::ActionRow(QWidget* parent)
    : QWidget(parent),
      main_(new QPushButton),
      pill_(new PhasePill(RewritePhase::request)),
      sentence_(makeText({}, Fonts::rowSub(), Palette::text())),
      check_(new QToolButton),
      remove_(makeIconButton("minus.circle", "Remove edit", Palette::textDim(), 16)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  main_->setFlat(true);
  main_->setMinimumHeight(44);
  main_->setStyleSheet("QPushButton { border: none; background: transparent; }");
  auto* label = new QHBoxLayout(main_);
  label->setContentsMargins(0, 0, 0, 0);
  label->setSpacing(10);
  label->addWidget(pill_, 0, Qt::AlignVCenter);
  label->addWidget(sentence_, 1);
  auto* chevron = new QLabel;
  chevron->setPixmap(symbolIcon("chevron.right").pixmap(11, 11));
  label->addWidget(chevron, 0, Qt::AlignVCenter);
  // findChildren also finds pill_, since PhasePill is a QLabel, and the chevron. Making them
  // transparent to the mouse lets a click on any of them reach main_ and emit tapped.
  for (auto* child : main_->findChildren<QLabel*>()) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  row->addWidget(main_, 1);
  check_->setAutoRaise(true);
  check_->setFixedSize(32, 44);
  check_->setIconSize(QSize(17, 17));
  row->addWidget(check_);
  row->addWidget(remove_);
  // The row only forwards signals; the card decides what each one does to the rules.
  connect(main_, &QPushButton::clicked, this, &ActionRow::tapped);
  connect(check_, &QToolButton::clicked, this, &ActionRow::toggled);
  connect(remove_, &QToolButton::clicked, this, &ActionRow::removeRequested);
}

void ActionRow::show(const RewriteAction& action) {
  pill_->show(action.phase);
  sentence_->setText(QString::fromStdString(action.summary()));
  sentence_->setStyleSheet(
      QString("color: %1;").arg((action.enabled ? Palette::text() : Palette::textDim()).name()));
  // The minimum height grows with a wrapped sentence: never below 44. If the layout hint is 60,
  // the row becomes 60.
  main_->setMinimumHeight(std::max(44, main_->layout()->sizeHint().height()));
  check_->setIcon(symbolIcon(action.enabled ? "checkmark.circle.fill" : "circle"));
  check_->setAccessibleName(action.enabled ? "Turn this edit off" : "Turn this edit on");
}

// After building the cards, this wires every field to write(), subscribes refresh to rulesChanged,
// and calls refresh once to fill the widgets from the document.
RewriteActionSheet::RewriteActionSheet(RewriteEditRef edit, RulesDocument& document,
                                       QWidget* parent)
    : QDialog(parent),
      ref_(std::move(edit)),
      document_(document),
      scroll_(new QScrollArea),
      changeLayout_(nullptr),
      howLayout_(nullptr),
      details_(new RuleCard(12, 16)),
      nameGroup_(new QWidget),
      nameLabel_(new FieldLabel({})),
      name_(new RuleField({}, Fonts::mono(), PlatformKeyboard::url)),
      matchGroup_(new QWidget),
      match_(new RuleField({}, Fonts::mono(), PlatformKeyboard::url)),
      regex_(new QCheckBox("Treat this as a regular expression")),
      regexNote_(makeText("Capture groups are available in the replacement as $1, $2, and so on.",
                          Fonts::rowSub(), Palette::textDim())),
      valueGroup_(new QWidget),
      valueLabel_(new FieldLabel({})),
      value_(new RuleField({}, Fonts::mono(), PlatformKeyboard::url)),
      body_(new QPlainTextEdit),
      result_(makeText({}, Fonts::rowSub(), Palette::text())),
      done_(new QPushButton("Done")) {
  setWindowTitle("Edit");
  setWindowModality(Qt::WindowModal);
  dressAsSheet(*this);
  // Its fields scroll: on a short screen the sheet is as tall as the screen, "Done" in reach.
  resize(480, sheetHeightOnScreen(*this, 640));
  setStyleSheet(QString("QDialog { background: %1; }").arg(Palette::bg().name()));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(18, 12, 18, 0);
  bar->addWidget(makeText("Edit", Fonts::rowTitle(), Palette::text(), false));
  bar->addStretch(1);
  // With neither default nor autoDefault, pressing Enter in a field does not trigger Done and
  // close the sheet.
  done_->setDefault(false);
  done_->setAutoDefault(false);
  bar->addWidget(done_);
  outer->addLayout(bar);

  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(18);
  // Places a caption above its card and appends both to the scrolling column.
  auto group = [&](const QString& caption, QWidget* card) {
    auto* box = new QVBoxLayout;
    box->setSpacing(6);
    box->addWidget(new GroupCaption(caption));
    box->addWidget(card);
    column->addLayout(box);
  };

  auto* when = new RuleCard(0, 16);
  // Segments drawn from the edit's own side: a focused or pressed button must never pass for the
  // chosen side.
  phases_ = new SegmentedTabs<RewritePhase::Value>(
      {{"On the request", RewritePhase::request}, {"On the response", RewritePhase::response}},
      Binding<RewritePhase::Value>{[this] { return RewritePhase::Value(action().phase); },
                                   [this](RewritePhase::Value phase) { setPhase(phase); }});
  phases_->setObjectName("phaseTabs");
  when->contentLayout()->addWidget(phases_);
  group("When", when);

  auto* change = new RuleCard(4, 16);
  // Kept so refresh can rebuild the choice rows inside the Change and How cards.
  changeLayout_ = change->contentLayout();
  group("Change", change);
  auto* how = new RuleCard(4, 16);
  howLayout_ = how->contentLayout();
  group("How", how);

  auto* nameColumn = new QVBoxLayout(nameGroup_);
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->setSpacing(6);
  nameColumn->addWidget(nameLabel_);
  nameColumn->addWidget(name_);
  auto* matchColumn = new QVBoxLayout(matchGroup_);
  matchColumn->setContentsMargins(0, 0, 0, 0);
  matchColumn->setSpacing(6);
  matchColumn->addWidget(new FieldLabel("Find"));
  matchColumn->addWidget(match_);
  regex_->setFont(Fonts::rowSub());
  matchColumn->addWidget(regex_);
  matchColumn->addWidget(regexNote_);
  auto* valueColumn = new QVBoxLayout(valueGroup_);
  valueColumn->setContentsMargins(0, 0, 0, 0);
  valueColumn->setSpacing(6);
  valueColumn->addWidget(valueLabel_);
  valueColumn->addWidget(value_);
  body_->setFont(Fonts::monoSmall());
  body_->setMinimumHeight(120);
  body_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: none;"
                               " border-radius: 8px; padding: 8px; }")
                           .arg(Palette::surfaceHi().name(), Palette::text().name()));
  valueColumn->addWidget(body_);
  // The cast holds only here: details_ still points at the RuleCard built in the initializer, and
  // it is reassigned to the wrapping box a few lines below.
  auto* detailsCard = static_cast<RuleCard*>(details_);
  detailsCard->contentLayout()->addWidget(nameGroup_);
  detailsCard->contentLayout()->addWidget(matchGroup_);
  detailsCard->contentLayout()->addWidget(valueGroup_);
  // The caption travels with the card: both go when no field is used.
  auto* detailsBox = new QWidget;
  auto* detailsColumn = new QVBoxLayout(detailsBox);
  detailsColumn->setContentsMargins(0, 0, 0, 0);
  detailsColumn->setSpacing(6);
  detailsColumn->addWidget(new GroupCaption("Details"));
  detailsColumn->addWidget(details_);
  column->addWidget(detailsBox);
  // From here on details_, and detailsSection(), is the box that holds caption and card. Refresh
  // hides that box as a whole.
  details_ = detailsBox;

  auto* resultCard = new RuleCard(0, 16);
  resultCard->setObjectName("result");
  resultCard->contentLayout()->addWidget(result_);
  resultCard_ = resultCard;
  group("Result", resultCard);
  column->addStretch(1);
  scroll_->setWidget(page);
  outer->addWidget(scroll_);

  // A refused name is flagged on the field and not written, so the document keeps the last
  // accepted name. Refresh leaves a refused field's text alone, so the user's typing is not
  // overwritten.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    bool acceptable = acceptableName(action().target, text);
    name_->setRefused(!acceptable);
    if (acceptable) write([&](RewriteAction& a) { a.name = text.toStdString(); });
  });
  // Match text and the regex flag are written for any target without a check.
  connect(match_, &QLineEdit::textEdited, this, [this](const QString& text) {
    write([&](RewriteAction& a) { a.match = text.toStdString(); });
  });
  connect(regex_, &QCheckBox::clicked, this,
          [this](bool on) { write([on](RewriteAction& a) { a.useRegex = on; }); });
  connect(value_, &QLineEdit::textEdited, this, [this](const QString& text) {
    bool acceptable = acceptableValue(action().target, text);
    value_->setRefused(!acceptable);
    if (acceptable) write([&](RewriteAction& a) { a.value = text.toStdString(); });
  });
  // textChanged also fires on setPlainText. The showing_ guard stops refresh's own update from
  // being written back while it renders. The QLineEdit handlers use textEdited, which fires only
  // on user edits, so they need no guard.
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    auto text = body_->toPlainText().toStdString();
    write([&](RewriteAction& a) { a.value = text; });
  });
  // Focus is taken from the field first, so its focus-out handling runs while the sheet is still
  // open.
  connect(done_, &QPushButton::clicked, this, [this] {
    if (QWidget* focused = focusWidget()) focused->clearFocus();
    accept();
  });
  // Listens application-wide but reacts only when focus lands on one of the four text inputs. The
  // zero-delay timer waits until the focus change has been processed.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now != name_ && now != match_ && now != value_ && now != body_) return;
    // Keep the sentence in sight while typing, once the focus change has settled.
    QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(resultCard_); });
  });
  // Every document change, including this sheet's own writes, re-renders the sheet. The widgets
  // therefore always show what the document holds.
  connect(&document_, &RulesDocument::rulesChanged, this, &RewriteActionSheet::refresh);
  refresh();
}

// Example: a remove edit gets value false; a replace edit gets both match and value. Whether the
// name is shown is left to target.usesName for the current operation.
RewriteActionSheet::Fields RewriteActionSheet::fields(const RewriteAction& action) {
  Fields result;
  result.name = action.target.usesName(action.operation);
  result.match = action.operation == RewriteOperation::replace;
  result.value = action.operation != RewriteOperation::remove;
  return result;
}

// Replace is always labelled "Replace with", whatever the target. Otherwise the label follows the
// target, and the trailing return covers any value outside the listed cases.
QString RewriteActionSheet::valueLabel(const RewriteAction& action) {
  if (action.operation == RewriteOperation::replace) return "Replace with";
  switch (action.target) {
    case RewriteTarget::body:
      return "New body";
    case RewriteTarget::status:
      return "Status code";
    case RewriteTarget::url:
      return "New path";
    case RewriteTarget::header:
    case RewriteTarget::query:
      return "Value";
  }
  return "Value";
}

// Body has no placeholder because a body edit uses the multi-line editor, and value_ is hidden for
// it.
QString RewriteActionSheet::valuePlaceholder(RewriteTarget target) {
  switch (target) {
    case RewriteTarget::header:
      return QString::fromUtf8("Bearer …");
    case RewriteTarget::status:
      return "500";
    case RewriteTarget::query:
      return "1";
    case RewriteTarget::url:
      return "/v2/users";
    case RewriteTarget::body:
      return {};
  }
  return {};
}

// Scans for the rule id, then for the edit id within that rule only, and stops at the first
// matching rule. It returns a copy, so callers cannot change the document through it.
RewriteAction RewriteActionSheet::action() const {
  auto ruleID = ref_.ruleID.toStdString();
  auto actionID = ref_.actionID.toStdString();
  for (const auto& rule : document_.rules().rewriteRules) {
    if (rule.id != ruleID) continue;
    for (const auto& action : rule.actions) {
      if (action.id == actionID) return action;
    }
    break;
  }
  return substituteAction(ref_.actionID);
}

// Each call is its own document update, and the change is never invoked when the rule or the edit
// is missing. A setter that calls write several times goes through the document several times.
void RewriteActionSheet::write(const std::function<void(RewriteAction&)>& change) {
  auto ruleID = ref_.ruleID.toStdString();
  auto actionID = ref_.actionID.toStdString();
  document_.update([&](CaptureRules& rules) {
    for (auto& rule : rules.rewriteRules) {
      if (rule.id != ruleID) continue;
      for (auto& action : rule.actions) {
        if (action.id == actionID) {
          change(action);
          return;
        }
      }
      return;
    }
    // The rule or the edit has gone: the write is dropped.
  });
}

// The availability check reads action() after the first write, so it sees the new phase. Example:
// a status edit on the response moved to the request becomes a header edit using header's first
// operation. Name, match and value are untouched.
void RewriteActionSheet::setPhase(RewritePhase phase) {
  write([phase](RewriteAction& a) { a.phase = phase; });
  if (action().target.isAvailable(phase)) return;
  // A status edit on a request, or a query or URL edit on a response, cannot exist: it becomes
  // a header edit; its texts stay.
  write([](RewriteAction& a) { a.target = RewriteTarget::header; });
  // If header offers no operations, the edit falls back to set.
  auto operations = RewriteTarget(RewriteTarget::header).operations();
  RewriteOperation first =
      operations.empty() ? RewriteOperation(RewriteOperation::set) : operations.front();
  write([first](RewriteAction& a) { a.operation = first; });
}

// The current operation is kept when the new target offers it. Otherwise the edit takes the
// target's first operation, or set when the list is empty. The check reads action() after the
// target write.
void RewriteActionSheet::setTarget(RewriteTarget target) {
  write([target](RewriteAction& a) { a.target = target; });
  auto operations = target.operations();
  auto current = action().operation;
  if (std::find(operations.begin(), operations.end(), current) != operations.end()) return;
  RewriteOperation first =
      operations.empty() ? RewriteOperation(RewriteOperation::set) : operations.front();
  write([first](RewriteAction& a) { a.operation = first; });
}

void RewriteActionSheet::setOperation(RewriteOperation operation) {
  write([operation](RewriteAction& a) { a.operation = operation; });
}

// The clicked button can be one of the rows being replaced (click, then setTarget, then write,
// then refresh). The old rows are therefore removed and hidden now but deleted only later. The
// caller connects the new rows' clicks, in the same order as the titles.
void RewriteActionSheet::rebuildChoices(QVBoxLayout* layout, std::vector<QPushButton*>& rows,
                                        const QStringList& titles) {
  for (auto* row : rows) {
    layout->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  rows.clear();
  for (const auto& title : titles) {
    auto* row = makeChoiceRow(title);
    layout->addWidget(row);
    rows.push_back(row);
  }
}

// Renders everything from one snapshot of the edit. showing_ is raised throughout, so the body
// editor's change signal does not write back.
void RewriteActionSheet::refresh() {
  showing_ = true;
  RewriteAction a = action();
  phases_->refresh();

  auto targets = RewriteTarget::available(a.phase);
  // Rows are rebuilt only when the available targets differ from those last shown, or when none
  // exist yet. Otherwise the existing rows are just re-marked. changeButtons_[i] stays paired with
  // targets[i].
  if (targets != shownTargets_ || changeButtons_.empty()) {
    QStringList titles;
    for (auto target : targets) titles << qs(target.title());
    rebuildChoices(changeLayout_, changeButtons_, titles);
    for (size_t i = 0; i < targets.size(); ++i) {
      connect(changeButtons_[i], &QPushButton::clicked, this,
              [this, target = targets[i]] { setTarget(target); });
    }
    shownTargets_ = targets;
  }
  for (size_t i = 0; i < targets.size(); ++i)
    showChoiceSelected(changeButtons_[i], targets[i] == a.target);

  auto operations = a.target.operations();
  QStringList howTitles;
  for (auto operation : operations) howTitles << qs(operation.title(a.target));
  // Operation titles depend on the target, so rows are also rebuilt when the titles differ, even
  // if the operation list itself is unchanged.
  if (operations != shownOperations_ || howRows() != howTitles) {
    rebuildChoices(howLayout_, howButtons_, howTitles);
    for (size_t i = 0; i < operations.size(); ++i) {
      connect(howButtons_[i], &QPushButton::clicked, this,
              [this, operation = operations[i]] { setOperation(operation); });
    }
    shownOperations_ = operations;
  }
  for (size_t i = 0; i < operations.size(); ++i) {
    showChoiceSelected(howButtons_[i], operations[i] == a.operation);
  }

  Fields shown = fields(a);
  // Hides the Details caption and card together when no field applies.
  details_->setVisible(shown.name || shown.match || shown.value);
  bool header = a.target == RewriteTarget::header;
  nameGroup_->setVisible(shown.name);
  // Every target other than header is labelled as a parameter. The name group only shows where
  // usesName is true.
  nameLabel_->setText(header ? "Header name" : "Parameter name");
  name_->setPlaceholderText(header ? "Authorization" : "debug");
  // A refused field keeps the text the user typed rather than the stored value.
  if (!name_->isRefused()) name_->showText(QString::fromStdString(a.name));
  matchGroup_->setVisible(shown.match);
  match_->setPlaceholderText(a.useRegex ? "version-(\\d+)" : "text to look for");
  match_->showText(QString::fromStdString(a.match));
  regex_->setChecked(a.useRegex);
  regexNote_->setVisible(a.useRegex);
  valueGroup_->setVisible(shown.value);
  valueLabel_->setText(valueLabel(a));
  bool body = a.target == RewriteTarget::body;
  body_->setVisible(body);
  value_->setVisible(!body);
  value_->setPlaceholderText(valuePlaceholder(a.target));
  Qt::InputMethodHints hints = Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  // Status gets a digits-only hint and every other target gets URL characters. These hints only
  // steer input methods and on-screen keyboards.
  hints |= a.target == RewriteTarget::status ? Qt::ImhDigitsOnly : Qt::ImhUrlCharactersOnly;
  value_->setInputMethodHints(hints);
  auto value = QString::fromStdString(a.value);
  if (body) {
    // The text is replaced only when it differs, because setPlainText resets the cursor and would
    // disturb typing on every round trip through the document.
    if (body_->toPlainText() != value) body_->setPlainText(value);
  } else if (!value_->isRefused()) {
    value_->showText(value);
  }
  result_->setText(QString::fromStdString(a.summary()));
  showing_ = false;
}

QAbstractButton* RewriteActionSheet::phaseButton(RewritePhase phase) const {
  // Index 0 is the request segment and 1 the response segment, the order the tabs were built in.
  return phases_->segment(phase == RewritePhase::request ? 0 : 1);
}

std::optional<RewritePhase> RewriteActionSheet::shownPhase() const {
  // Empty when no segment is highlighted, which the caller sees as nullopt.
  auto index = phases_->selectedIndex();
  if (!index) return std::nullopt;
  return *index == 0 ? RewritePhase(RewritePhase::request) : RewritePhase(RewritePhase::response);
}

QStringList RewriteActionSheet::changeRows() const {
  QStringList titles;
  // Titles as shown, with doubled ampersands read back single.
  for (auto* row : changeButtons_) titles << shownText(row);
  return titles;
}

QStringList RewriteActionSheet::howRows() const {
  QStringList titles;
  for (auto* row : howButtons_) titles << shownText(row);
  return titles;
}

QPushButton* RewriteActionSheet::changeRow(const QString& title) const {
  for (auto* row : changeButtons_) {
    // Returns the first row with that shown title, or null when none matches.
    if (shownText(row) == title) return row;
  }
  return nullptr;
}

QPushButton* RewriteActionSheet::howRow(const QString& title) const {
  for (auto* row : howButtons_) {
    if (shownText(row) == title) return row;
  }
  return nullptr;
}

// Each menu entry adds an edit for a fixed phase and target. The name field writes straight into
// the rule through edit().
RewriteRuleCard::RewriteRuleCard(QString id, RulesDocument& document,
                                 std::function<void()> onDelete,
                                 std::function<void(const QString&)> onEditAction, QWidget* parent)
    : RuleListCard(std::move(id), document, &CaptureRules::rewriteRules, std::move(onDelete),
                   "Disabled — matched traffic passes through untouched.", 12, parent),
      onEditAction_(std::move(onEditAction)),
      name_(new RuleField("Staging auth header", Fonts::label(), PlatformKeyboard::url)),
      rowsLayout_(new QVBoxLayout),
      addEdit_(new QToolButton) {
  auto* nameColumn = new QVBoxLayout;
  nameColumn->setSpacing(6);
  nameColumn->addWidget(new FieldLabel("Name (optional)"));
  name_->setAccessibleName("Name (optional)");
  nameColumn->addWidget(name_);
  contentLayout()->addLayout(nameColumn);
  contentLayout()->addWidget(new HDivider);
  rowsLayout_->setSpacing(0);
  contentLayout()->addLayout(rowsLayout_);

  addEdit_->setText("Add an edit");
  addEdit_->setIcon(symbolIcon("plus.circle.fill"));
  addEdit_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // InstantPopup opens the menu on any click. The stylesheet hides the menu arrow.
  addEdit_->setPopupMode(QToolButton::InstantPopup);
  addEdit_->setFont(Fonts::label());
  addEdit_->setMinimumHeight(44);
  addEdit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  addEdit_->setStyleSheet(QString("QToolButton { color: %1; border: none; }"
                                  " QToolButton::menu-indicator { image: none; width: 0; }")
                              .arg(Palette::blue().name()));
  auto* menu = new QMenu(addEdit_);
  struct Item {
    const char* title;
    std::string_view symbol;
    RewritePhase phase;
    RewriteTarget target;
  };
  const Item requestItems[] = {
      {"Request header", "arrow.up", RewritePhase::request, RewriteTarget::header},
      {"Query parameter", "questionmark", RewritePhase::request, RewriteTarget::query},
      {"Request URL", "link", RewritePhase::request, RewriteTarget::url},
      {"Request body", "doc.plaintext", RewritePhase::request, RewriteTarget::body},
  };
  const Item responseItems[] = {
      {"Response header", "arrow.down", RewritePhase::response, RewriteTarget::header},
      {"Status code", "number", RewritePhase::response, RewriteTarget::status},
      {"Response body", "doc.text", RewritePhase::response, RewriteTarget::body},
  };
  auto addItem = [&](const Item& item) {
    QAction* action = menu->addAction(symbolIcon(item.symbol), item.title);
    connect(action, &QAction::triggered, this,
            [this, phase = item.phase, target = item.target] { add(phase, target); });
  };
  // The menu lists request entries, then a separator, then response entries.
  for (const auto& item : requestItems) addItem(item);
  menu->addSeparator();
  for (const auto& item : responseItems) addItem(item);
  addEdit_->setMenu(menu);
  contentLayout()->addWidget(addEdit_);
  addDisabledNote();

  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](RewriteRule& r) { r.name = text.toStdString(); });
  });
}

// Counts come from activeActions per side. Example: 2 request and 1 response gives "2 on the
// request · 1 on the response"; when both counts are zero it reads "No edits yet".
QString RewriteRuleCard::actionCountText(const RewriteRule& rule) {
  auto requests = rule.activeActions(RewritePhase::request).size();
  auto responses = rule.activeActions(RewritePhase::response).size();
  if (requests == 0 && responses == 0) return "No edits yet";
  QStringList parts;
  if (requests > 0) parts << QString("%1 on the request").arg(requests);
  if (responses > 0) parts << QString("%1 on the response").arg(responses);
  return parts.join(QString::fromUtf8(" · "));
}

void RewriteRuleCard::show(const RewriteRule& rule) {
  // A rule with an empty pattern is titled "New rule".
  showRule(rule, rule.pattern.empty() ? QString("New rule") : QString::fromStdString(rule.pattern),
           actionCountText(rule));
  name_->showText(QString::fromStdString(rule.name));
  // Rows are kept only when the action ids match one for one, in the same order. Any added,
  // removed or reordered edit rebuilds them all.
  bool sameRows = rows_.size() == rule.actions.size();
  for (size_t i = 0; sameRows && i < rows_.size(); ++i) {
    sameRows = rows_[i].first.toStdString() == rule.actions[i].id;
  }
  if (!sameRows) {
    for (auto& [id, row] : rows_) {
      rowsLayout_->removeWidget(row);
      row->hide();
      // Deleted later, because the row asking for the change may still be inside its button's
      // click handler.
      row->deleteLater();
    }
    rows_.clear();
    for (const auto& action : rule.actions) {
      auto actionID = QString::fromStdString(action.id);
      auto* row = new ActionRow;
      // Each handler captures the action id, not an index, so it acts on the same edit however the
      // list is arranged.
      connect(row, &ActionRow::tapped, this, [this, actionID] { onEditAction_(actionID); });
      connect(row, &ActionRow::toggled, this, [this, actionID] { toggle(actionID); });
      connect(row, &ActionRow::removeRequested, this, [this, actionID] { removeAction(actionID); });
      rowsLayout_->addWidget(row);
      rows_.emplace_back(actionID, row);
    }
  }
  // After the check above, rows_ has one entry per action in the same order, so index i is valid.
  for (size_t i = 0; i < rule.actions.size(); ++i) rows_[i].second->show(rule.actions[i]);
}

// A new edit is enabled, uses the target's first operation (set when there are none) and is
// appended at the end.
void RewriteRuleCard::add(RewritePhase phase, RewriteTarget target) {
  auto operations = target.operations();
  RewriteAction action;
  action.id = newRuleID().toStdString();
  action.enabled = true;
  action.phase = phase;
  action.target = target;
  action.operation =
      operations.empty() ? RewriteOperation(RewriteOperation::set) : operations.front();
  edit([&](RewriteRule& r) { r.actions.push_back(action); });
}

// Flips the first action with that id. When no action matches, the rule is left as it was.
void RewriteRuleCard::toggle(const QString& actionID) {
  auto id = actionID.toStdString();
  edit([&](RewriteRule& r) {
    for (auto& action : r.actions) {
      if (action.id == id) {
        action.enabled = !action.enabled;
        return;
      }
    }
  });
}

void RewriteRuleCard::removeAction(const QString& actionID) {
  // The deferred call is tied to the card, so it is dropped if the card is destroyed first.
  // erase_if removes every action with that id.
  QTimer::singleShot(0, this, [this, id = actionID.toStdString()] {
    edit([&](RewriteRule& r) {
      std::erase_if(r.actions, [&](const RewriteAction& a) { return a.id == id; });
    });
  });
}

RewriteRulesView::RewriteRulesView(RulesDocument& document, QWidget* parent)
    : RuleListScreen("Rewrite", "Change headers, body, status and query on matched traffic.",
                     document, &CaptureRules::rewriteRules, parent),
      pattern_(new RuleField("api.example.com/v1/*", Fonts::mono(), PlatformKeyboard::url,
                             [this] { addRule(); })),
      add_(makeWideAddButton("Add rule")) {
  auto* how = new RuleCard(8, 16);
  how->contentLayout()->addWidget(
      makeText("Every edit in a rule runs in order, on each request or "
               "response that matches the pattern. Rules run before scripts, "
               "so a script can always override them.",
               Fonts::rowSub(), Palette::textSub()));
  content()->addWidget(how);
  auto* form = new RuleCard(12, 16);
  form->contentLayout()->addWidget(new FieldLabel("Apply to requests matching"));
  pattern_->setAccessibleName("Apply to requests matching");
  form->contentLayout()->addWidget(pattern_);
  form->contentLayout()->addWidget(add_);
  addGroup("Add rule", form);
  addGroup("Pattern syntax", new PatternSyntaxCard);
  // The factory builds one card per rule id, wiring its delete and its edit taps back to this
  // view.
  addRuleList(
      new RulesEmptyState("pencil.and.outline", "No rewrites yet",
                          "Add an auth header to every call, force a 500 to test error handling, "
                          "or strip a tracking parameter before it leaves the device."),
      [this](const QString& id) {
        return new RewriteRuleCard(
            id, document_, [this, id] { deleteRule(id); },
            [this, id](const QString& actionID) { openEdit(id, actionID); });
      },
      true);

  // The add button's tint follows every change to the pattern text, including the clear after a
  // rule is added.
  connect(pattern_, &QLineEdit::textChanged, this, &RewriteRulesView::draftChanged);
  connect(add_, &QPushButton::clicked, this, &RewriteRulesView::addRule);
  draftChanged();
}

RewriteRulesView::~RewriteRulesView() = default;

void RewriteRulesView::draftChanged() {
  // Active only when the normalised pattern is non-empty. Whitespace-only or empty text therefore
  // leaves the button looking inactive.
  tintWideAddButton(add_, !PatternInput::normalise(pattern_->text()).isEmpty());
}

void RewriteRulesView::addRule() {
  auto pattern = PatternInput::normalise(pattern_->text()).toStdString();
  // An empty normalised pattern adds nothing.
  if (pattern.empty()) return;
  Telemetry::log(AnalyticsEvent::ruleCreated(AnalyticsEvent::RuleType::rewrite));
  RewriteRule rule;
  rule.id = newRuleID().toStdString();
  rule.pattern = pattern;
  rule.method = std::string(RewriteRule::anyMethod);
  // A new rule is enabled, matches any method and starts with one default edit carrying a fresh
  // id.
  rule.enabled = true;
  RewriteAction first;
  first.id = newRuleID().toStdString();
  rule.actions.push_back(first);
  document_.update([&](CaptureRules& rules) { rules.rewriteRules.push_back(rule); });
  // Clearing fires textChanged, so draftChanged re-tints the add button.
  pattern_->clear();
}

void RewriteRulesView::openEdit(const QString& ruleID, const QString& actionID) {
  RewriteEditRef ref{ruleID, actionID};
  // ref.id() joins the two ids, so asking for the edit already open does nothing. Any other open
  // sheet is closed as rejected first.
  if (sheet_ && sheet_->ref().id() == ref.id()) return;
  if (sheet_) sheet_->done(QDialog::Rejected);
  sheet_ = new RewriteActionSheet(ref, document_, window());
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  // The captured pointer is compared so that an old sheet finishing late cannot clear a newer one.
  // WA_DeleteOnClose frees each sheet once it is closed.
  connect(sheet_, &QDialog::finished, this, [this, sheet = sheet_] {
    if (sheet_ == sheet) sheet_ = nullptr;
  });
  sheet_->show();
}

}  // namespace wirelark
