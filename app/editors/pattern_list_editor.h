#pragma once

#include <QColor>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <vector>

#include "app/editors/rule_editor_kit.h"
#include "shared/rules/capture_rules.h"

namespace wirelark {

class RulesDocument;

// Edits one list of URL patterns of the rules in place: a field and a button that append a
// pattern, and one row per pattern with a remove button. Every add and remove is one edit of the
// rules model, applied to the list as it is then (not to the copy on screen), so a pattern another
// writer added a moment ago is never lost.
class PatternListEditor : public QWidget {
  Q_OBJECT

 public:
  // Which list of the rules the editor shows.
  using ListAccess = std::function<std::vector<std::string>&(CaptureRules&)>;

  PatternListEditor(const QString& placeholder, const QColor& tint, RulesDocument& document,
                    ListAccess list, QWidget* parent = nullptr);

  RuleField* draftField() const { return draft_; }
  QToolButton* addButton() const { return add_; }
  // Adds the draft (Return and the add button do this).
  void add();
  // Removes every entry equal to `pattern`.
  void remove(const std::string& pattern);
  // The rows as shown, for tests: the pattern texts, and the number of dividers between them.
  QStringList shownPatterns() const;
  int dividerCount() const;
  QToolButton* removeButton(const QString& pattern) const;
  // Re-reads the list from the rules model.
  void refresh();

 private:
  void draftChanged();

  RulesDocument& document_;
  ListAccess list_;
  QColor tint_;
  RuleField* draft_;
  QToolButton* add_;
  QLabel* emptyNote_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  std::vector<std::string> shown_;
};

}  // namespace wirelark
