/*
 * Builds the Scripts screen from the shared rules document and keeps its cards in step with it.
 * The constructor connects `rulesChanged` to `rebuild`, which reuses cards while the order of ids
 * matches and otherwise replaces them all. Cards and template rows call back into `add`, `remove`
 * and `openEditor`. Edits go through `RulesDocument::update` or a ScriptBinding. The view keeps at
 * most one editor, tracked by a QPointer plus the id it edits, and clears both when that editor
 * finishes.
 */
#include "app/screens/scripts_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/editors/rule_editor_kit.h"
#include "app/editors/rules_document.h"
#include "app/kit/card.h"
#include "app/kit/code_sample.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/kv_row.h"
#include "app/kit/row_button.h"
#include "app/kit/screen.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "app/onboarding/analytics_event.h"
#include "app/onboarding/telemetry.h"
#include "app/screens/script_binding.h"
#include "app/screens/script_editor_view.h"
#include "shared/base/text.h"
#include "shared/base/uuid.h"

namespace wirelark {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// One template the user can start from: its symbol on a tinted tile, title and detail, and a plus.
QPushButton* templateRow(const ScriptTemplate& item) {
  auto* button = new RowButton;
  button->setObjectName("templateRow");
  button->setAccessibleName("Add script from template: " + qs(item.title));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(12);
  auto* tile = new QLabel;
  tile->setFixedSize(28, 28);
  tile->setAlignment(Qt::AlignCenter);
  // The tile is the palette blue at 14% opacity, written as #AARRGGBB so the style sheet keeps the
  // alpha.
  QColor fill = Palette::blue();
  fill.setAlphaF(0.14);
  tile->setStyleSheet(
      QString("background: %1; border-radius: 8px;").arg(fill.name(QColor::HexArgb)));
  tile->setPixmap(symbolIcon(item.symbol).pixmap(15, 15));
  row->addWidget(tile, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(makeText(qs(item.title), Fonts::rowTitle(), Palette::text(), false));
  texts->addWidget(makeText(qs(item.detail), Fonts::rowSub(), Palette::textSub()));
  row->addLayout(texts, 1);
  row->addSpacing(8);
  auto* plus = new QLabel;
  plus->setPixmap(symbolIcon("plus.circle").pixmap(16, 16));
  row->addWidget(plus, 0, Qt::AlignVCenter);
  return button;
}

}  // namespace

ScriptCard::ScriptCard(std::string id, RulesDocument& document, std::function<void()> onEdit,
                       std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), id_(std::move(id)), document_(document) {
  setObjectName("scriptCard");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(12, 16);
  outer->addWidget(card);

  header_ = new RuleCardHeader(nullptr);
  // The switch reads the rule fresh through a binding by id and writes back with only `enabled`
  // changed, so the card holds no copy of the rule that could go stale.
  connect(header_, &RuleCardHeader::enabledEdited, this, [this](bool enabled) {
    ScriptBinding binding(document_, id_);
    ScriptRule rule = binding.read();
    rule.enabled = enabled;
    binding.write(rule);
  });
  connect(header_, &RuleCardHeader::deleteRequested, this, std::move(onDelete));
  card->addWidget(header_);

  // Left empty here; `show` fills the pattern text each time the card is refreshed.
  pattern_ = makeText({}, Fonts::monoSmall(), Palette::textSub(), false);
  pattern_->setObjectName("scriptPattern");
  card->addWidget(pattern_);
  warning_ = new QWidget;
  warning_->setObjectName("noPatternWarning");
  auto* warningRow = new QHBoxLayout(warning_);
  warningRow->setContentsMargins(0, 0, 0, 0);
  warningRow->setSpacing(6);
  auto* warningIcon = new QLabel;
  warningIcon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(13, 13));
  warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
  warningRow->addWidget(makeText(QString::fromUtf8("No pattern yet \u2014 this script won't run "
                                                   "until you give it one."),
                                 Fonts::rowSub(), Palette::warn()),
                        1);
  card->addWidget(warning_);

