/*
 * Shows one list of patterns from the rules and lets the user add to it and remove from it. Add
 * and remove each run one RulesDocument update on the live list that the ListAccess function
 * picks. The screen changes only through refresh, which runs on rulesChanged and rebuilds the rows
 * when the list differs from the copy in shown_. Rows carry object names and a pattern property so
 * the lookup helpers can find their parts.
 */
#include "app/editors/pattern_list_editor.h"

#include <QHBoxLayout>
#include <algorithm>

#include "app/editors/rules_document.h"
#include "app/kit/theme.h"

namespace wirelark {

// Return in the draft field adds just as the button does. The two calls at the end set the
// button's state and the rows before any signal arrives.
PatternListEditor::PatternListEditor(const QString& placeholder, const QColor& tint,
                                     RulesDocument& document, ListAccess list, QWidget* parent)
    : QWidget(parent),
      document_(document),
      list_(std::move(list)),
      tint_(tint),
      draft_(new RuleField(placeholder, Fonts::mono(), PlatformKeyboard::url, [this] { add(); })),
      add_(makeIconButton("plus.circle.fill", "Add pattern", Palette::textDim(), 22)),
      emptyNote_(makeText("No patterns — matches nothing.", Fonts::rowSub(), Palette::textDim())),
      rows_(new QWidget),
      rowsLayout_(new QVBoxLayout(rows_)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* addRow = new QHBoxLayout;
  addRow->setSpacing(8);
  addRow->addWidget(draft_, 1);
  addRow->addWidget(add_);
  column->addLayout(addRow);
  column->addWidget(emptyNote_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  column->addWidget(rows_);
  connect(add_, &QToolButton::clicked, this, &PatternListEditor::add);
  connect(draft_, &QLineEdit::textChanged, this, &PatternListEditor::draftChanged);
  connect(&document_, &RulesDocument::rulesChanged, this, &PatternListEditor::refresh);
  draftChanged();
  refresh();
}

// Text that is blank once trimmed disables the button and dims its icon; anything else tints the
// icon with the editor's colour.
void PatternListEditor::draftChanged() {
  bool empty = PatternInput::trimBlanks(draft_->text()).isEmpty();
  add_->setEnabled(!empty);
  tintIconButton(add_, "plus.circle.fill", empty ? Palette::textDim() : tint_);
}

// The duplicate check runs inside the update, against the list as it is at that moment. Because
// added is set only there, the field clears only when a pattern was actually appended.
void PatternListEditor::add() {
  std::string pattern = PatternInput::normaliseKeepingLineBreaks(draft_->text()).toStdString();
  if (pattern.empty()) return;
  bool added = false;
  document_.update([&](CaptureRules& rules) {
    auto& patterns = list_(rules);
    if (std::find(patterns.begin(), patterns.end(), pattern) != patterns.end()) return;
    patterns.push_back(pattern);
    added = true;
  });
  // An exact copy adds nothing and stays in the field for the user to correct.
  if (added) draft_->clear();
}

void PatternListEditor::remove(const std::string& pattern) {
  // std::erase drops every equal entry, so duplicates written some other way go as well.
  document_.update([&](CaptureRules& rules) { std::erase(list_(rules), pattern); });
}

void PatternListEditor::refresh() {
  CaptureRules rules = document_.rules();
  const auto& patterns = list_(rules);
  // Skips the rebuild when the same list is already shown and either rows exist or there are none
  // to build.
  if (patterns == shown_ && (rowsLayout_->count() > 0 || patterns.empty())) return;
  shown_ = patterns;
  // A row's own remove button is still inside its click when the list changes: rows leave now and
  // are deleted once the event loop is back.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  // Each remove lambda captures its pattern by value, so it still names the right entry after
  // shown_ is replaced. Dividers go between rows only: three patterns give five layout items.
  for (size_t i = 0; i < shown_.size(); ++i) {
    auto pattern = QString::fromStdString(shown_[i]);
    auto* row = new QWidget;
    row->setObjectName("patternRow");
    row->setProperty("pattern", pattern);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 7, 0, 7);
    layout->addWidget(makeText(pattern, Fonts::mono(), Palette::text(), false), 1);
    auto* removeButton =
        makeIconButton("xmark.circle.fill", "Remove " + pattern, Palette::textDim(), 18);
    removeButton->setObjectName("removePattern");
    connect(removeButton, &QToolButton::clicked, this, [this, text = shown_[i]] { remove(text); });
    layout->addWidget(removeButton);
    rowsLayout_->addWidget(row);
    if (i + 1 < shown_.size()) {
      auto* divider = new HDivider;
      divider->setObjectName("patternDivider");
      rowsLayout_->addWidget(divider);
    }
  }
  emptyNote_->setVisible(shown_.empty());
  rows_->setVisible(!shown_.empty());
}

QStringList PatternListEditor::shownPatterns() const {
  QStringList patterns;
  for (const auto& pattern : shown_) patterns << QString::fromStdString(pattern);
  return patterns;
}

// Rows removed by refresh have no parent, so dividers still waiting for deletion are not counted.
int PatternListEditor::dividerCount() const {
  return static_cast<int>(rows_->findChildren<QWidget*>("patternDivider").size());
}

QToolButton* PatternListEditor::removeButton(const QString& pattern) const {
  for (auto* row : rows_->findChildren<QWidget*>("patternRow")) {
    if (row->property("pattern").toString() == pattern) {
      return row->findChild<QToolButton*>("removePattern");
    }
  }
  return nullptr;
}

}  // namespace wirelark
