/*
 * A modal dialog that edits one script rule, reached by id through a ScriptBinding, in three
 * stacked panes (code, settings, test) picked with segmented tabs. Every user edit reads the
 * stored rule, changes a copy and writes it back; the document's rulesChanged signal then calls
 * refresh, which shows the stored values again with showing_ set so that those updates are not
 * taken for edits. Source changes feed a ScriptValidator, whose syntax error drives the status
 * strip, but only once the dialog has first been shown. The test pane drives a ScriptRunnerModel,
 * and every change it signals rebuilds the result and log rows.
 */
#include "app/screens/script_editor_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/editors/rule_editor_kit.h"
#include "app/editors/rules_document.h"
#include "app/kit/card.h"
#include "app/kit/code_sample.h"
#include "app/kit/group_caption.h"
#include "app/kit/h_divider.h"
#include "app/kit/kv_row.h"
#include "app/kit/screen.h"
#include "app/kit/segmented_tabs.h"
#include "app/kit/sheet_parts.h"
#include "app/kit/symbol_icons.h"
#include "app/kit/theme.h"
#include "shared/base/text.h"
#include "shared/rules/script_template.h"

namespace wirelark {

namespace {

// Maps a status tone to its palette colour; a value outside the four cases falls back to the
// neutral colour.
QColor toneColor(ScriptEditorView::Tone tone) {
  switch (tone) {
    case ScriptEditorView::Tone::ok:
      return Palette::ok();
    case ScriptEditorView::Tone::warn:
      return Palette::warn();
    case ScriptEditorView::Tone::error:
      return Palette::error();
    case ScriptEditorView::Tone::neutral:
      return Palette::textSub();
  }
  return Palette::textSub();
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A scrolling column for the Settings and Test panes: 18 points at the sides, 28 below, and a
// clear 16-point strip under it.
std::pair<QScrollArea*, QVBoxLayout*> scrollingColumn(const char* name) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(name);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // With the widget resizable and no horizontal bar, the body is kept to the viewport's width, so
  // long text wraps instead of scrolling sideways.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  // 28 below the content, and a clear 16-point strip at the bottom edge.
  column->setContentsMargins(18, 0, 18, 28 + 16);
  column->setSpacing(18);
  scroll->setWidget(body);
  return {scroll, column};
}

QPlainTextEdit* codeEditor(const QFont& font) {
  auto* editor = new QPlainTextEdit;
  editor->setFont(font);
  editor->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Tab inserts a tab into the text instead of moving focus to the next widget.
  editor->setTabChangesFocus(false);
  editor->setFrameShape(QFrame::NoFrame);
  // Four spaces per tab stop, as the templates indent with spaces.
  editor->setTabStopDistance(QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')) * 4);
  return editor;
}

}  // namespace

// setPane uses the Pane's integer value as the stack index, so the code, settings and test panes
// must be added below in the order of those values.
ScriptEditorView::ScriptEditorView(ScriptBinding script, std::function<void()> onClose,
                                   QWidget* parent)
    : QDialog(parent), script_(std::move(script)), onClose_(std::move(onClose)) {
  setObjectName("scriptEditor");
  setWindowModality(Qt::WindowModal);
  // No taller than the screen, so that "Done" below the panes stays in reach.
  resize(720, sheetHeightOnScreen(*this, 760));
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Palette::bg());
  setPalette(background);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The tabs read pane_ and route a choice through setPane, which also drops the focus inside the
  // dialog.
  tabs_ = new SegmentedTabs<Pane>(
      {{"Code", Pane::code}, {"Settings", Pane::settings}, {"Test", Pane::test}},
      Binding<Pane>{[this] { return pane_; }, [this](Pane pane) { setPane(pane); }});
  tabs_->setObjectName("paneTabs");
  auto* tabsRow = new QVBoxLayout;
  tabsRow->setContentsMargins(18, 12, 18, 10);
  tabsRow->addWidget(tabs_);
  outer->addLayout(tabsRow);

  panes_ = new QStackedWidget;
  panes_->addWidget(buildCodePane());
  panes_->addWidget(buildSettingsPane());
  panes_->addWidget(buildTestPane());
  outer->addWidget(panes_, 1);