  edit_ = new QPushButton(symbolIcon("chevron.left.forwardslash.chevron.right"), "Edit script");
  edit_->setObjectName("editScript");
  edit_->setFont(Fonts::label());
  edit_->setMinimumHeight(44);
  edit_->setCursor(Qt::PointingHandCursor);
  edit_->setFlat(true);
  edit_->setStyleSheet(QString("QPushButton { color: %1; border: none; background: transparent; }")
                           .arg(Palette::blue().name()));
  connect(edit_, &QPushButton::clicked, this, std::move(onEdit));
  card->addWidget(edit_);
}

QString ScriptCard::hookSummary(const ScriptRule& rule) {
  // The subtitle follows which phases the rule declares, naming requests first when both are
  // declared.
  bool request = rule.declares(RewritePhase::request);
  bool response = rule.declares(RewritePhase::response);
  if (request && response) return "Runs on requests and responses";
  if (request) return "Runs on requests";
  if (response) return "Runs on responses";
  return "No active hooks";
}

void ScriptCard::show(const ScriptRule& rule) {
  header_->show(qs(rule.displayName()), hookSummary(rule), rule.enabled);
  // Only spaces and tabs count as blank here: a pattern holding a line break is shown as it is.
  bool blank = rule.pattern.find_first_not_of(" \t") == std::string::npos;
  pattern_->setText(qs(rule.pattern));
  pattern_->setVisible(!blank);
  warning_->setVisible(blank);
  // A disabled script stays listed but is dimmed to 60% opacity.
  setOpacity(this, rule.enabled ? 1.0 : 0.6);
}

ScriptsView::ScriptsView(RulesDocument& document, QWidget* parent)
    : QWidget(parent), document_(document) {
  setObjectName("scriptsView");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* screen = new Screen("Scripts", "Run JavaScript on matched requests and responses.");
  outer->addWidget(screen);
  QVBoxLayout* content = screen->contentLayout();

  auto* howItWorks = new Card(10, 16);
  howItWorks->setObjectName("howItWorks");
  howItWorks->addWidget(
      makeText("Write two functions. Wirelark calls them for every matched message and sends on "
               "whatever you return.",
               Fonts::rowSub(), Palette::textSub()));
  howItWorks->addWidget(
      new CodeSample(QString::fromUtf8("function onRequest(context, url, request) { \u2026 }\n"
                                       "function onResponse(context, url, request, response) { "
                                       "\u2026 }")));
  howItWorks->addWidget(
      makeText("Scripts run after Rewrite rules, so they see and can override whatever those did.",
               Fonts::rowSub(), Palette::textDim()));
  content->addWidget(howItWorks);

  content->addWidget(new GroupCaption("Start from a template"));
  auto* templates = new Card(4, 16);
  templates->setObjectName("templates");
  const auto& all = ScriptTemplate::all();
  for (const auto& item : all) {
    auto* row = templateRow(item);
    // The template is captured by value, so each click adds from its own copy.
    connect(row, &QPushButton::clicked, this, [this, item] { add(item); });
    templateRows_.push_back(row);
    templates->addWidget(row);
    // A row gets a divider unless its title equals the last template's title, which leaves none
    // after the final row.
    if (item.title != all.back().title) templates->addWidget(new HDivider);
  }
  content->addWidget(templates);

  content->addWidget(new GroupCaption("Scripts"));
  empty_ = new RulesEmptyState("curlybraces", "No scripts yet",
                               "Pick a template above. Every script gets a pattern, so it only "
                               "runs on the traffic you point it at.");
  content->addWidget(empty_);
  auto* list = new QWidget;
  list_ = new QVBoxLayout(list);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(18);
  content->addWidget(list);
  applyWarning_ = new RulesApplyWarning;
  applyWarning_->setShowing(false);
  content->addWidget(applyWarning_);
  content->addStretch(1);

  // The first `rebuild` call fills the cards for the rules already loaded.
  connect(&document_, &RulesDocument::rulesChanged, this, &ScriptsView::rebuild);
  rebuild();
}

ScriptsView::~ScriptsView() {
  // The editor is parented to `window()`, not to this view, so it is deleted here; the QPointer is
  // null if the dialog already deleted itself on close.
  if (editor_) delete editor_.data();
}

std::vector<ScriptCard*> ScriptsView::cards() const {
  std::vector<ScriptCard*> result;
  // Only ScriptCard widgets are collected, in layout order, which is the order `rebuild` compares
  // against the rules.
  for (int index = 0; index < list_->count(); ++index) {
    if (auto* card = qobject_cast<ScriptCard*>(list_->itemAt(index)->widget())) {
      result.push_back(card);
    }
  }
  return result;
}

void ScriptsView::rebuild() {
  const auto& scripts = document_.rules().scripts;
  empty_->setVisible(scripts.empty());
  // Cards are kept by id, so a switch being clicked is not replaced under the pointer.
  auto existing = cards();
  // Example: cards [a,b] with rules [a,b], where b's name was edited, keeps both cards and only
  // reshows them; rules [b,a] or [a,b,c] replace every card.
  bool sameOrder =
      existing.size() == scripts.size() &&
      std::equal(existing.begin(), existing.end(), scripts.begin(),
                 [](ScriptCard* card, const ScriptRule& rule) { return card->id() == rule.id; });
  if (!sameOrder) {
    for (auto* card : existing) {
      list_->removeWidget(card);
      // `deleteLater` rather than delete, so a card whose own signal led to this rebuild is not
      // destroyed mid-call.
      card->deleteLater();
    }
    existing.clear();
    for (const auto& rule : scripts) {
      std::string id = rule.id;
      auto* card = new ScriptCard(
          id, document_, [this, id] { openEditor(id); }, [this, id] { remove(id); });
      list_->addWidget(card);
      existing.push_back(card);
    }
  }
  // After either branch, `existing` lines up with `scripts` index by index, so each card shows its
  // own rule.
  for (size_t index = 0; index < scripts.size(); ++index) existing[index]->show(scripts[index]);
}

std::string ScriptsView::add(const ScriptTemplate& from) {
  ScriptRule rule;
  rule.id = makeUUID();
  rule.name = from.title;
  // An empty pattern counts as blank in `ScriptCard::show`, so the new card shows the no-pattern
  // warning; both hooks start on and any method matches.
  rule.pattern = "";
  rule.method = std::string(ScriptRule::anyMethod);
  rule.enabled = true;
  rule.source = from.source;
  rule.handlesRequest = true;
  rule.handlesResponse = true;
  Telemetry::log(AnalyticsEvent::ruleCreated(AnalyticsEvent::RuleType::script));
  // The rule is stored through `update` before `openEditor` binds the dialog to its id.
  document_.update([&](CaptureRules& rules) { rules.scripts.push_back(rule); });
  openEditor(rule.id);
  return rule.id;
}

void ScriptsView::remove(const std::string& id) {
  // On the next turn: the card whose button asked is still on the stack.
  QTimer::singleShot(0, this, [this, id] {
    document_.update([&](CaptureRules& rules) {
      // Every script with that id is erased, so duplicates go together.
      std::erase_if(rules.scripts, [&](const ScriptRule& rule) { return rule.id == id; });
    });
  });
}

void ScriptsView::openEditor(const std::string& id) {
  // Only one editor at a time: the current one is closed before the new id is recorded.
  closeEditor();
  editingID_ = id;
  auto* editor = new ScriptEditorView(
      ScriptBinding(document_, id), [this] { closeEditor(); }, window());
  // The dialog deletes itself when closed, which is why `editor_` is a QPointer that may turn
  // null.
  editor->setAttribute(Qt::WA_DeleteOnClose);
  editor_ = editor;
  connect(editor, &QDialog::finished, this, [this, editor] {
    // A late `finished` from an editor already replaced must not clear the state of the new one.
    if (editor_ == editor) {
      editingID_.reset();
      editor_ = nullptr;
    }
  });
  // `open` shows the dialog window-modal and returns at once, so `editorOpened` fires while it is
  // showing.
  editor->open();
  emit editorOpened();
}

void ScriptsView::closeEditor() {
  if (!editor_) {
    editingID_.reset();
    return;
  }
  // `editor_` and the id are cleared before `close`, so the `finished` handler that closing may
  // trigger finds no match and does nothing; the local QPointer keeps the target for the call.
  QPointer<ScriptEditorView> editor = editor_;
  editor_ = nullptr;
  editingID_.reset();
  editor->close();
}

void ScriptsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What another process saved while the screen was away.
  document_.refreshFromDisk();
}

}  // namespace wirelark