  // The dialog's own bar: the Insert menu while the source has the focus, then "Done".
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(18, 10, 18, 12);
  insert_ = new QToolButton;
  insert_->setObjectName("insertTemplate");
  insert_->setText("Insert");
  insert_->setPopupMode(QToolButton::InstantPopup);
  // Clicking Insert must not take focus from the source editor: focusChanged would then hide the
  // button.
  insert_->setFocusPolicy(Qt::NoFocus);
  auto* menu = new QMenu(insert_);
  const auto& templates = ScriptTemplate::all();
  for (int index = 0; index < int(templates.size()); ++index) {
    auto* action = menu->addAction(qs(templates[size_t(index)].title));
    // Each action keeps its own index; insertTemplate checks it against the template list again.
    connect(action, &QAction::triggered, this, [this, index] { insertTemplate(index); });
  }
  insert_->setMenu(menu);
  // Shown only while the source editor has focus, by focusChanged.
  insert_->setVisible(false);
  bar->addWidget(insert_);
  bar->addStretch(1);
  done_ = new QPushButton("Done");
  done_->setObjectName("done");
  done_->setDefault(false);
  // Neither default nor auto-default, so Return in a field does not press Done.
  done_->setAutoDefault(false);
  connect(done_, &QPushButton::clicked, this, [this] {
    // Focus inside the dialog is dropped before onClose_ runs; with no onClose_, Done does nothing
    // more than that.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
      focused->clearFocus();
    }
    if (onClose_) onClose_();
  });
  bar->addWidget(done_);
  outer->addLayout(bar);

  // Writes from this dialog and from other screens both arrive here, so one path redraws the
  // widgets after any change.
  connect(&script_.document(), &RulesDocument::rulesChanged, this, &ScriptEditorView::refresh);
  connect(&validator_, &ScriptValidator::syntaxErrorChanged, this,
          &ScriptEditorView::refreshStatus);
  connect(&runner_, &ScriptRunnerModel::changed, this, &ScriptEditorView::refreshRunner);
  connect(qApp, &QApplication::focusChanged, this,
          [this](QWidget*, QWidget* now) { focusChanged(now); });

  // Runs before the first show, so refresh skips validation (firstShow_ is still set) and the
  // status shows no syntax error yet.
  refresh();
  refreshRunner();
}

ScriptEditorView::~ScriptEditorView() = default;

QWidget* ScriptEditorView::buildCodePane() {
  auto* pane = new QWidget;
  pane->setObjectName("codePane");
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  statusStrip_ = new QWidget;
  statusStrip_->setObjectName("statusStrip");
  // Lets the #statusStrip background set in refreshStatus paint on a plain QWidget.
  statusStrip_->setAttribute(Qt::WA_StyledBackground);
  auto* strip = new QHBoxLayout(statusStrip_);
  strip->setContentsMargins(18, 8, 18, 8);
  strip->setSpacing(8);
  statusIcon_ = new QLabel;
  statusIcon_->setFixedSize(12, 12);
  strip->addWidget(statusIcon_, 0, Qt::AlignVCenter);
  statusLabel_ = new QLabel;
  statusLabel_->setObjectName("statusText");
  statusLabel_->setFont(Fonts::rowSub());
  statusLabel_->setWordWrap(true);
  strip->addWidget(statusLabel_, 1);
  column->addWidget(statusStrip_);

  source_ = codeEditor(Fonts::mono());
  source_->setObjectName("sourceEditor");
  source_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; padding: 12px; }")
                             .arg(Palette::surface().name(), Palette::text().name()));
  connect(source_, &QPlainTextEdit::textChanged, this, [this] {
    // setPlainText in refresh also emits textChanged; showing_ drops that echo so the shown value
    // is not written back.
    if (showing_) return;
    std::string text = source_->toPlainText().toStdString();
    // Each keystroke writes the whole rule; ScriptBinding::write does nothing when the result
    // equals the stored script.
    edit([&](ScriptRule& rule) { rule.source = text; });
  });
  column->addWidget(source_, 1);
  return pane;
}

QWidget* ScriptEditorView::buildSettingsPane() {
  auto [scroll, column] = scrollingColumn("settingsPane");

  column->addWidget(new GroupCaption("Name"));
  auto* nameCard = new Card(0, 16);
  name_ = new RuleField("What this script does", Fonts::label(), PlatformKeyboard::url);
  name_->setObjectName("nameField");
  // textEdited comes only from the user, not from a programmatic setText, so showing a value does
  // not write it back.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](ScriptRule& rule) { rule.name = text.toStdString(); });
  });
  nameCard->addWidget(name_);
  column->addWidget(nameCard);

  column->addWidget(new GroupCaption("Runs on requests matching"));
  auto* patternCard = new Card(10, 16);
  pattern_ = new RuleField("api.example.com/v1/*", Fonts::mono(), PlatformKeyboard::url);
  pattern_->setObjectName("patternField");
  connect(pattern_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](ScriptRule& rule) { rule.pattern = text.toStdString(); });
  });
  patternCard->addWidget(pattern_);
  // refresh shows this only while the pattern trims to empty.
  patternWarning_ = makeText("A script with no pattern never runs. Use * to match everything.",
                             Fonts::rowSub(), Palette::warn());
  patternWarning_->setObjectName("patternWarning");
  patternCard->addWidget(patternWarning_);
  // The menu lists methods(), whose first entry is the any-method value stored in new rules.
  method_ = new MethodMenu(methods());
  method_->setObjectName("methodMenu");
  connect(method_, &MethodMenu::chosen, this, [this](const QString& method) {
    edit([&](ScriptRule& rule) { rule.method = method.toStdString(); });
  });
  patternCard->contentLayout()->addWidget(method_, 0, Qt::AlignLeft);
  column->addWidget(patternCard);

  column->addWidget(new GroupCaption("Pattern syntax"));
  column->addWidget(new PatternSyntaxCard);

  column->addWidget(new GroupCaption("Hooks"));
  auto* hooksCard = new Card(2, 16);
  handlesRequest_ =
      new ExplainedToggle("Run onRequest", "Called before the request leaves the device.");
  handlesRequest_->setObjectName("requestToggle");
  connect(handlesRequest_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([&](ScriptRule& rule) { rule.handlesRequest = on; }); });
  hooksCard->addWidget(handlesRequest_);
  hooksCard->addWidget(new HDivider);
  handlesResponse_ = new ExplainedToggle(
      "Run onResponse", "Called after the server answers, before the app sees it.");
  handlesResponse_->setObjectName("responseToggle");
  connect(handlesResponse_, &ExplainedToggle::edited, this,
          [this](bool on) { edit([&](ScriptRule& rule) { rule.handlesResponse = on; }); });
  hooksCard->addWidget(handlesResponse_);
  column->addWidget(hooksCard);

  column->addWidget(new GroupCaption("What a script can touch"));
  auto* apiCard = new Card(10, 16);
  const std::pair<const char*, const char*> rows[] = {
      {"request.method", "GET, POST, \u2026"},
      {"request.url", "Full URL. Assign a new one to move the request."},
      {"request.headers", "Object of name to value. Assign or delete freely."},
      {"request.body", "Parsed object for JSON, otherwise a string."},
      {"response.statusCode", "Number between 100 and 599."},
      {"response.headers", "Same shape as the request's."},
      {"response.body", "Parsed object for JSON, otherwise a string."},
      {"context.log(x)", "Writes a line to the Diagnostics log."},
  };
  for (const auto& [key, explanation] : rows) {
    // fromUtf8 keeps the escaped characters in the explanations, such as the ellipsis.
    apiCard->addWidget(apiRow(key, QString::fromUtf8(explanation)));
  }
  apiCard->addWidget(new HDivider);
  apiCard->addWidget(
      makeText("Return the object to send it on, or return nothing to leave the message exactly "
               "as it was. A script that takes longer than two seconds is abandoned and the "
               "message goes through untouched.",
               Fonts::rowSub(), Palette::textDim()));
  column->addWidget(apiCard);
  column->addStretch(1);
  return scroll;
}

// The key column is fixed at 148 wide so every explanation starts at the same x.
QWidget* ScriptEditorView::apiRow(const QString& key, const QString& explanation) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* keyLabel = makeText(key, Fonts::monoSmall(), Palette::text(), false);
  keyLabel->setFixedWidth(148);
  keyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(keyLabel, 0, Qt::AlignTop);
  layout->addWidget(makeText(explanation, Fonts::rowSub(), Palette::textSub()), 1, Qt::AlignTop);
  return row;
}

QWidget* ScriptEditorView::buildTestPane() {
  auto [scroll, column] = scrollingColumn("testPane");

  column->addWidget(new GroupCaption("Sample message"));
  auto* sampleCard = new Card(12, 16);
  auto* urlColumn = new QVBoxLayout;
  urlColumn->setSpacing(6);
  urlColumn->addWidget(new FieldLabel("URL"));
  // The field's placeholder is the runner's initial URL; typing sets the runner's URL, and
  // refreshRunner shows it back.
  url_ = new RuleField(qs(std::string(ScriptRunnerModel::initialURL)), Fonts::mono(),
                       PlatformKeyboard::url);
  url_->setObjectName("urlField");
  connect(url_, &QLineEdit::textEdited, this,
          [this](const QString& text) { runner_.setURL(text.toStdString()); });
  urlColumn->addWidget(url_);
  sampleCard->contentLayout()->addLayout(urlColumn);

  auto* bodyColumn = new QVBoxLayout;
  bodyColumn->setSpacing(6);
  bodyLabel_ = new FieldLabel("Response body");
  bodyColumn->addWidget(bodyLabel_);
  body_ = codeEditor(Fonts::monoSmall());
  body_->setObjectName("bodyEditor");
  body_->setMinimumHeight(90);
  body_->setMaximumHeight(160);
  body_->setStyleSheet(
      QString("QPlainTextEdit { background: %1; color: %2; padding: 8px; border-radius: 8px; }")
          .arg(Palette::surfaceHi().name(), Palette::text().name()));
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    if (showing_) return;
    // Same guard as the source editor: refreshRunner's setPlainText must not feed the runner its
    // own body.
    runner_.setBody(body_->toPlainText().toStdString());
  });
  bodyColumn->addWidget(body_);
  sampleCard->contentLayout()->addLayout(bodyColumn);

  // Bound to the runner's phase; a choice sets it there, and refreshRunner then redraws these tabs
  // and the body label.
  phaseTabs_ = new SegmentedTabs<RewritePhase::Value>(
      {{"onRequest", RewritePhase::request}, {"onResponse", RewritePhase::response}},
      Binding<RewritePhase::Value>{[this] { return RewritePhase::Value(runner_.phase()); },
                                   [this](RewritePhase::Value phase) { runner_.setPhase(phase); }});
  phaseTabs_->setObjectName("phaseTabs");
  sampleCard->addWidget(phaseTabs_);
  column->addWidget(sampleCard);

  run_ = new QPushButton;
  run_->setObjectName("runScript");
  run_->setIcon(symbolIcon("play.fill"));
  run_->setFont(Fonts::label());
  run_->setMinimumHeight(44);
  run_->setCursor(Qt::PointingHandCursor);
  run_->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                              "border-radius: 12px; } QPushButton:disabled { color: %4; }")
                          .arg(Palette::blue().name(), Palette::surface().name(),
                               Palette::border().name(), Palette::textDim().name()));
  connect(run_, &QPushButton::clicked, this, &ScriptEditorView::runClicked);
  column->addWidget(run_);

  // refreshRunner hides this section until there is a result and rebuilds resultColumn_'s rows on
  // every runner change.
  resultSection_ = new QWidget;
  resultSection_->setObjectName("resultSection");
  auto* result = new QVBoxLayout(resultSection_);
  result->setContentsMargins(0, 0, 0, 0);
  result->setSpacing(18);
  result->addWidget(new GroupCaption("Result"));
  auto* resultCard = new Card(10, 16);
  resultCard->setObjectName("resultCard");
  resultColumn_ = resultCard->contentLayout();
  result->addWidget(resultCard);
  column->addWidget(resultSection_);

  // Hidden until the runner has at least one log line; rows go into logColumn_.
  logSection_ = new QWidget;
  logSection_->setObjectName("logSection");
  auto* log = new QVBoxLayout(logSection_);
  log->setContentsMargins(0, 0, 0, 0);
  log->setSpacing(18);
  log->addWidget(new GroupCaption("Log"));
  auto* logCard = new Card(4, 16);
  logCard->setObjectName("logCard");
  logColumn_ = logCard->contentLayout();
  log->addWidget(logCard);
  column->addWidget(logSection_);
  column->addStretch(1);
  return scroll;
}

// Built once on first call; the any-method value is converted with its explicit size.
const QStringList& ScriptEditorView::methods() {
  static const QStringList list{
      QString::fromUtf8(ScriptRule::anyMethod.data(), qsizetype(ScriptRule::anyMethod.size())),
      "GET",
      "POST",
      "PUT",
      "PATCH",
      "DELETE",
      "HEAD",
      "OPTIONS"};
  return list;
}

QString ScriptEditorView::hookStatus(const ScriptRule& rule) {
  bool request = rule.declares(RewritePhase::request);
  bool response = rule.declares(RewritePhase::response);
  // Four outcomes by hook: both, request only, response only, or neither, whose text warns that
  // nothing runs.
  if (request && response) return "Parsed. Runs on requests and responses.";
  if (request) return "Parsed. Runs on requests.";
  if (response) return "Parsed. Runs on responses.";
  return QString::fromUtf8(
      "Parsed, but neither onRequest nor onResponse is enabled \u2014 nothing will run.");
}

// The same test hookStatus uses, so refreshStatus gives the warn tone exactly when hookStatus
// returns the nothing-will-run text.
bool ScriptEditorView::hooksActive(const ScriptRule& rule) {
  return rule.declares(RewritePhase::request) || rule.declares(RewritePhase::response);
}

// Focus is dropped even when the chosen pane is already shown; only then does the same pane return
// early.
void ScriptEditorView::setPane(Pane pane) {
  // Another tab drops the keyboard focus, as a tab switch does everywhere in the editor.
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
    focused->clearFocus();
  }
  if (pane_ == pane) return;
  pane_ = pane;
  tabs_->refresh();
  panes_->setCurrentIndex(static_cast<int>(pane));
}

// Read, change a copy, write back. If no script with the id remains, write returns false and the
// change is lost; the starter fallback that read answered is never stored.
void ScriptEditorView::edit(const std::function<void(ScriptRule&)>& change) {
  ScriptRule rule = script_.read();
  change(rule);
  script_.write(rule);
}

// Replaces the whole source with the template, not at the cursor; an index out of range is
// ignored.
void ScriptEditorView::insertTemplate(int index) {
  const auto& templates = ScriptTemplate::all();
  if (index < 0 || index >= int(templates.size())) return;
  const std::string& source = templates[size_t(index)].source;
  edit([&](ScriptRule& rule) { rule.source = source; });
}

void ScriptEditorView::refresh() {
  ScriptRule rule = script_.read();
  setWindowTitle(qs(rule.displayName()));
  showing_ = true;
  QString source = qs(rule.source);
  // setPlainText resets the cursor and undo history, so it runs only when the text really differs,
  // as it does not after typing.
  if (source_->toPlainText() != source) source_->setPlainText(source);
  name_->showText(qs(rule.name));
  pattern_->showText(qs(rule.pattern));
  // A pattern of only blanks, such as "  ", shows the warning too.
  patternWarning_->setVisible(text::trimBlanks(rule.pattern).empty());
  method_->showMethod(qs(rule.method));
  handlesRequest_->showOn(rule.handlesRequest);
  handlesResponse_->showOn(rule.handlesResponse);
  showing_ = false;
  // Every change of the source validates, wherever it came from: typing, Insert, another screen.
  if (!firstShow_ && validatedSource_ != rule.source) {
    validatedSource_ = rule.source;
    validator_.sourceChanged(rule);
  }
  // Runs on every refresh because toggling a hook changes the status without changing the source.
  refreshStatus();
}

void ScriptEditorView::refreshStatus() {
  ScriptRule rule = script_.read();
  QString text;
  // A syntax error takes precedence over the hook state.
  if (const auto& error = validator_.syntaxError()) {
    text = qs(*error);
    statusTone_ = Tone::error;
    statusSymbol_ = "xmark.octagon.fill";
  } else if (hooksActive(rule)) {
    text = hookStatus(rule);
    statusTone_ = Tone::ok;
    statusSymbol_ = "checkmark.circle.fill";
  } else {
    text = hookStatus(rule);
    statusTone_ = Tone::warn;
    statusSymbol_ = "exclamationmark.triangle.fill";
  }
  QColor color = toneColor(statusTone_);
  QColor fill = color;
  // The strip is filled with the tone colour at 10% opacity; HexArgb keeps that alpha in the
  // colour name.
  fill.setAlphaF(0.1);
  statusStrip_->setStyleSheet(QString("#statusStrip { background: %1; } #statusText { color: %2; }")
                                  .arg(fill.name(QColor::HexArgb), color.name()));
  statusIcon_->setPixmap(symbolIcon(statusSymbol_).pixmap(12, 12));
  // Two lines at most; the full text stays in the tooltip.
  statusLabel_->setText(text);
  statusLabel_->setToolTip(text);
  // Two line spacings plus 2, e.g. 15 + 15 + 2 = 32 for a 15-point spacing.
  statusLabel_->setMaximumHeight(QFontMetrics(statusLabel_->font()).lineSpacing() * 2 + 2);
}

QString ScriptEditorView::statusText() const { return statusLabel_->text(); }

// Redrawn in full from the runner's state on every change it signals, and once from the
// constructor.
void ScriptEditorView::refreshRunner() {
  showing_ = true;
  url_->showText(qs(runner_.url()));
  if (body_->toPlainText() != qs(runner_.body())) body_->setPlainText(qs(runner_.body()));
  showing_ = false;
  bodyLabel_->setText(runner_.phase() == RewritePhase::request ? "Request body" : "Response body");
  phaseTabs_->refresh();
  run_->setText(runner_.isRunning() ? QString::fromUtf8("Running\u2026") : "Run script");
  run_->setEnabled(!runner_.isRunning());

  // Empties the result card: each item's widget is deleted with the item, so no old rows stay
  // behind.
  while (QLayoutItem* item = resultColumn_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& result = runner_.result();
  resultSection_->setVisible(result.has_value());
  if (result) {
    // An error row and the outcome below are not exclusive; both can show for one result.
    if (result->error) {
      auto* row = new QWidget;
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      auto* icon = new QLabel;
      icon->setPixmap(symbolIcon("xmark.octagon.fill").pixmap(14, 14));
      layout->addWidget(icon, 0, Qt::AlignTop);
      auto* error = makeText(qs(*result->error), Fonts::monoSmall(), Palette::error());
      error->setObjectName("resultError");
      error->setTextInteractionFlags(Qt::TextSelectableByMouse);
      layout->addWidget(error, 1);
      resultColumn_->addWidget(row);
    }
    if (result->unchanged) {
      auto* note = makeText(
          "The script returned no changes. The message would go through exactly as it arrived.",
          Fonts::rowSub(), Palette::textSub());
      note->setObjectName("unchangedNote");
      resultColumn_->addWidget(note);
    } else {
      // The divider appears only below a status line, never above the first header.
      if (result->statusLine) {
        resultColumn_->addWidget(
            new KVRow("Status", qs(*result->statusLine), false, Palette::text()));
        resultColumn_->addWidget(new HDivider);
      }
      for (const auto& header : result->headers) {
        resultColumn_->addWidget(
            new KVRow(qs(header.name), qs(header.value), true, Palette::text()));
      }
      if (!result->body.empty()) {
        resultColumn_->addWidget(new FieldLabel("Body"));
        auto* body = new CodeSample(qs(result->body));
        body->setObjectName("resultBody");
        resultColumn_->addWidget(body);
      }
    }
  }

  while (QLayoutItem* item = logColumn_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& logs = runner_.logs();
  // Hidden both when there are no logs and when the list is empty.
  logSection_->setVisible(logs && !logs->empty());
  if (logs) {
    for (const auto& line : *logs) {
      auto* text = makeText(qs(line), Fonts::monoSmall(), Palette::textSub());
      text->setObjectName("logLine");
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      logColumn_->addWidget(text);
    }
  }
}

QStringList ScriptEditorView::resultTexts() const {
  QStringList texts;
  // The pixmap-only icon label has empty text and is skipped; sample texts come after all label
  // texts.
  for (auto* label : resultSection_->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  for (auto* sample : resultSection_->findChildren<CodeSample*>()) texts << sample->text();
  return texts;
}

QStringList ScriptEditorView::logTexts() const {
  QStringList texts;
  // Only the labels refreshRunner named "logLine".
  for (auto* label : logSection_->findChildren<QLabel*>("logLine")) texts << label->text();
  return texts;
}

void ScriptEditorView::runClicked() {
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
    focused->clearFocus();
  }
  // Runs the rule as stored, not the widgets' text; every edit was already written, and a missing
  // id runs the starter fallback.
  runner_.run(script_.read());
}

void ScriptEditorView::focusChanged(QWidget* now) {
  // A popup (the Insert menu itself) taking the keyboard leaves the source's focus as it was.
  if (now && now->window() != this) return;
  // Focus going nowhere (null) hides Insert as well.
  insert_->setVisible(now == source_);
}

void ScriptEditorView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The first validation happens here; recording validatedSource_ keeps the next refresh from
  // validating the same source again.
  if (firstShow_) {
    firstShow_ = false;
    ScriptRule rule = script_.read();
    validatedSource_ = rule.source;
    validator_.validateNow(rule);
  }
}

}  // namespace wirelark
